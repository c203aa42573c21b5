// Prismet in a headless GNOME Wayland session: its window on XWayland, the screen read through
// the desktop portal's screen cast, the pointer moved by mutter as a remote desktop would, keys
// typed through XTEST and texts read back through the clipboard.

#include "GnomeSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;

// Software-rendered mutter on a shared machine is slow to show a change.
constexpr int ShowTimeoutMs = 15000;

// Layout pixels of the window's client area (at scale 1, as here).
constexpr QPoint LiveSwatchInside{62, 23};
constexpr QRect LiveSwatchFill{3, 4, 125, 37};
constexpr QPoint CapturedSwatchInside{160, 105};
constexpr QPoint DelphiField{90, 93};
constexpr QPoint HtmlField{90, 117};
// A point on the first line of a message box's text, right of its icon.
constexpr QPoint MessageTextInside{200, 25};

// A native Wayland window fills the monitor; an X window sits on XWayland at a known place.
constexpr QRgb NativeColour = 0x3366CC;
constexpr QRect XWindow{100, 400, 300, 200};
constexpr QRgb XColour = 0xFF0000;
constexpr QPoint OverNative{1000, 150};
constexpr QPoint OverX{250, 500};

const QString TokenFile = QStringLiteral("/prismet/screencast-restore-token");

QString Hex(QRgb rgb) {
    return QStringLiteral("#%1").arg(rgb & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

// Something in the session that prints a line once it is ready.
void WaitForLine(QProcess& process, const QByteArray& start, const char* what) {
    const bool ready = QTest::qWaitFor(
        [&] {
            process.waitForReadyRead(100);
            while (process.canReadLine())
                if (process.readLine().startsWith(start))
                    return true;
            return process.state() == QProcess::NotRunning;
        },
        30000);
    if (!ready || process.state() == QProcess::NotRunning)
        throw std::runtime_error(std::string(what) + " did not come up");
}

// The session's pointer, moved by mutter.
class Pointer {
public:
    explicit Pointer(GnomeSession& session)
        : Process_(session.Start(QStringLiteral(PRISMET_GNOME_POINTER_PATH), {},
                                 QStringLiteral("pointer"))) {
        WaitForLine(Process_, "ready", "the remote desktop pointer");
    }
    void MoveTo(QPoint point) { Send(QStringLiteral("move %1 %2").arg(point.x()).arg(point.y())); }
    void Click() { Send(QStringLiteral("click")); }

private:
    void Send(const QString& command) {
        Process_.write((command + QLatin1Char('\n')).toUtf8());
        WaitForLine(Process_, "ok", "a pointer command");
    }
    QProcess& Process_;
};

// Prismet in the session, seen and driven from outside as a user would.
class PrismetOnGnome {
public:
    explicit PrismetOnGnome(GnomeSession& session)
        : Session_(session),
          Process_(session.Start(QStringLiteral(PRISMET_PROGRAM), {}, QStringLiteral("prismet"))) {
        const bool mapped = QTest::qWaitFor([&] { return MainWindow().has_value(); }, 20000);
        if (!mapped)
            throw std::runtime_error("Prismet's window did not appear");
    }
    ~PrismetOnGnome() { Session_.Stop(Process_); }

    bool Running() const { return Process_.state() == QProcess::Running; }

    struct Window {
        QString Id;
        QRect Client;
    };
    // Prismet's top-level windows on XWayland: the main one and any message box.
    std::vector<Window> Windows() const {
        // A window that goes away during the walk fails it: walk again.
        QString tree;
        for (int attempt = 0; attempt < 5 && tree.isEmpty(); ++attempt) {
            try {
                tree = QString::fromUtf8(
                    Session_.Run(QStringLiteral("xwininfo"),
                                 {QStringLiteral("-root"), QStringLiteral("-tree")}));
            } catch (const std::runtime_error&) {
                QTest::qWait(100);
            }
        }
        static const QRegularExpression line(QStringLiteral(
            "(0x[0-9a-f]+) \"Prismet\": \\(\"prismet\" \"prismet\"\\)\\s+(\\d+)x(\\d+)"
            "\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
        std::vector<Window> windows;
        for (auto it = line.globalMatch(tree); it.hasNext();) {
            const auto m = it.next();
            windows.push_back({m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                                    m.captured(2).toInt(), m.captured(3).toInt())});
        }
        return windows;
    }
    std::optional<Window> MainWindow() const {
        for (const Window& window : Windows())
            if (window.Client.size() == QSize(180, 163))
                return window;
        return std::nullopt;
    }
    std::optional<Window> MessageBox() const {
        for (const Window& window : Windows())
            if (window.Client.size() != QSize(180, 163))
                return window;
        return std::nullopt;
    }

    // The main window as it is drawn now (its own pixels, whatever lies above it).
    // Null while it cannot be had (the window busy being mapped or remapped).
    QImage Grab() const {
        try {
            const auto window = MainWindow();
            if (!window)
                return {};
            return QImage::fromData(
                Session_.Run(QStringLiteral("import"),
                             {QStringLiteral("-window"), window->Id, QStringLiteral("png:-")}),
                "PNG");
        } catch (const std::runtime_error&) {
            return {};
        }
    }
    // The live swatch's colour; not a colour (above 0xFFFFFF) while the window cannot be read.
    QRgb LiveSwatch() const {
        const QImage image = Grab();
        return image.isNull() ? ~0u : image.pixel(LiveSwatchInside) & 0xFFFFFFu;
    }
    bool WaitForLiveSwatch(QRgb rgb) const {
        return QTest::qWaitFor([&] { return LiveSwatch() == rgb; }, ShowTimeoutMs);
    }
    // No colour claimed: the inside of the live swatch is a pattern, not one colour.
    bool LiveSwatchShowsNoReading() const {
        const QImage image = Grab();
        if (image.isNull())
            return false;
        QSet<QRgb> colours;
        for (int y = LiveSwatchFill.top(); y <= LiveSwatchFill.bottom(); ++y)
            for (int x = LiveSwatchFill.left(); x <= LiveSwatchFill.right(); ++x)
                colours.insert(image.pixel(x, y));
        return colours.size() >= 2;
    }

    // The root position of a layout pixel of the client area.
    QPoint At(QPoint layout) const { return MainWindow()->Client.topLeft() + layout; }

    void Press(const QString& chord) {
        Session_.Run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), MainWindow()->Id,
                      QStringLiteral("key"), QStringLiteral("--clearmodifiers"), chord});
    }
    // A field's text as a user takes it: click into it, select all, copy, read the clipboard.
    QString FieldText(QPoint field) {
        EmptyClipboard();
        Session_.Run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), MainWindow()->Id,
                      QStringLiteral("mousemove"), QStringLiteral("--window"), MainWindow()->Id,
                      QString::number(field.x()), QString::number(field.y()),
                      QStringLiteral("click"), QStringLiteral("1"), QStringLiteral("key"),
                      QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
        return WaitForClipboard();
    }
    // The text of the message box as a user takes it: click into the text, select all, copy.
    QString MessageText() {
        EmptyClipboard();
        const auto box = MessageBox();
        if (!box)
            return {};
        Session_.Run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), box->Id,
                      QStringLiteral("mousemove"), QStringLiteral("--window"), box->Id,
                      QString::number(MessageTextInside.x()),
                      QString::number(MessageTextInside.y()), QStringLiteral("click"),
                      QStringLiteral("1"), QStringLiteral("key"), QStringLiteral("ctrl+a"),
                      QStringLiteral("ctrl+c")});
        return WaitForClipboard();
    }
    void CloseMessageBox() {
        if (const auto box = MessageBox())
            Session_.Run(QStringLiteral("xdotool"),
                         {QStringLiteral("windowactivate"), QStringLiteral("--sync"), box->Id,
                          QStringLiteral("key"), QStringLiteral("Return")});
        (void)QTest::qWaitFor([&] { return !MessageBox(); }, 5000);
    }

