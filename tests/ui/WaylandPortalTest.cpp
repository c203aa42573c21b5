// Prismet in a headless GNOME Wayland session: its window on XWayland, the screen read through
// the desktop portal's screen cast, the pointer moved by mutter as a remote desktop would, keys
// typed through XTEST and texts read back through the clipboard.

#include "GnomeSession.h"
#include "MonitorPlaces.h"
#include "PrismetOnWayland.h"
#include "PrismetOnX.h"
#include "Screenshot.h"
#include "StandInPattern.h"
#include "TextFile.h"
#include "XPattern.h"

#include <QTest>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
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

// Software-rendered mutter on a shared machine is slow to show a change.
constexpr auto ShowTimeout = 15s;
// After how long a portal that offers no screen cast is said to be so.
constexpr auto NotReadyTold = 30s;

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

// What the monitor shows of Prismet's window: the share of its client area where the user sees
// Prismet's own pixels, and the share where the native window below shows through.
struct SeenOfPrismet {
    double Own = 0;
    double Native = 0;
};
SeenOfPrismet SeenOf(const xtest::Screenshot& screen, const xtest::Screenshot& own) {
    int same = 0;
    int native = 0;
    const Rect area = own.Area();
    for (int y = 0; y < area.Height; ++y)
        for (int x = 0; x < area.Width; ++x) {
            const std::uint32_t shown = screen.Pixel(area.X + x, area.Y + y);
            same += shown == own.Pixel(x, y) ? 1 : 0;
            native += shown == NativeColor ? 1 : 0;
        }
    const double all = double(area.Width) * area.Height;
    return {same / all, native / all};
}

// Saves a picture of the monitor after a failure, named after the test and `what`, and says
// where.
std::string SavedPicture(const xtest::Screenshot& screen, const std::string& what = "monitor") {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised test's name has a slash.
    std::string name = std::string(test->name()) + "-" + what;
    std::replace(name.begin(), name.end(), '/', '-');
    const auto path = std::filesystem::temp_directory_path() / ("prismet-" + name + ".png");
    screen.Save(path);
    return path.string();
}

// How many pixels of the native window, as the monitor showed it `before`, something covers
// now outside `prismet` grown by `margin` for its frame's shadow: a window that opened besides
// Prismet. The native window's title bar, which changes as the focus moves, does not count.
int NewPixels(const xtest::Screenshot& now, const xtest::Screenshot& before, const Rect& prismet,
              int margin) {
    const Rect near{prismet.X - margin, prismet.Y - margin, prismet.Width + 2 * margin,
                    prismet.Height + 2 * margin};
    int covered = 0;
    for (int y = 0; y < now.Height(); ++y)
        for (int x = 0; x < now.Width(); ++x)
            covered += !near.Contains(Point{x, y}) && before.Pixel(x, y) == NativeColor &&
                               now.Pixel(x, y) != NativeColor
                           ? 1
                           : 0;
    return covered;
}

// Waits until the desktop's share dialog shows on the monitor, which showed `before` before
// Prismet started: many pixels changed besides Prismet's window at `prismet`, for the dialog is
// centred on the monitor as Prismet is and far larger. False when it does not show.
bool WaitForShareDialog(GnomeSession& session, const xtest::Screenshot& before,
                        const Rect& prismet) {
    constexpr int ShadowMargin = 60;
    constexpr int DialogPixels = 40000;
    return QTest::qWaitFor(
        [&] {
            return NewPixels(session.GrabScreen(), before, prismet, ShadowMargin) >= DialogPixels;
        },
        Ms(ShowTimeout));
}

// Declines the desktop's share dialog with Escape, and waits for Prismet to say so. A key that
// comes while the dialog is still taking the focus, or the remote desktop's first one (which
// only brings its keyboard in), can be lost: Escape until the answer shows. False when it does
// not.
bool DeclineTheShareDialog(GnomeSession& session, PrismetOnWayland& prismet) {
    constexpr std::uint32_t Escape = 0xFF1B;
    for (int attempt = 0; attempt < 5; ++attempt) {
        session.PressKey(Escape);
        if (QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); }, 3000))
            return true;
    }
    return false;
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
    // Gives the native window one command; true once it has taken it.
    bool TellNative(const std::string& command) {
        Native_->Write(command + "\n");
        return Native_->ReadLine(ShowTimeout) == "ok";
    }
    // Paints `area` of the native window in `rgb`; true once the window has painted it.
    bool PaintNative(std::uint32_t rgb, const Rect& area) {
        char line[64];
        std::snprintf(line, sizeof line, "paint %06X %d %d %d %d", rgb, area.X, area.Y, area.Width,
                      area.Height);
        return TellNative(line);
    }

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

