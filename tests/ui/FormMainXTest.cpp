// Prismet on a real X server with a window manager, driven through XTEST as a user would.
#include "PrismetOnX.h"
#include "XPattern.h"
#include "XSession.h"

#include <QTest>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::XPattern;
using xtest::XSession;

// Known colours on the left of the screen, away from the centred window.
struct Color {
    std::uint32_t Rgb;
    const char* Delphi;
    const char* Html;
};
const std::vector<Color> Colors{
    {0xFF0000, "clRed", "#FF0000"},        {0x123456, "$00563412", "#123456"},
    {0xC0DCC0, "clMoneyGreen", "#C0DCC0"}, {0x000000, "clBlack", "#000000"},
    {0xA6CAF0, "clSkyBlue", "#A6CAF0"},    {0xFF8000, "$000080FF", "#FF8000"},
    {0xFFFFFF, "clWhite", "#FFFFFF"},      {0x010203, "$00030201", "#010203"},
};

// Colour i is the 40×40 square at (0, 40 i).
XPattern ColorColumn(const XSession& session) {
    std::vector<XPattern::ColorRect> rects;
    for (std::size_t i = 0; i < Colors.size(); ++i)
        rects.push_back({{0, static_cast<int>(40 * i), 40, 40}, Colors[i].Rgb});
    return XPattern(session, XPattern::Rects(0x808080, rects), {.Geometry = {0, 0, 40, 400}});
}

xtest::Point SquareOf(std::size_t i) {
    return {20, static_cast<int>(40 * i) + 20};
}

class FormMainOnX : public testing::Test {
protected:
    void TearDown() override { SaveScreenOnFailure(Session); }

    // Captures colour `i` of the column, so that both fields hold a notation.
    void Capture(PrismetOnX& app, std::size_t i) {
        Session.Tools().MoveMouse(SquareOf(i));
        ASSERT_TRUE(app.WaitForLiveColor(Colors[i].Rgb));
        app.PressInWindow("ctrl+Return");
    }

    XSession Session{XSession::WithWindowManager()};
};

TEST_F(FormMainOnX, CapturesTheColorUnderThePointerIntoBothNotations) {
    XPattern column = ColorColumn(Session);
    PrismetOnX app(Session);
    EXPECT_EQ(app.PixelAt(160, 105), 0xFFFFFFu) << "the captured swatch starts white";
    EXPECT_EQ(app.FieldText("DelphiColor"), "");
    EXPECT_EQ(app.FieldText("HTMLColor"), "");

    for (std::size_t i = 0; i < Colors.size(); ++i) {
        const Color& color = Colors[i];
        SCOPED_TRACE(color.Html);
        Session.Tools().MoveMouse(SquareOf(i));
        ASSERT_TRUE(app.WaitForLiveColor(color.Rgb));
        app.PressInWindow("ctrl+Return");
        EXPECT_EQ(app.FieldText("DelphiColor"), color.Delphi);
        EXPECT_EQ(app.FieldText("HTMLColor"), color.Html);
        EXPECT_EQ(Hex(app.PixelAt(160, 105)), color.Html) << "captured swatch";
        EXPECT_EQ(app.PixelAt(144, 82), 0x000000u) << "captured swatch outline";
    }
}

// The chords under the server's own layout and under one where the right Alt key is AltGr
// (ISO_Level3_Shift), which counts as Alt.
class KeyRule : public FormMainOnX, public testing::WithParamInterface<const char*> {};