private:
    // Empties the clipboard; xclip returns once it owns the selection and serves it from the
    // background until another owner takes it.
    void EmptyClipboard() {
        Session_.Run(QStringLiteral("sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("xclip -selection clipboard -i /dev/null >/dev/null 2>&1")});
    }
    QString WaitForClipboard() {
        QString text;
        (void)QTest::qWaitFor(
            [&] {
                try {
                    text = QString::fromUtf8(
                        Session_.Run(QStringLiteral("xclip"),
                                     {QStringLiteral("-o"), QStringLiteral("-selection"),
                                      QStringLiteral("clipboard")},
                                     3s));
                } catch (const std::runtime_error&) {
                    text.clear();
                }
                return !text.isEmpty();
            },
            2000);
        return text;
    }

    GnomeSession& Session_;
    QProcess& Process_;
};

// A GNOME session with a native window of NativeColour over the monitor, an X window of
// XColour on XWayland, and the screen cast allowed beforehand through a seeded restore token.
class WaylandPortal : public testing::Test {
protected:
    void SetUp() override {
        try {
            Session_.emplace();
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        Native_ = &Session_->Start(QStringLiteral(PRISMET_WAYLAND_PATTERN_PATH),
                                   {Hex(NativeColour).mid(1)}, QStringLiteral("native-window"));
        XPattern_ = &Session_->Start(QStringLiteral(PRISMET_XPATTERN_PATH),
                                     {QStringLiteral("--geometry"),
                                      QStringLiteral("%1x%2+%3+%4")
                                          .arg(XWindow.width())
                                          .arg(XWindow.height())
                                          .arg(XWindow.x())
                                          .arg(XWindow.y()),
                                      QStringLiteral("solid"), Hex(XColour).mid(1)},
                                     QStringLiteral("x-window"));
        WaitForLine(*Native_, "ready", "the native Wayland window");
        WaitForLine(*XPattern_, "ready", "the X window");
        Pointer_.emplace(*Session_);
        Token_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Session_->AllowScreenCast(Token_);
        WriteToken(Token_);
    }

    QString TokenPath() const {
        return Session_->Environment().value(QStringLiteral("XDG_STATE_HOME")) + TokenFile;
    }
    void WriteToken(const QString& token) {
        Session_->Run(QStringLiteral("sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("mkdir -p \"$(dirname \"$0\")\" && echo \"$1\" > \"$0\""),
                       TokenPath(), token});
    }

    std::optional<GnomeSession> Session_;
    QProcess* Native_ = nullptr;
    QProcess* XPattern_ = nullptr;
    std::optional<Pointer> Pointer_;
    QString Token_;
};

TEST_F(WaylandPortal, SamplesLiveAndCapturesExactlyOverWaylandAndXWaylandWindows) {
    PrismetOnGnome prismet(*Session_);
    struct Case {
        const char* Over;
        QPoint Point;
        QRgb Colour;
        QString Delphi;
        QString Html;
    };
    const Case cases[] = {
        {"a native Wayland window", OverNative, NativeColour, QStringLiteral("$00CC6633"),
         QStringLiteral("#3366CC")},
        {"an XWayland window", OverX, XColour, QStringLiteral("clRed"), QStringLiteral("#FF0000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Over);
        Pointer_->MoveTo(c.Point);
        ASSERT_TRUE(prismet.WaitForLiveSwatch(c.Colour))
            << "live swatch " << Hex(prismet.LiveSwatch()).toStdString() << ", wanted "
            << Hex(c.Colour).toStdString() << "\n"
            << Session_->Logs().toStdString();
        prismet.Press(QStringLiteral("ctrl+Return"));
        EXPECT_EQ(prismet.FieldText(DelphiField), c.Delphi);
        EXPECT_EQ(prismet.FieldText(HtmlField), c.Html);
    }
}

TEST_F(WaylandPortal, StaysAboveTheFocusedNativeWindow) {
    PrismetOnGnome prismet(*Session_);
    Pointer_->MoveTo(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColour));
    // A click gives the native window the focus and raises it.
    Pointer_->Click();
    const QString active = QString::fromUtf8(Session_->Run(
        QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")}));
    EXPECT_FALSE(active.contains(prismet.MainWindow()->Id.mid(2)))
        << "Prismet still has the focus: " << active.toStdString();
    // Over Prismet's own captured swatch the screen still shows Prismet's white, not the
    // native window's colour: Prismet is above it.
    Pointer_->MoveTo(prismet.At(CapturedSwatchInside));
    EXPECT_TRUE(prismet.WaitForLiveSwatch(0xFFFFFF))
        << "live swatch " << Hex(prismet.LiveSwatch()).toStdString();
}

TEST_F(WaylandPortal, AsksOnceThenEachStartReusesTheTokenItSaved) {
    Pointer_->MoveTo(OverX);
    {
        PrismetOnGnome first(*Session_);
        ASSERT_TRUE(first.WaitForLiveSwatch(XColour)) << Session_->Logs().toStdString();
    }
    // The one file Prismet keeps: the new token, its owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(TokenPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile file(TokenPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll()).trimmed();
    EXPECT_FALSE(QUuid::fromString(saved).isNull()) << saved.toStdString();
    const QStringList folder =
        QDir(QFileInfo(TokenPath()).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_EQ(folder, QStringList{QFileInfo(TokenPath()).fileName()});

    // A second start with that token gets its frames with nobody answering a dialog.
    Pointer_->MoveTo(OverNative);
    PrismetOnGnome second(*Session_);
    EXPECT_TRUE(second.WaitForLiveSwatch(NativeColour)) << Session_->Logs().toStdString();
    EXPECT_FALSE(second.MessageBox());
}

TEST_F(WaylandPortal, ClaimsNoColourWhileThePermissionIsNotGiven) {
    // No token: the portal shows its dialog, which nobody answers.
    QFile::remove(TokenPath());
    Pointer_->MoveTo(OverX);
    PrismetOnGnome prismet(*Session_);
    QTest::qWait(3000);
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    prismet.Press(QStringLiteral("ctrl+Return"));
    EXPECT_EQ(prismet.FieldText(DelphiField), QString());
    EXPECT_EQ(prismet.FieldText(HtmlField), QString());
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
}

TEST_F(WaylandPortal, ADamagedTokenIsDroppedAndPermissionAskedAfresh) {
    WriteToken(QStringLiteral("not a token"));
    PrismetOnGnome prismet(*Session_);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(TokenPath()); }, ShowTimeoutMs));
    // Asked again: the portal's dialog waits for an answer, and no error is shown.
    QTest::qWait(2000);
    EXPECT_FALSE(prismet.MessageBox().has_value()) << prismet.MessageText().toStdString();
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
}

TEST_F(WaylandPortal, SurvivesTheStreamEndingAndThePortalDying) {
    PrismetOnGnome prismet(*Session_);
    Pointer_->MoveTo(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColour));

    // The back end's death ends its screen casts: said once, then a new cast with the new token.
    Session_->KillPortalBackEnd();
    ASSERT_TRUE(QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); }, ShowTimeoutMs))
        << Session_->Logs().toStdString();
    EXPECT_TRUE(prismet.MessageText().contains(QStringLiteral("interrotta")));
    prismet.CloseMessageBox();
    Pointer_->MoveTo(OverX);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(XColour)) << Session_->Logs().toStdString();

    // The portal itself dying leaves the running cast alone, or is survived the same way.
    Session_->KillPortal();
    Pointer_->MoveTo(OverNative);
    EXPECT_TRUE(prismet.WaitForLiveSwatch(NativeColour)) << Session_->Logs().toStdString();
    prismet.Press(QStringLiteral("ctrl+Return"));
    EXPECT_EQ(prismet.FieldText(HtmlField), QStringLiteral("#3366CC"));
    EXPECT_TRUE(prismet.Running());
}