// Once the pointer rests while the screen changes, the stream takes fewer frames; the swatch must
// not show it: it follows the screen changing under the still pointer and captures what it
// shows, keeps its colour while the stream changes pace for a move, and follows the pointer again
// when it moves after a rest.
TEST_F(WaylandPortal, FollowsTheScreenUnderTheRestingPointerAndThePointerAfterARest) {
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColor)) << Logs();

    const Rect underPointer{OverNative.X - 50, OverNative.Y - 50, 100, 100};
    constexpr std::uint32_t painted[] = {0x20A040, 0xC04020};
    for (const std::uint32_t rgb : painted) {
        QTest::qWait(1500);
        ASSERT_TRUE(PaintNative(rgb, underPointer));
        EXPECT_TRUE(prismet.WaitForLiveSwatch(rgb))
            << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted " << Hex(rgb) << "\n"
            << Logs();
    }
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "#C04020");

    // Moving again over the same colour, step by step while the stream changes pace, the swatch
    // read as fast as the display answers.
    std::set<std::uint32_t> shown;
    for (int step = 1; step <= 40; ++step) {
        Session_->MovePointer({OverNative.X + step, OverNative.Y});
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < end)
            shown.insert(prismet.LiveSwatch());
    }
    EXPECT_EQ(shown, std::set<std::uint32_t>{painted[1]});

    const Point sides[] = {OverX, OverNative};
    const std::uint32_t colors[] = {XColor, painted[1]};
    for (int i = 0; i < 2; ++i) {
        QTest::qWait(1500);
        Session_->MovePointer(sides[i]);
        EXPECT_TRUE(prismet.WaitForLiveSwatch(colors[i]))
            << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted " << Hex(colors[i]) << "\n"
            << Logs() << "--- prismet\n"
            << prismet.Log();
    }
}

// While a small animation runs far from the resting pointer, frames keep coming at the stream's
// resting rate. A change under the pointer must reach the swatch all the same, long after the last
// one as soon after it, and a move after the rest must be followed.
TEST_F(WaylandPortal, FollowsTheScreenUnderTheStillPointerWhileAnAnimationRunsElsewhere) {
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColor)) << Logs();
    ASSERT_TRUE(TellNative("blink 1100 550 100 100"));

    const Rect underPointer{OverNative.X - 50, OverNative.Y - 50, 100, 100};
    struct Change {
        int AfterMs;
        std::uint32_t Rgb;
    };
    // Long after the last change, soon after one, and long after again.
    const Change changes[] = {{3000, 0x20A040}, {200, 0xC04020}, {3000, 0xE0C010}};
    for (const Change& change : changes) {
        QTest::qWait(change.AfterMs);
        ASSERT_TRUE(PaintNative(change.Rgb, underPointer));
        EXPECT_TRUE(prismet.WaitForLiveSwatch(change.Rgb))
            << "after " << change.AfterMs << " ms: live swatch " << Hex(prismet.LiveSwatch())
            << ", wanted " << Hex(change.Rgb) << "\n"
            << Logs();
    }
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "#E0C010");

    QTest::qWait(3000);
    Session_->MovePointer(OverX);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(XColor))
        << "live swatch " << Hex(prismet.LiveSwatch()) << "\n"
        << Logs();
    ASSERT_TRUE(TellNative("still"));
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
    // No token: the portal shows its dialog, which nobody answers for a while. It is the
    // window's own modal dialog, so keys go to it; once it is declined, Ctrl+Enter reaches
    // Prismet and still captures nothing.
    std::filesystem::remove(TokenPath());
    Session_->MovePointer(OverX);
    const xtest::Screenshot before = Session_->GrabScreen();
    PrismetOnWayland prismet(*Session_);
    ASSERT_TRUE(WaitForShareDialog(*Session_, before, prismet.Geometry().Frame)) << Logs();
    QTest::qWait(2000);
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    ASSERT_TRUE(DeclineTheShareDialog(*Session_, prismet)) << Logs();
    prismet.CloseMessageBox();
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("DelphiColor"), "");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "");
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
}