TEST_P(KeyRule, OnlyCtrlEnterCaptures) {
    struct Chord {
        const char* Keys;
        bool Captures;
    };
    const std::vector<Chord> chords{
        {"Return", false},
        {"shift+Return", false},
        {"alt+Return", false},
        {"ctrl+shift+Return", false},
        {"ctrl+alt+Return", false},
        {"ctrl+ISO_Level3_Shift+Return", false},
        {"ctrl+KP_Enter", true},
        {"Control_R+ISO_Level3_Shift+KP_Enter", false},
        {"KP_Enter", false},
        {"Control_R+Return", true},
        {"ISO_Level3_Shift+Return", false},
        {"ctrl+m", false},
        {"ctrl+Return", true},
    };
    if (*GetParam() != '\0')
        Session.Tools().Run({"setxkbmap", GetParam()});
    XPattern column = ColorColumn(Session);
    PrismetOnX app(Session);
    std::uint32_t captured = 0xFFFFFF;
    for (std::size_t i = 0; i < chords.size(); ++i) {
        const Chord& chord = chords[i];
        SCOPED_TRACE(chord.Keys);
        const std::size_t square = i % (Colors.size() - 1);
        Session.Tools().MoveMouse(SquareOf(square));
        ASSERT_TRUE(app.WaitForLiveColor(Colors[square].Rgb));
        app.PressInWindow(chord.Keys);
        if (chord.Captures)
            captured = Colors[square].Rgb;
        // A capture shows at once; a chord that does not capture leaves the previous colour.
        // Prismet handles the chord before the pointer moves on: a busy Prismet that took it
        // later would capture the next square's colour, rightly, as the live one by then.
        app.WaitUntilCaughtUp();
        EXPECT_EQ(Hex(app.PixelAt(160, 105)), Hex(captured));
    }
    EXPECT_EQ(app.FieldText("HTMLColor"), Hex(captured));
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyRule, testing::Values("", "it"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return *param.param == '\0' ? std::string("ServerDefault")
                                                         : std::string(param.param);
                         });

TEST_F(FormMainOnX, IsAFixedKeptAboveWindowCentredOnTheScreen) {
    PrismetOnX app(Session);
    xtest::XTools& tools = Session.Tools();
    EXPECT_EQ(tools.Property(app.Window(), "WM_CLASS"), "\"prismet\", \"prismet\"");
    EXPECT_EQ(tools.Property(app.Window(), "_NET_WM_NAME"), "\"Prismet\"");
    EXPECT_NE(
        tools.Property(app.Window(), "_NET_WM_STATE").value_or("").find("_NET_WM_STATE_ABOVE"),
        std::string::npos);
    // Motif hints: functions move and close only; decorations border, title and menu.
    EXPECT_EQ(tools.Property(app.Window(), "_MOTIF_WM_HINTS"), "0x3, 0x24, 0x1a, 0x0, 0x0");
    const std::string hints = tools.Property(app.Window(), "WM_NORMAL_HINTS").value_or("");
    EXPECT_NE(hints.find("minimum size: 180 by 163"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 180 by 163"), std::string::npos) << hints;
    EXPECT_TRUE(tools.Property(app.Window(), "_NET_WM_ICON").has_value());

    const auto geometry = app.Geometry();
    EXPECT_EQ(geometry.Client.Width, 180);
    EXPECT_EQ(geometry.Client.Height, 163);
    EXPECT_EQ(geometry.Frame.X, (1024 - geometry.Frame.Width) / 2);
    EXPECT_EQ(geometry.Frame.Y, (768 - geometry.Frame.Height) / 2);
    EXPECT_NE(geometry.Frame, geometry.Client) << "the window manager framed it";
}

TEST_F(FormMainOnX, StaysAboveAnotherApplicationsActiveWindow) {
    PrismetOnX app(Session);
    const auto client = app.Geometry().Client;
    XPattern other(Session, XPattern::Solid(0x00FF00),
                   {.Geometry = {client.X - 50, client.Y - 50, 300, 300}, .Managed = true});
    Session.Tools().Activate(other.Window());
    std::this_thread::sleep_for(200ms);
    // The divider's shadow line is ours, not the other window's green.
    EXPECT_NE(app.PixelAt(50, 120), 0x00FF00u);
    EXPECT_EQ(app.PixelAt(2, 3), 0x000000u);
}

TEST_F(FormMainOnX, ClosingEndsTheProgramWithExitCodeZero) {
    PrismetOnX app(Session);
    // Escape and F1 neither close it nor open anything.
    app.PressInWindow("Escape");
    app.PressInWindow("F1");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(app.Proc().Running());
    EXPECT_EQ(Session.Tools().FindWindows({.Pid = app.Proc().Pid(), .MaxDepth = 2}).size(), 1u);

    Session.Tools().RequestClose(app.Window());
    ASSERT_TRUE(app.Proc().Wait(5s)) << "still running after the close request";
    EXPECT_TRUE(app.Proc().ExitedWith(0)) << app.Proc().Describe();
}

TEST_F(FormMainOnX, FieldsAreReadOnlyAndTabSelectsTheirWholeText) {
    XPattern column = ColorColumn(Session);
    PrismetOnX app(Session);
    ASSERT_NO_FATAL_FAILURE(Capture(app, 1));

    // Tab moves to the other field and selects all of it, so a copy takes the whole text.
    xtest::XTools& tools = Session.Tools();
    const auto copied = [&] {
        tools.SetClipboard("none");
        app.PressInWindow("ctrl+c");
        std::string text = "none";
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                text = tools.Clipboard().value_or("none");
                return text != "none";
            },
            2000))
            << "no copy reached the clipboard";
        return text;
    };
    app.PressInWindow("Tab");
    EXPECT_EQ(copied(), "#123456");
    app.PressInWindow("Tab");
    EXPECT_EQ(copied(), "$00563412");
    app.PressInWindow("shift+Tab");
    EXPECT_EQ(copied(), "#123456");

    // Typing, deleting and pasting change nothing.
    tools.SetClipboard("pasted");
    app.PressInWindow("End");
    tools.Type("abc");
    app.PressInWindow("BackSpace");
    app.PressInWindow("Delete");
    app.PressInWindow("ctrl+v");
    app.PressInWindow("shift+Insert");
    EXPECT_EQ(app.FieldText("DelphiColor"), "$00563412");
    EXPECT_EQ(app.FieldText("HTMLColor"), "#123456");
}

