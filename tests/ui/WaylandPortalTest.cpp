// Prismet in a headless GNOME Wayland session: its window on XWayland, the screen read through
// the desktop portal's screen cast, the pointer moved by mutter as a remote desktop would, keys
// typed through XTEST and texts read back through the clipboard.

#include "GnomeSession.h"
#include "PrismetOnWayland.h"
#include "Screenshot.h"
#include "TextFile.h"
#include "XPattern.h"

#include <QTest>
#include <QUuid>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::GnomeSession;
using xtest::Point;
using xtest::Rect;

constexpr auto ShowTimeout = PrismetOnWayland::ShowTimeout;

// A native Wayland window fills the monitor; an X window sits on XWayland at a known place.
constexpr std::uint32_t NativeColor = 0x3366CC;
constexpr Rect XWindow{100, 400, 300, 200};
constexpr std::uint32_t XColor = 0xFF0000;
constexpr Point OverNative{1000, 150};
constexpr Point OverX{250, 500};

// The one file Prismet keeps, below XDG_STATE_HOME.
const std::filesystem::path TokenFile = "prismet/screencast-restore-token";

int Ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(timeout.count());
}

// A GNOME session with a native window of NativeColor over the monitor, an X window of XColor on
// XWayland, and the screen cast allowed beforehand through a seeded restore token.
class WaylandPortal : public testing::Test {
protected:
    void SetUp() override {
        try {
            Session_.emplace();
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        Native_.emplace(Session_->ShowNativeWindow(NativeColor));
        XPattern_.emplace(*Session_, xtest::XPattern::Solid(XColor),
                          xtest::XPattern::Options{.Geometry = XWindow}, 30s);
        Token_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        Session_->AllowScreenCast(Token_);
        WriteToken(Token_);
    }
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    std::filesystem::path TokenPath() const { return Session_->StateHome() / TokenFile; }
    // As the session's user, who owns the folder Prismet keeps it in.
    void WriteToken(const std::string& token) { Session_->WriteAsUser(TokenPath(), token); }
    std::string Logs() const { return Session_->Logs(); }

    std::optional<GnomeSession> Session_;
    std::optional<xtest::ChildProcess> Native_;
    std::optional<xtest::XPattern> XPattern_;
    std::string Token_;
};

TEST_F(WaylandPortal, SamplesLiveAndCapturesExactlyOverWaylandAndXWaylandWindows) {
    PrismetOnWayland prismet(*Session_);
    struct Case {
        const char* Over;
        Point At;
        std::uint32_t Color;
        std::string Delphi;
        std::string Html;
    };
    const Case cases[] = {
        {"a native Wayland window", OverNative, NativeColor, "$00CC6633", "#3366CC"},
        {"an XWayland window", OverX, XColor, "clRed", "#FF0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Over);
        Session_->MovePointer(c.At);
        ASSERT_TRUE(prismet.WaitForLiveSwatch(c.Color))
            << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted " << Hex(c.Color) << "\n"
            << Logs();
        prismet.PressInWindow("ctrl+Return");
        EXPECT_EQ(prismet.FieldText("DelphiColor"), c.Delphi);
        EXPECT_EQ(prismet.FieldText("HTMLColor"), c.Html);
    }
}

TEST_F(WaylandPortal, StaysAboveTheFocusedNativeWindow) {
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColor));
    // A click gives the native window the focus and raises it.
    Session_->ClickPointer();
    const xtest::XConnection& x = Session_->Connection();
    std::uint32_t active = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            active = x.Property32(x.Root(), "_NET_ACTIVE_WINDOW").value_or(std::vector{0u}).at(0);
            return active != prismet.Window();
        },
        Ms(ShowTimeout)))
        << "Prismet still has the focus: " << active;
    // Over Prismet's own captured swatch the screen still shows Prismet's white, not the
    // native window's colour: Prismet is above it.
    Session_->MovePointer(prismet.At(PrismetOnX::Shape2.X + PrismetOnX::Shape2.Width / 2,
                                     PrismetOnX::Shape2.Y + PrismetOnX::Shape2.Height / 2));
    EXPECT_TRUE(prismet.WaitForLiveSwatch(0xFFFFFF)) << "live swatch " << Hex(prismet.LiveSwatch());
}