TEST_F(WaylandPortal, TheShareDialogOpensAbovePrismetWhichGoesBackAboveOnceAnswered) {
    // No token: the first start, when the desktop asks.
    std::filesystem::remove(TokenPath());
    const xtest::Screenshot before = Session_->GrabScreen();
    PrismetOnWayland prismet(*Session_);
    const Rect frame = prismet.Geometry().Frame;
    const auto own = [&] {
        return xtest::Screenshot::Grab(Session_->Connection(), prismet.Window());
    };

    ASSERT_TRUE(WaitForShareDialog(*Session_, before, frame)) << "no share dialog showed\n"
                                                              << Logs();
    // Give a window manager that restacks late its chance, then look as the user does.
    QTest::qWait(1000);
    const xtest::Screenshot screen = Session_->GrabScreen();
    const SeenOfPrismet asking = SeenOf(screen, own());
    // Where both are white, the same colour shows either way: a covered dialog shows all of
    // Prismet, an uncovered one a sixth of it at most.
    EXPECT_LT(asking.Own, 0.5) << "Prismet covers the share dialog; the monitor showed "
                               << SavedPicture(screen);
    EXPECT_LT(asking.Native, 0.1) << "Prismet went below the native window";

    // Answered (declined with Escape): Prismet says so and is kept above the others again,
    // the focused native window too.
    ASSERT_TRUE(DeclineTheShareDialog(*Session_, prismet)) << Logs();
    EXPECT_NE(prismet.MessageText().find("rifiutata"), std::string::npos);
    prismet.CloseMessageBox();
    Session_->MovePointer(OverNative);
    Session_->ClickPointer();
    SeenOfPrismet answered;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            answered = SeenOf(Session_->GrabScreen(), own());
            return answered.Own > 0.95;
        },
        Ms(ShowTimeout)))
        << "the monitor shows " << answered.Own * 100 << " % of Prismet's window";
}

TEST_F(WaylandPortal, ADamagedTokenIsDroppedAndPermissionAskedAfresh) {
    WriteToken("not a token");
    PrismetOnWayland prismet(*Session_);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !std::filesystem::exists(TokenPath()); }, Ms(ShowTimeout)));
    // Asked again: the portal's dialog waits for an answer, and no error is shown.
    QTest::qWait(2000);
    EXPECT_FALSE(prismet.MessageBox().has_value()) << prismet.MessageText() << "\n" << Logs();
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
}

TEST_F(WaylandPortal, SurvivesTheStreamEndingAndThePortalDying) {
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColor));

    // The back end's death ends its screen casts: said once, then a new cast with the new token.
    Session_->KillPortalBackEnd();
    ASSERT_TRUE(QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); }, Ms(ShowTimeout)))
        << Logs();
    const std::string message = prismet.MessageText();
    EXPECT_NE(message.find("interrotta"), std::string::npos) << message;
    prismet.CloseMessageBox();
    Session_->MovePointer(OverX);
    if (!prismet.WaitForLiveSwatch(XColor)) {
        // A newer portal (GNOME 51's) reads the properties of the back end the bus starts again
        // before that back end offers its screen cast, and then offers none until it is itself
        // restarted. Prismet says so once, and the restart brings the cast back at once.
        ASSERT_EQ(Session_->PortalSourceTypes(), 0U) << Logs();
        ASSERT_TRUE(QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); },
                                    Ms(NotReadyTold + ShowTimeout)))
            << Logs();
        const std::string notReady = prismet.MessageText();
        EXPECT_NE(notReady.find("non offre per ora"), std::string::npos) << notReady;
        prismet.CloseMessageBox();
        // Restarted, as its user would: the new portal offers the cast of the running back end.
        Session_->KillPortal();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Session_->PortalSourceTypes() != 0; }, Ms(ShowTimeout)))
            << Logs();
        EXPECT_TRUE(prismet.WaitForLiveSwatch(XColor)) << Logs();
    }

    // The portal itself dying leaves the running cast alone, or is survived the same way.
    Session_->KillPortal();
    Session_->MovePointer(OverNative);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(NativeColor)) << Logs();
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "#3366CC");
    EXPECT_TRUE(prismet.Proc().Running());
}