// A double-click anywhere on a notation selects all of it, sign included, ready to be copied.
TEST_F(FormMainOnX, ADoubleClickSelectsTheWholeNotation) {
    XPattern colour(Session, XPattern::Solid(0xEFCDAB), {.Geometry = {0, 0, 40, 40}});
    PrismetOnX app(Session);
    Session.Tools().MoveMouse(20, 20);
    ASSERT_TRUE(app.WaitForLiveColor(0xEFCDAB));
    app.PressInWindow("ctrl+Return");
    xtest::XTools& tools = Session.Tools();
    for (const auto& [field, text] : {std::pair{PrismetOnX::DelphiColor, "$00ABCDEF"},
                                      std::pair{PrismetOnX::HTMLColor, "#EFCDAB"}}) {
        // On the sign, among the digits, on the last digit.
        for (const int x : {6, 25, 45}) {
            SCOPED_TRACE(std::string(text) + " double-clicked at +" + std::to_string(x));
            tools.SetClipboard("none");
            tools.MoveMouse(app.At(field.X + x, field.Y + field.Height / 2));
            tools.DoubleClick();
            tools.Key("ctrl+c");
            app.WaitUntilCaughtUp();
            EXPECT_EQ(tools.Clipboard().value_or("none"), text);
            // Away, so that the next double-click starts afresh.
            tools.MoveMouse(app.At(90, 60));
            app.WaitUntilCaughtUp();
        }
    }
}

// The window manager takes a click on a window with a grab of its own and passes it on once it
// has focused and raised the window; on a busy machine that can be after the keys that follow.
// A field is read where the click went all the same, here with the window manager stopped for a
// moment while the other field has the focus.
TEST_F(FormMainOnX, AFieldIsReadWhereTheClickWentWhileTheWindowManagerHoldsTheClick) {
    XPattern column = ColorColumn(Session);
    PrismetOnX app(Session);
    ASSERT_NO_FATAL_FAILURE(Capture(app, 1));
    ASSERT_EQ(app.FieldText("HTMLColor"), "#123456");
    const pid_t windowManager = Session.WindowManagerPid();
    ASSERT_EQ(::kill(windowManager, SIGSTOP), 0);
    const std::jthread resume([windowManager] {
        // Long enough for the read's tools to start on a busy machine.
        std::this_thread::sleep_for(2500ms);
        ::kill(windowManager, SIGCONT);
    });
    EXPECT_EQ(app.FieldText("DelphiColor"), "$00563412");
}