TEST_F(WaylandPortal, AsksOnceThenEachStartReusesTheTokenItSaved) {
    Session_->MovePointer(OverX);
    {
        PrismetOnWayland first(*Session_);
        ASSERT_TRUE(first.WaitForLiveSwatch(XColor)) << Logs();
    }
    // The one file Prismet keeps: the new token, its owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat(TokenPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QString saved =
        QString::fromStdString(xtest::ReadTextFile(TokenPath()).value_or("")).trimmed();
    EXPECT_FALSE(QUuid::fromString(saved).isNull()) << saved.toStdString();
    std::vector<std::string> folder;
    for (const auto& entry : std::filesystem::directory_iterator(TokenPath().parent_path()))
        folder.push_back(entry.path().filename().string());
    EXPECT_EQ(folder, std::vector{TokenFile.filename().string()});

    // A second start with that token gets its frames with nobody answering a dialog.
    Session_->MovePointer(OverNative);
    PrismetOnWayland second(*Session_);
    EXPECT_TRUE(second.WaitForLiveSwatch(NativeColor)) << Logs();
    EXPECT_FALSE(second.MessageBox());
}

TEST_F(WaylandPortal, ClaimsNoColorWhileThePermissionIsNotGiven) {
    // No token: the portal shows its dialog, which nobody answers.
    std::filesystem::remove(TokenPath());
    Session_->MovePointer(OverX);
    PrismetOnWayland prismet(*Session_);
    QTest::qWait(3000);
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("DelphiColor"), "");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "");
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
}

TEST_F(WaylandPortal, ADamagedTokenIsDroppedAndPermissionAskedAfresh) {
    WriteToken("not a token");
    PrismetOnWayland prismet(*Session_);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !std::filesystem::exists(TokenPath()); }, Ms(ShowTimeout)));
    // Asked again: the portal's dialog waits for an answer, and no error is shown.
    QTest::qWait(2000);
    EXPECT_FALSE(prismet.MessageBox().has_value()) << prismet.MessageText();
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
}

TEST_F(WaylandPortal, SurvivesTheStreamEndingAndThePortalDying) {
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColor));

    // The back end's death ends its screen casts: said once, then a new cast with the new token.
    Session_->KillPortalBackEnd();
    ASSERT_TRUE(prismet.WaitForMessageBox()) << Logs();
    const std::string message = prismet.MessageText();
    EXPECT_NE(message.find("interrotta"), std::string::npos) << message;
    prismet.CloseMessageBox();
    Session_->MovePointer(OverX);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(XColor)) << Logs();

    // The portal itself dying leaves the running cast alone, or is survived the same way.
    Session_->KillPortal();
    Session_->MovePointer(OverNative);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(NativeColor)) << Logs();
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "#3366CC");
    EXPECT_TRUE(prismet.Proc().Running());
}

TEST(GnomeSessionTest, StopsWithoutLeavingItsXDisplayTaken) {
    std::string number;
    {
        std::optional<GnomeSession> session;
        try {
            session.emplace(GnomeSession::Portal::None);
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        number = session->Display().substr(1);
        ASSERT_TRUE(std::filesystem::exists("/tmp/.X" + number + "-lock"));
    }
    // A lock left behind would keep the display number from every later X server.
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X" + number + "-lock"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + number));
}

// A session whose portal lacks what Prismet needs, or says no.
struct ProblemCase {
    const char* Name;
    // The stand-in portal's arguments; none: no portal at all.
    QStringList Portal;
    // A word of the message that names what is missing.
    std::string Says;
};

class WaylandPortalProblem : public testing::TestWithParam<ProblemCase> {
protected:
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    std::optional<GnomeSession> Session_;
    std::optional<xtest::ChildProcess> Portal_;
};

TEST_P(WaylandPortalProblem, SaysWhatIsMissingKeepsRunningAndClaimsNoColor) {
    const ProblemCase& c = GetParam();
    try {
        Session_.emplace(GnomeSession::Portal::None);
    } catch (const GnomeSession::Unavailable& error) {
        GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
    }
    if (!c.Portal.isEmpty())
        Portal_.emplace(
            Session_->StartHelper(QStringList{PRISMET_FAKE_PORTAL_PATH} + c.Portal, "fake-portal"));
    PrismetOnWayland prismet(*Session_);
    ASSERT_TRUE(prismet.WaitForMessageBox()) << Session_->Logs();
    const std::string message = prismet.MessageText();
    EXPECT_NE(message.find(c.Says), std::string::npos) << message;
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    prismet.CloseMessageBox();
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("DelphiColor"), "");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "");
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    EXPECT_TRUE(prismet.Proc().Running());
    EXPECT_FALSE(std::filesystem::exists(Session_->StateHome() / TokenFile))
        << "nothing is stored without a screen cast";
}

INSTANTIATE_TEST_SUITE_P(
    Portals, WaylandPortalProblem,
    testing::Values(ProblemCase{"NoPortal", {}, "Nessun portale"},
                    ProblemCase{"NoMetadataCursorMode", {"--cursor-modes", "3"}, "metadati"},
                    ProblemCase{"Declined", {"--cursor-modes", "7", "--decline"}, "rifiutata"}),
    [](const testing::TestParamInfo<ProblemCase>& param) { return std::string(param.param.Name); });

} // namespace
} // namespace prismet::test