// Two monitors of mutter itself at the scales of a case, each covered by a native window whose
// device pixels each have a colour of their own, and the screen cast of both allowed beforehand.
// Each capture is compared with what mutter's own cast of that monitor shows at the same time,
// so a capture one device pixel off, or from the other monitor's picture, shows at every scale.
struct MonitorsCase {
    const char* Name;
    // The primary first.
    std::vector<GnomeSession::VirtualMonitor> Monitors;
};

class WaylandMonitors : public testing::TestWithParam<MonitorsCase> {
protected:
    void SetUp() override {
        try {
            Session_.emplace(GnomeSession::Portal::Gnome, GetParam().Monitors);
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session with these monitors could be started here: "
                         << error.what();
        }
        const std::vector<MonitorPlace> places = Places();
        for (std::size_t monitor = 0; monitor < 2; ++monitor) {
            // mutter opens a window on the monitor the pointer is on.
            Session_->MovePointer(monitor, {40, 40});
            Patterns_.push_back(
                Session_->ShowNativeCoordinates("prismet-monitor-" + std::to_string(monitor)));
            std::optional<xtest::Screenshot> picture;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    picture.emplace(Session_->GrabScreen(monitor));
                    return std::all_of(places.begin(), places.end(), [&](const MonitorPlace& p) {
                        return p.Monitor != static_cast<int>(monitor) ||
                               ShowsPlaceApart(*picture, p);
                    });
                },
                Ms(ShowTimeout)))
                << "monitor " << monitor << " shows no pattern at the places pointed at: "
                << SavedPicture(*picture, "monitor-" + std::to_string(monitor)) << "\n"
                << Logs();
        }
        const std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        Session_->AllowScreenCast(token);
        Session_->WriteAsUser(Session_->StateHome() / TokenFile, token);
    }
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    std::vector<MonitorPlace> Places() const {
        const auto& monitors = GetParam().Monitors;
        return CrossingPlaces({monitors[0].Width, monitors[0].Height},
                              {monitors[1].Width, monitors[1].Height});
    }
    // Whether `picture` of the place's monitor has a colour at the place unlike its neighbours',
    // so that a capture one pixel off cannot pass.
    static bool ShowsPlaceApart(const xtest::Screenshot& picture, const MonitorPlace& place) {
        const std::uint32_t color = picture.Pixel(place.X, place.Y);
        const Point neighbours[] = {{place.X - 1, place.Y},
                                    {place.X + 1, place.Y},
                                    {place.X, place.Y - 1},
                                    {place.X, place.Y + 1}};
        return std::none_of(std::begin(neighbours), std::end(neighbours), [&](Point p) {
            return p.X >= 0 && p.Y >= 0 && p.X < picture.Width() && p.Y < picture.Height() &&
                   picture.Pixel(p.X, p.Y) == color;
        });
    }
    std::string Logs() const { return Session_->Logs(); }

    std::optional<GnomeSession> Session_;
    std::vector<xtest::ChildProcess> Patterns_;
};