// A button that goes up while a field's context menu holds the pointer, or off the window once
// the menu has gone, leaves no press behind: the next click goes where it is made, so a copy
// takes the field clicked.
TEST_F(FormMainOnX, AfterAFieldsContextMenuTheNextClickGoesWhereItIsMade) {
    XPattern column = ColorColumn(Session);
    PrismetOnX app(Session);
    ASSERT_NO_FATAL_FAILURE(Capture(app, 1));
    xtest::XTools& tools = Session.Tools();
    const auto step = [&](const std::function<void()>& action) {
        action();
        app.WaitUntilCaughtUp();
    };
    struct Way {
        const char* Name;
        int Button;
        // Whether the Menu key opens the menu (else the right press does).
        bool MenuKey;
        // Whether the button goes up off the window, after Escape closed the menu.
        bool ReleaseOff;
    };
    const std::vector<Way> ways{
        {"right click, Escape", 3, false, false},
        {"right press, Escape, release off the window", 3, false, true},
        {"left press, Menu key, Escape, release off the window", 1, true, true},
        {"left press, Menu key, release, Escape", 1, true, false},
    };
    const std::vector<std::pair<xtest::Rect, std::string>> fields{
        {PrismetOnX::DelphiColor, "DelphiColor"}, {PrismetOnX::HTMLColor, "HTMLColor"}};
    for (const Way& way : ways) {
        for (const auto& [menuField, menuName] : fields) {
            for (const auto& [readField, readName] : fields) {
                SCOPED_TRACE(std::string(way.Name) + " on " + menuName + ", then " + readName +
                             " read");
                const xtest::Rect menuPlace = menuField; // lambdas take no structured binding
                step([&] {
                    tools.MoveMouse(app.At(menuPlace.X + 20, menuPlace.Y + menuPlace.Height / 2));
                });
                step([&] { tools.MouseDown(way.Button); });
                if (way.MenuKey)
                    step([&] { tools.Key("Menu"); });
                if (!way.ReleaseOff)
                    step([&] { tools.MouseUp(way.Button); });
                step([&] { tools.Key("Escape"); });
                if (way.ReleaseOff) {
                    step([&] { tools.MoveMouse(SquareOf(0)); });
                    step([&] { tools.MouseUp(way.Button); });
                }
                EXPECT_EQ(app.FieldText(readName),
                          readName == "DelphiColor" ? "$00563412" : "#123456");
            }
        }
    }
}

// Which window is active while the pointer rests on Prismet's controls: hints come and go alike.
enum class Active { Prismet, AnotherClient };

class Hints : public FormMainOnX, public testing::WithParamInterface<Active> {
protected:
    // Once Prismet is up: another client's window, away from Prismet's, takes the focus if the
    // case asks for it.
    void Activate(PrismetOnX& app) {
        if (GetParam() == Active::Prismet)
            return;
        Other.emplace(Session, XPattern::Solid(0x00FF00),
                      XPattern::Options{.Geometry = {0, 0, 200, 200}, .Managed = true});
        Session.Tools().Activate(Other->Window());
        ASSERT_NE(Session.Tools().FocusedWindow(), app.Window());
        // Qt takes the focus leaving as the window going inactive only 100 ms after the
        // FocusOut (a FocusIn may follow), and going inactive drops a hint still waiting to
        // come up. A user's pointer reaches the window after that, so the test's does too.
        app.WaitUntilCaughtUp();
        QTest::qWait(300);
        app.WaitUntilCaughtUp();
    }

    // For a hint that did not come: where the pointer, Prismet and the focus were.
    std::string WhereThingsAre(PrismetOnX& app) {
        xtest::XTools& tools = Session.Tools();
        const xtest::Point pointer = tools.MousePosition();
        const xtest::Rect window = app.Geometry().Client;
        return "pointer at " + std::to_string(pointer.X) + "," + std::to_string(pointer.Y) +
               "; Prismet's window " + std::to_string(window.Width) + "x" +
               std::to_string(window.Height) + " at " + std::to_string(window.X) + "," +
               std::to_string(window.Y) + "; focus on window " +
               std::to_string(tools.FocusedWindow()) + ", Prismet's is " +
               std::to_string(app.Window()) + "; Prismet " +
               (app.Proc().Running() ? "running" : "gone");
    }