TEST(GnomeSessionTest, StopsWithoutLeavingItsXDisplayTaken) {
    QString display;
    {
        std::optional<GnomeSession> session;
        try {
            session.emplace(GnomeSession::Portal::None);
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        display = session->Display();
        ASSERT_TRUE(QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display.mid(1))));
    }
    // A lock left behind would keep the display number from every later X server.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display.mid(1))));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display.mid(1))));
}

// A session whose portal lacks what Prismet needs, or says no.
struct ProblemCase {
    const char* Name;
    // The stand-in portal's arguments; none: no portal at all.
    QStringList Portal;
    // A word of the message that names what is missing.
    QString Says;
};

class WaylandPortalProblem : public testing::TestWithParam<ProblemCase> {};

TEST_P(WaylandPortalProblem, SaysWhatIsMissingKeepsRunningAndClaimsNoColour) {
    const ProblemCase& c = GetParam();
    std::optional<GnomeSession> session;
    try {
        session.emplace(GnomeSession::Portal::None);
    } catch (const GnomeSession::Unavailable& error) {
        GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
    }
    if (!c.Portal.isEmpty()) {
        QProcess& portal = session->Start(QStringLiteral(PRISMET_FAKE_PORTAL_PATH), c.Portal,
                                          QStringLiteral("fake-portal"));
        WaitForLine(portal, "ready", "the stand-in portal");
    }
    PrismetOnGnome prismet(*session);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); }, ShowTimeoutMs))
        << session->Logs().toStdString();
    EXPECT_TRUE(prismet.MessageText().contains(c.Says)) << prismet.MessageText().toStdString();
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    prismet.CloseMessageBox();
    prismet.Press(QStringLiteral("ctrl+Return"));
    EXPECT_EQ(prismet.FieldText(DelphiField), QString());
    EXPECT_EQ(prismet.FieldText(HtmlField), QString());
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    EXPECT_TRUE(prismet.Running());
    EXPECT_FALSE(
        QFile::exists(session->Environment().value(QStringLiteral("XDG_STATE_HOME")) + TokenFile))
        << "nothing is stored without a screen cast";
}

INSTANTIATE_TEST_SUITE_P(
    Portals, WaylandPortalProblem,
    testing::Values(ProblemCase{"NoPortal", {}, QStringLiteral("Nessun portale")},
                    ProblemCase{"NoMetadataCursorMode",
                                {QStringLiteral("--cursor-modes"), QStringLiteral("3")},
                                QStringLiteral("metadati")},
                    ProblemCase{"Declined",
                                {QStringLiteral("--cursor-modes"), QStringLiteral("7"),
                                 QStringLiteral("--decline")},
                                QStringLiteral("rifiutata")}),
    [](const testing::TestParamInfo<ProblemCase>& param) { return std::string(param.param.Name); });

} // namespace
} // namespace prismet::test

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