TEST_P(WaylandMonitors, CapturesTheDevicePixelUnderThePointerOnEachMonitor) {
    PrismetOnWayland prismet(*Session_);
    for (const MonitorPlace& place : Places()) {
        SCOPED_TRACE(std::string(place.What) + " (" + std::to_string(place.X) + ", " +
                     std::to_string(place.Y) + ")");
        const auto monitor = static_cast<std::size_t>(place.Monitor);
        Session_->MovePointer(monitor, {place.X, place.Y});
        // What the monitor shows there is read at the same time as the swatch: what it showed
        // before Prismet started need not be what it shows now.
        std::optional<xtest::Screenshot> picture;
        std::uint32_t expected = 0;
        const bool same = QTest::qWaitFor(
            [&] {
                picture.emplace(Session_->GrabScreen(monitor));
                expected = picture->Pixel(place.X, place.Y);
                return ShowsPlaceApart(*picture, place) && prismet.LiveSwatch() == expected;
            },
            Ms(ShowTimeout));
        ASSERT_TRUE(same) << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted "
                          << Hex(expected) << " as the monitor shows ("
                          << SavedPicture(*picture, "monitor-" + std::to_string(monitor)) << ")\n"
                          << Logs() << "--- prismet\n"
                          << prismet.Log();
        prismet.PressInWindow("ctrl+Return");
        EXPECT_EQ(prismet.FieldText("HTMLColor"), Hex(expected));
    }
}

using Beside = GnomeSession::Beside;
INSTANTIATE_TEST_SUITE_P(
    Scales, WaylandMonitors,
    testing::Values(
        MonitorsCase{"Scale1SecondLeft", {{1280, 720, 1}, {800, 600, 1, Beside::Left}}},
        // Whole scales alone: sizes and places in device pixels.
        MonitorsCase{"Scale2SecondAbove", {{1600, 960, 2}, {800, 600, 1, Beside::Above}}},
        // A fractional scale: scaled framebuffers, sizes and places in logical pixels.
        MonitorsCase{"Scale15SecondLeft", {{1200, 720, 1.5}, {800, 600, 1, Beside::Left}}},
        MonitorsCase{"Scale15AndScale2Above", {{1200, 720, 1.5}, {1600, 960, 2, Beside::Above}}}),
    [](const testing::TestParamInfo<MonitorsCase>& param) {
        return std::string(param.param.Name);
    });

TEST(GnomeSessionTest, StopsWithoutLeavingItsXDisplayTaken) {
    std::string number;
    std::optional<std::string> ours;
    {
        std::optional<GnomeSession> session;
        try {
            session.emplace(GnomeSession::Portal::None);
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        number = session->Display().substr(1);
        ours = xtest::ReadTextFile("/tmp/.X" + number + "-lock");
        ASSERT_TRUE(ours.has_value());
    }
    // A lock left behind would keep the display number from every later X server. The freed
    // number may already be another server's, whose lock names another process.
    const std::optional<std::string> now = xtest::ReadTextFile("/tmp/.X" + number + "-lock");
    EXPECT_NE(now, ours) << "the lock of display :" << number << " is left behind";
    if (!now) {
        EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + number));
    }
}

// The file names of the session's programs: those whose environment names its runtime folder,
// which the bus passes on to the services it starts.
std::vector<std::string> ProgramsOfSession(const GnomeSession& session) {
    std::vector<std::string> names;
    const std::string wanted =
        "XDG_RUNTIME_DIR=" + session.Env().value("XDG_RUNTIME_DIR").toStdString();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::optional<std::string> environ = xtest::ReadTextFile(entry.path() / "environ");
        if (!environ)
            continue;
        std::string::size_type at = 0;
        for (std::string::size_type end; (end = environ->find('\0', at)) != std::string::npos;
             at = end + 1)
            if (environ->compare(at, end - at, wanted) == 0) {
                std::error_code gone;
                names.push_back(
                    std::filesystem::read_symlink(entry.path() / "exe", gone).filename().string());
                break;
            }
    }
    return names;
}

bool MountedInside(const std::filesystem::path& folder) {
    return xtest::ReadTextFile("/proc/self/mountinfo")
               .value_or("")
               .find(" " + folder.string() + "/") != std::string::npos;
}