    std::optional<XPattern> Other;
};

INSTANTIATE_TEST_SUITE_P(Activity, Hints, testing::Values(Active::Prismet, Active::AnotherClient),
                         [](const testing::TestParamInfo<Active>& param) {
                             return param.param == Active::Prismet ? "PrismetActive"
                                                                   : "AnotherClientActive";
                         });

TEST_P(Hints, OnlyTheButtonAndTheFieldsShowAHint) {
    PrismetOnX app(Session);
    Activate(app);
    xtest::XTools& tools = Session.Tools();
    const auto tooltips = [&] {
        // Qt's tooltip is a window of its own; everything but the main window is one here.
        return tools.FindWindows({.Pid = app.Proc().Pid(), .MaxDepth = 2}).size() - 1;
    };
    const auto hintShowsOver = [&](const xtest::Rect& r) {
        tools.MoveMouse(app.At(r.X + r.Width / 2, r.Y + r.Height / 2));
        tools.MoveMouse(app.At(r.X + r.Width / 2 + 1, r.Y + r.Height / 2));
        // A hint that stays up: on a busy machine Qt may flash the previous control's hint for
        // a moment as it catches up with the pointer, which no one could read.
        return QTest::qWaitFor(
            [&] {
                if (tooltips() == 0)
                    return false;
                QTest::qWait(150);
                return tooltips() > 0;
            },
            1500);
    };
    EXPECT_TRUE(hintShowsOver(PrismetOnX::SpeedButton1)) << WhereThingsAre(app);
    // It goes away by itself after a few seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tooltips() == 0; }, 5000)) << "the tooltip stays";
    EXPECT_TRUE(hintShowsOver(PrismetOnX::HTMLColor)) << WhereThingsAre(app);
    tools.MoveMouse(0, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return tooltips() == 0; }, 5000)) << "the tooltip stays";
    EXPECT_FALSE(hintShowsOver(PrismetOnX::Shape1));
    EXPECT_FALSE(hintShowsOver({8, 144, 100, 14}));
}

// A hint goes the moment the pointer leaves its control, not after Qt's own fade-out; moving
// straight onto another hinted control still brings that one's hint up at once.
TEST_P(Hints, AHintGoesAsSoonAsThePointerLeavesItsControl) {
    PrismetOnX app(Session);
    Activate(app);
    xtest::XTools& tools = Session.Tools();
    // Qt's tooltip is a window of its own; everything but the main window is one here.
    const auto tooltips = [&] {
        std::vector<xtest::WindowId> windows =
            tools.FindWindows({.Pid = app.Proc().Pid(), .MaxDepth = 2});
        std::erase(windows, app.Window());
        return windows;
    };
    const auto restOn = [&](const xtest::Rect& r) {
        tools.MoveMouse(app.At(r.X + r.Width / 2, r.Y + r.Height / 2));
        tools.MoveMouse(app.At(r.X + r.Width / 2 + 1, r.Y + r.Height / 2));
    };
    const xtest::Rect shape1 = PrismetOnX::Shape1;

    for (const xtest::Rect& control :
         {PrismetOnX::SpeedButton1, PrismetOnX::DelphiColor, PrismetOnX::HTMLColor}) {
        restOn(control);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tooltips().empty(); }, 1500))
            << "no tooltip; " << WhereThingsAre(app);
        tools.MoveMouse(app.At(shape1.X + 20, shape1.Y + 20));
        app.WaitUntilCaughtUp();
        EXPECT_EQ(tooltips().size(), 0u)
            << "the hint of the control at " << control.X << "," << control.Y
            << " is still up once Prismet has handled the pointer leaving it";
    }

    // From one field straight onto the other: the new hint needs no rest of 500 ms. The best of
    // a few tries, so that one slow moment of a busy machine does not count.
    using Clock = std::chrono::steady_clock;
    Clock::duration fastest = Clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
        tools.MoveMouse(app.At(shape1.X + 20, shape1.Y + 20));
        app.WaitUntilCaughtUp();
        restOn(PrismetOnX::DelphiColor);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tooltips().empty(); }, 1500)) << "no tooltip";
        // Qt may move the same tooltip window over: the new hint shows where it is.
        const auto shownAt = [&]() -> std::optional<xtest::Rect> {
            try {
                const std::vector<xtest::WindowId> shown = tooltips();
                if (shown.empty())
                    return std::nullopt;
                return tools.WindowGeometry(shown.front()).Client;
            } catch (const std::runtime_error&) {
                return std::nullopt; // gone since the search
            }
        };
        const std::optional<xtest::Rect> first = shownAt();
        const xtest::Rect html = PrismetOnX::HTMLColor;
        tools.MoveMouse(app.At(html.X + html.Width / 2, html.Y + html.Height / 2));
        const auto moved = Clock::now();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const std::optional<xtest::Rect> now = shownAt();
                return now && now != first;
            },
            1500))
            << "the other field's tooltip never showed";
        fastest = std::min(fastest, Clock::now() - moved);
    }
    EXPECT_LT(fastest, std::chrono::milliseconds(500))
        << "the other field's hint waited for the pointer to rest";
}