// One portal answers (the harness's own readiness call must not have the bus start another),
// and the document portal's FUSE mount in the runtime folder goes with the session.
TEST(GnomeSessionTest, RunsOnePortalAndStopsWithNothingMounted) {
    std::filesystem::path dir;
    {
        std::optional<GnomeSession> session;
        try {
            session.emplace();
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        dir = session->Dir();
        const std::vector<std::string> programs = ProgramsOfSession(*session);
        EXPECT_EQ(std::count(programs.begin(), programs.end(), "xdg-desktop-portal"), 1)
            << "programs on the session's bus: " << testing::PrintToString(programs);
    }
    EXPECT_FALSE(MountedInside(dir));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A session whose portal lacks what Prismet needs, says no, or starts a cast that brings nothing.
enum class Retried { No, Yes };
// Prismet's PipeWire client: as installed, or one whose streams cannot connect (no client-node
// module, as when the PipeWire modules package is missing or broken).
enum class PipeWireClient { Installed, WithoutStreams };
struct ProblemCase {
    const char* Name;
    // The stand-in portal's arguments; none: no portal at all.
    QStringList Portal;
    // The stand-in stream's arguments, when the portal hands one out; none: no stream.
    QStringList Stream;
    PipeWireClient Client;
    // A word of the message that names what is missing.
    std::string Says;
    // Whether Prismet asks the portal again by itself after saying it.
    Retried Retries;
};
void PrintTo(const ProblemCase& c, std::ostream* out) {
    *out << c.Name;
}

// The longest a problem takes to be said: a cast without a picture is given 10 s to bring one.
constexpr auto ProblemTimeout = 40s;
// How long a problem is watched after it was said: the retries in it come after 1, 2 and 4 s.
constexpr auto AfterwardsWatched = 8s;

// A client configuration that connects to the daemon but cannot make a stream node.
constexpr const char* ClientWithoutStreams =
    "context.spa-libs = { support.* = support/libspa-support }\n"
    "context.modules = [ { name = libpipewire-module-protocol-native } ]\n";

// A session whose only portal is the stand-in one, with the stand-in cast if one is asked for.
class StandInPortal : public testing::Test {
protected:
    void SetUp() override {
        try {
            Session_.emplace(GnomeSession::Portal::None);
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
    }
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    // The stand-in portal with `portal`, and `once` for this start alone, after the stand-in
    // cast of one monitor with `stream` if any, the pointer on its second pixel.
    void StartPortal(QStringList portal, const QStringList& stream, const QStringList& once = {}) {
        if (!stream.isEmpty()) {
            std::string portalArgs;
            Stream_.emplace(
                Session_->StartHelper(QStringList{PRISMET_STANDIN_STREAMS_PATH, "--way", "mutter",
                                                  "--monitor", "1280x720+0+0@1"} +
                                          stream,
                                      "stand-in-stream", &portalArgs));
            portal << QString::fromStdString(portalArgs).split(' ', Qt::SkipEmptyParts);
            Stream_->Write("pointer 0 1 1\n");
            ASSERT_EQ(Stream_->ReadLine(10s), "ok") << Session_->Logs();
        }
        PortalArgs_ = portal;
        if (!portal.isEmpty())
            Portal_.emplace(Session_->StartHelper(
                QStringList{PRISMET_FAKE_PORTAL_PATH} + portal + once, "fake-portal"));
    }
    // The stand-in portal once more, as the bus starts one anew, without the first's `once`.
    void StartPortalAgain() {
        Portal_.reset();
        Portal_.emplace(Session_->StartHelper(QStringList{PRISMET_FAKE_PORTAL_PATH} + PortalArgs_,
                                              "fake-portal-again"));
    }
    PrismetOnX::Options WithClient(PipeWireClient client) const {
        PrismetOnX::Options options;
        if (client == PipeWireClient::Installed)
            return options;
        const std::filesystem::path config = Session_->Dir() / "client-without-streams.conf";
        std::ofstream(config) << ClientWithoutStreams;
        options.Env = Session_->Env();
        options.Env.insert("PIPEWIRE_CONFIG_NAME", QString::fromStdString(config.string()));
        return options;
    }
    // The parent windows of the Start requests the stand-in portal took until `within` from
    // now, since its start.
    const std::vector<std::string>& StartsWithin(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (Portal_ && std::chrono::steady_clock::now() < deadline)
            if (const auto line = Portal_->ReadLine(200ms); line && line->starts_with("Start "))
                Starts_.push_back(line->substr(6));
        return Starts_;
    }

    std::optional<GnomeSession> Session_;
    std::optional<xtest::ChildProcess> Stream_;
    std::optional<xtest::ChildProcess> Portal_;
    QStringList PortalArgs_;
    std::vector<std::string> Starts_;
};

class WaylandPortalProblem : public StandInPortal,
                             public testing::WithParamInterface<ProblemCase> {};

// Prismet's window as the parent of the desktop's dialog: "x11:" and its X window id in hex.
bool NamesWindow(const std::string& parent, xtest::WindowId window) {
    return parent.starts_with("x11:") && parent.size() > 4 &&
           std::strtoul(parent.c_str() + 4, nullptr, 16) == window;
}

TEST_P(WaylandPortalProblem, SaysWhatIsWrongOnceKeepsRunningAndClaimsNoColor) {
    const ProblemCase& c = GetParam();
    StartPortal(c.Portal, c.Stream);
    PrismetOnWayland prismet(*Session_, WithClient(c.Client));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); }, Ms(ProblemTimeout)))
        << Session_->Logs();
    EXPECT_TRUE(prismet.SaidClaimingNoColor(prismet.MessageText(), c.Says));

    // A fault that passes may be retried, but it is said once. Each request that may show the
    // desktop's dialog names Prismet's window as its parent.
    const std::vector<std::string>& starts = StartsWithin(AfterwardsWatched);
    if (c.Retries == Retried::Yes)
        EXPECT_GE(starts.size(), 2u) << "not asked again";
    else
        EXPECT_LE(starts.size(), 1u) << "asked again";
    for (const std::string& parent : starts)
        EXPECT_TRUE(NamesWindow(parent, prismet.Window()))
            << "parent window \"" << parent << "\", Prismet's is " << prismet.Window();
    EXPECT_TRUE(prismet.SaidNothingMore());
    EXPECT_FALSE(std::filesystem::exists(Session_->StateHome() / TokenFile))
        << "nothing is stored without a screen cast";
}