// Prismet takes no arguments: the toolkit's own options reach nothing, and the window is the
// same as without them, on this display.
TEST_F(FormMainOnX, IgnoresEveryCommandLineArgument) {
    XPattern red(Session, XPattern::Solid(0xFF0000), {.Geometry = {0, 0, 40, 40}});
    Session.Tools().MoveMouse(20, 20);
    // The window's pixels, but for the two fields: the focused one's caret blinks.
    const auto shown = [](const PrismetOnX& app) {
        const xtest::Screenshot shot = app.Grab();
        const xtest::Rect fields{PrismetOnX::DelphiColor.X, PrismetOnX::DelphiColor.Y,
                                 PrismetOnX::DelphiColor.Width,
                                 PrismetOnX::HTMLColor.Bottom() - PrismetOnX::DelphiColor.Y};
        std::vector<std::uint32_t> pixels{static_cast<std::uint32_t>(shot.Width()),
                                          static_cast<std::uint32_t>(shot.Height())};
        for (int y = 0; y < shot.Height(); ++y)
            for (int x = 0; x < shot.Width(); ++x) {
                const bool inFields =
                    x >= fields.X && x < fields.Right() && y >= fields.Y && y < fields.Bottom();
                pixels.push_back(inFields ? 0u : shot.Pixel(x, y));
            }
        return pixels;
    };
    const auto closeAndWait = [&](PrismetOnX& app) {
        Session.Tools().RequestClose(app.Window());
        ASSERT_TRUE(app.Proc().Wait(std::chrono::seconds(10)));
    };
    std::vector<std::uint32_t> plain;
    {
        PrismetOnX app(Session);
        ASSERT_TRUE(app.WaitForLiveColor(0xFF0000));
        plain = shown(app);
        closeAndWait(app);
    }
    PrismetOnX app(Session, {.Args = {"-reverse", "-style", "windows", "-platform", "offscreen",
                                      "-display", ":99", "-geometry", "400x300+0+0",
                                      "-qwindowtitle", "other", "--unknown", "file.txt"}});
    ASSERT_TRUE(app.WaitForLiveColor(0xFF0000));
    EXPECT_EQ(Session.Tools().Property(app.Window(), "_NET_WM_NAME"), "\"Prismet\"");
    const std::vector<std::uint32_t> withArguments = shown(app);
    EXPECT_EQ(withArguments.at(0), plain.at(0)) << "the window's width changed";
    EXPECT_EQ(withArguments.at(1), plain.at(1)) << "the window's height changed";
    EXPECT_TRUE(withArguments == plain) << "the window looks different";
    closeAndWait(app);
}

// --help and --version answer as Linux users expect, and open no window: without any display
// they still print their line and exit 0.
TEST(CommandLine, HelpAndVersionPrintALineOrTwoAndExitWithoutAWindow) {
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        noDisplay.remove(name);
    for (const auto& [argument, expected] :
         {std::pair<QString, std::string>{"--help", "Usage: prismet"},
          {"--version", std::string("prismet ") + PRISMET_VERSION + "\n"}}) {
        SCOPED_TRACE(argument.toStdString());
        const xtest::ChildProcess result = xtest::ChildProcess::Run(
            {PRISMET_PROGRAM, "-reverse", argument}, noDisplay, std::chrono::seconds(10));
        EXPECT_TRUE(result.Ok()) << result.Report();
        EXPECT_EQ(result.Output().rfind(expected, 0), 0u) << result.Output();
        EXPECT_LE(std::count(result.Output().begin(), result.Output().end(), '\n'), 3)
            << result.Output();
        EXPECT_EQ(result.Errors(), "");
    }
}

// Every drawn element where the layout puts it, at Qt scale factors 1 and 2.
class Layout : public testing::TestWithParam<const char*> {};

TEST_P(Layout, MatchesTheLayoutTablePixelByPixel) {
    XSession session(XSession::WithWindowManager());
    XPattern red(session, XPattern::Solid(0xFF0000), {.Geometry = {0, 0, 40, 40}});
    PrismetOnX app(session, {.Scale = GetParam()});
    session.Tools().MoveMouse(20, 20);
    ASSERT_TRUE(app.WaitForLiveColor(0xFF0000));
    const xtest::Screenshot shot = app.Grab();
    const double scale = app.Scale();
    // The device pixel where layout pixel (x, y) starts.
    const auto px = [&](int x, int y) {
        return shot.Pixel(static_cast<int>(x * scale), static_cast<int>(y * scale));
    };
    const auto countIf = [&](const xtest::Rect& r, auto&& match) {
        int n = 0;
        for (int y = static_cast<int>(r.Y * scale); y < static_cast<int>(r.Bottom() * scale); ++y)
            for (int x = static_cast<int>(r.X * scale); x < static_cast<int>(r.Right() * scale);
                 ++x)
                n += match(shot.Pixel(x, y)) ? 1 : 0;
        return n;
    };
    const auto count = [&](const xtest::Rect& r, std::uint32_t rgb) {
        return countIf(r, [rgb](std::uint32_t pixel) { return pixel == rgb; });
    };
    // Anti-aliased text: pixels at least this dark count as ink.
    const auto dark = [](std::uint32_t pixel) {
        return (pixel >> 16 & 0xFF) < 0x60 && (pixel >> 8 & 0xFF) < 0x60 && (pixel & 0xFF) < 0x60;
    };
    const auto bluish = [](std::uint32_t pixel) {
        return (pixel & 0xFF) > 0xC0 && (pixel >> 16 & 0xFF) < 0x60 && (pixel >> 8 & 0xFF) < 0x60;
    };
    ASSERT_EQ(shot.Width(), static_cast<int>(180 * scale));
    ASSERT_EQ(shot.Height(), static_cast<int>(163 * scale));
    const std::uint32_t face = px(170, 60);

    // Swatches: a black outline on their outermost pixels, the fill inside.
    for (const auto& [r, fill] :
         {std::pair{PrismetOnX::Shape1, 0xFF0000u}, std::pair{PrismetOnX::Shape2, 0xFFFFFFu}}) {
        for (const auto& [x, y] : {std::pair{r.X, r.Y},
                                   {r.Right() - 1, r.Y},
                                   {r.X, r.Bottom() - 1},
                                   {r.Right() - 1, r.Bottom() - 1}})
            EXPECT_EQ(Hex(px(x, y)), "#000000") << x << "," << y;
        EXPECT_EQ(Hex(px(r.X + 1, r.Y + 1)), Hex(fill));
        EXPECT_EQ(Hex(px(r.Right() - 2, r.Bottom() - 2)), Hex(fill));
        EXPECT_EQ(Hex(px(r.Right(), r.Y + 5)), Hex(face)) << "nothing right of the swatch";
    }

    // The divider: a shadow line on row 72 and a highlight line on row 73, x 0 to 176.
    const std::uint32_t shadow = px(0, 72), highlight = px(0, 73);
    EXPECT_NE(shadow, face);
    EXPECT_NE(highlight, shadow);
    EXPECT_EQ(px(176, 72), shadow);
    EXPECT_EQ(px(176, 73), highlight);
    EXPECT_EQ(px(177, 72), face);
    EXPECT_EQ(px(50, 71), face);
    EXPECT_EQ(px(50, 74), face);

    // The palette button: its glyph in colour, no silver left where the face shows through.
    const xtest::Rect button = PrismetOnX::SpeedButton1;
    EXPECT_GT(count(button, 0xFFFF00), 20) << "the yellow pencil";
    EXPECT_GT(count(button, 0xFF0000), 20) << "the red pen";
    EXPECT_GT(count(button, 0x008000), 20) << "the green marker";
    EXPECT_EQ(count(button, 0xC0C0C0), 0) << "the glyph's background is transparent";

    // Texts: dark glyphs where the labels are, the link in blue and nowhere red.
    EXPECT_GT(countIf({3, 88, 33, 13}, dark), 20) << "Delphi:";
    EXPECT_GT(countIf({3, 112, 33, 13}, dark), 20) << "HTML:";
    EXPECT_GT(countIf({26, 48, 63, 13}, dark), 30) << "CTRL+INVIO";
    EXPECT_GT(countIf({100, 48, 9, 22}, dark), 15) << "the arrow";
    EXPECT_EQ(countIf({0, 48, 25, 20}, dark), 0) << "nothing left of CTRL+INVIO";
    EXPECT_GT(countIf({8, 144, 126, 14}, bluish), 40) << "the link";
    EXPECT_EQ(count({8, 144, 126, 14}, 0xFF0000), 0) << "the link is not hovered";
    // The fields' white insides.
    EXPECT_EQ(Hex(px(90, 93)), "#FFFFFF");
    EXPECT_EQ(Hex(px(90, 117)), "#FFFFFF");
    SaveScreenOnFailure(session);
}