INSTANTIATE_TEST_SUITE_P(
    Portals, WaylandPortalProblem,
    testing::Values(
        ProblemCase{"NoPortal", {}, {}, PipeWireClient::Installed, "Nessun portale", Retried::No},
        ProblemCase{"NoMetadataCursorMode",
                    {"--cursor-modes", "3"},
                    {},
                    PipeWireClient::Installed,
                    "metadati",
                    Retried::No},
        ProblemCase{"Declined",
                    {"--cursor-modes", "7", "--decline"},
                    {},
                    PipeWireClient::Installed,
                    "rifiutata",
                    Retried::No},
        // A back end restarting: the portal knows no source for a moment, then asks the user.
        ProblemCase{"BackEndNotUpAtFirst",
                    {"--cursor-modes", "7", "--decline", "--unready", "2"},
                    {},
                    PipeWireClient::Installed,
                    "rifiutata",
                    Retried::No},
        ProblemCase{"StreamCannotBeConnected",
                    {"--cursor-modes", "7"},
                    {"--buffers", "picture"},
                    PipeWireClient::WithoutStreams,
                    "PipeWire",
                    Retried::Yes},
        ProblemCase{"CastWithCursorOnlyBuffers",
                    {"--cursor-modes", "7"},
                    {"--buffers", "cursor-only"},
                    PipeWireClient::Installed,
                    "nessuna immagine",
                    Retried::No},
        ProblemCase{"CastWithEmptyBuffers",
                    {"--cursor-modes", "7"},
                    {"--buffers", "empty"},
                    PipeWireClient::Installed,
                    "nessuna immagine",
                    Retried::No}),
    [](const testing::TestParamInfo<ProblemCase>& param) { return std::string(param.param.Name); });

// A stand-in cast with pictures, each as its stand-in `--buffers` says.
struct PicturesCase {
    const char* Name;
    const char* Buffers;
};
void PrintTo(const PicturesCase& c, std::ostream* out) {
    *out << c.Name;
}

class StandInPictures : public StandInPortal, public testing::WithParamInterface<PicturesCase> {};