INSTANTIATE_TEST_SUITE_P(Scales, Layout, testing::Values("1", "2"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return "Scale" + std::string(param.param);
                         });

// The pixel under the pointer, exactly, whatever Qt's scale factor: a one-pixel checkerboard
// read at points of both parities.
class Checkerboard : public testing::TestWithParam<const char*> {};

TEST_P(Checkerboard, EverySquareIsReadRight) {
    XSession session(XSession::WithWindowManager());
    XPattern checker(session, XPattern::Checker(0xFFFFFF, 0x000000),
                     {.Geometry = {0, 0, 300, 768}});
    PrismetOnX app(session, {.Scale = GetParam()});
    for (const xtest::Point point : {xtest::Point{10, 10},
                                     {11, 10},
                                     {10, 11},
                                     {11, 11},
                                     {57, 100},
                                     {58, 100},
                                     {299, 767},
                                     {298, 767},
                                     {0, 0},
                                     {1, 0}}) {
        session.Tools().MoveMouse(point);
        const std::uint32_t expected = (point.X + point.Y) % 2 == 0 ? 0xFFFFFF : 0x000000;
        EXPECT_TRUE(app.WaitForLiveColor(expected)) << point << " should read " << Hex(expected);
    }
    SaveScreenOnFailure(session);
}

INSTANTIATE_TEST_SUITE_P(Scales, Checkerboard, testing::Values("1", "1.5", "2"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "Scale" + name;
                         });

TEST(TwoMonitors, WindowIsCentredOnThePrimaryOneAwayFromTheOrigin) {
    XSession::Options options = XSession::WithWindowManager();
    options.Width = 1600;
    options.Height = 768;
    options.Monitors = {{"LEFT", {0, 0, 800, 600}, false}, {"RIGHT", {800, 0, 800, 768}, true}};
    options.OpenboxPrimaryMonitor = 2;
    XSession session(options);
    // Where the pointer is does not matter.
    session.Tools().MoveMouse(100, 100);
    PrismetOnX app(session);
    const auto frame = app.Geometry().Frame;
    EXPECT_EQ(frame.X, 800 + (800 - frame.Width) / 2);
    EXPECT_EQ(frame.Y, (768 - frame.Height) / 2);
    SaveScreenOnFailure(session);
}

} // namespace
} // namespace prismet::test