// Sampled, and nothing said, also past the wait for a picture.
TEST_P(StandInPictures, AreSampledAndNothingSaid) {
    constexpr std::uint32_t StreamColor = 0x2A7F3C;
    StartPortal({"--cursor-modes", "7"}, {"--buffers", GetParam().Buffers, "--color", "2A7F3C"});
    PrismetOnWayland prismet(*Session_);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(prismet.WaitForLiveSwatch(StreamColor)) << Session_->Logs();
    QTest::qWait(Ms(std::chrono::duration_cast<std::chrono::milliseconds>(
        started + 12s - std::chrono::steady_clock::now())));
    EXPECT_FALSE(prismet.MessageBox().has_value()) << prismet.MessageText();
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "#2A7F3C");
}

// mutter 43 can report the pointer on no monitor as it moves onto a window with another cursor,
// and then report nothing more while it rests there: its place must come all the same.
TEST_F(StandInPortal, TheSwatchFollowsAPointerTheCastReportedOnNoMonitor) {
    StartPortal({"--cursor-modes", "7"}, {"--buffers", "picture"});
    PrismetOnWayland prismet(*Session_);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(xtest::StandInColor(0, 1, 1))) << Session_->Logs();
    Stream_->Write("vanish 0 200 100\n");
    ASSERT_EQ(Stream_->ReadLine(10s), "ok") << Session_->Logs();
    const std::uint32_t there = xtest::StandInColor(0, 200, 100);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(there))
        << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted " << Hex(there) << "\n"
        << Session_->Logs() << "--- prismet\n"
        << prismet.Log();
    EXPECT_FALSE(prismet.MessageBox().has_value()) << prismet.MessageText();
}

// A portal that dies while Prismet asks it, as xdg-desktop-portal 1.16 can right after it
// refuses a damaged token: Prismet asks the one the bus starts next, and says nothing.
struct VanishingCase {
    const char* Name;
    QStringList Dies;
};
void PrintTo(const VanishingCase& c, std::ostream* out) {
    *out << c.Name;
}

class VanishingPortal : public StandInPortal, public testing::WithParamInterface<VanishingCase> {};

TEST_P(VanishingPortal, TheNextPortalIsAskedAndNothingSaid) {
    constexpr std::uint32_t StreamColor = 0x2A7F3C;
    // Both portals have the one back end, which keeps the sessions of the first.
    const QString backEnd =
        QString::fromStdString((Session_->Dir() / "runtime" / "back-end").string());
    StartPortal({"--cursor-modes", "7", "--back-end", backEnd},
                {"--buffers", "picture", "--color", "2A7F3C"}, GetParam().Dies);
    PrismetOnWayland prismet(*Session_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Portal_->Running(); }, Ms(ShowTimeout)))
        << "the portal did not die\n"
        << Session_->Logs();
    StartPortalAgain();
    EXPECT_TRUE(prismet.WaitForLiveSwatch(StreamColor))
        << "live swatch " << Hex(prismet.LiveSwatch()) << "\n"
        << Session_->Logs() << "--- prismet\n"
        << prismet.Log();
    EXPECT_FALSE(prismet.MessageBox().has_value()) << prismet.MessageText();
}

INSTANTIATE_TEST_SUITE_P(
    Portals, VanishingPortal,
    testing::Values(
        // The bus answers the call itself: no reply.
        VanishingCase{"UnansweredCall", {"--dies-in", "CreateSession"}},
        // With a session the back end keeps, at a handle Prismet must not ask for again.
        VanishingCase{"UnansweredCallInASession", {"--dies-in", "SelectSources"}},
        // Nothing answers at all: the Response never comes.
        VanishingCase{"AnsweredRequestWithoutResponse", {"--dies-after", "Start"}}),
    [](const testing::TestParamInfo<VanishingCase>& param) {
        return std::string(param.param.Name);
    });

INSTANTIATE_TEST_SUITE_P(
    Casts, StandInPictures,
    testing::Values(PicturesCase{"EveryPicture", "picture"},
                    // As mutter 43 can lose it: the picture recorded as the stream starts.
                    PicturesCase{"FirstPictureLost", "lost:1"},
                    // As it loses it on the monitor under the pointer, again after resumes.
                    PicturesCase{"PicturesOfFiveStartsLost", "lost:5"}),
    [](const testing::TestParamInfo<PicturesCase>& param) {
        return std::string(param.param.Name);
    });

} // namespace
} // namespace prismet::test
