// The palette button's colour chooser on a real X server with a window manager, driven through
// XTEST as a user would: the chooser is Qt's own dialog, so it is found and worked by what it
// shows (its window, its mnemonics, its pixels), never by its internals.
#include "PrismetOnX.h"
#include "TextFile.h"
#include "XPattern.h"
#include "XSession.h"

#include <QTest>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::Point;
using xtest::Rect;
using xtest::WindowId;
using xtest::XPattern;
using xtest::XSession;
using xtest::XTools;

// The session's environment with no locale, in which Qt's dialogs speak English.
QProcessEnvironment English(const XSession& session) {
    QProcessEnvironment env = session.Env();
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        env.remove(name);
    return env;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool HasAtom(const XSession& session, WindowId window, const char* property, const char* atom) {
    const auto atoms = session.Connection().Property32(window, property);
    return atoms &&
           std::find(atoms->begin(), atoms->end(), session.Connection().Atom(atom)) != atoms->end();
}

bool KeptAbove(const XSession& session, WindowId window) {
    return HasAtom(session, window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
}

// True once `condition` holds, false if it still does not after a generous while.
template <typename Condition> bool Eventually(Condition&& condition) {
    return QTest::qWaitFor(condition, 5000);
}

// Moves the main window's frame to root position (x, y), as dragging its title bar would, and
// waits until the window manager has done it.
void MoveWindow(XSession& session, const PrismetOnX& app, int x, int y) {
    const auto before = app.Geometry();
    // The request places the client; the frame goes around it.
    session.Tools().Run({"xdotool", "windowmove", std::to_string(app.Window()),
                         std::to_string(x + before.Extents.Left),
                         std::to_string(y + before.Extents.Top)});
    const bool moved = QTest::qWaitFor(
        [&] {
            const Rect frame = app.Geometry().Frame;
            return frame.X == x && frame.Y == y;
        },
        5000);
    if (!moved)
        throw std::runtime_error("the window did not move");
}

// Puts `rgb` under the pointer and captures it with Ctrl+Enter.
void Capture(XSession& session, PrismetOnX& app, std::uint32_t rgb) {
    const XPattern square(session, XPattern::Solid(rgb), {.Geometry = {0, 0, 40, 40}});
    session.Tools().MoveMouse(20, 20);
    ASSERT_TRUE(app.WaitForLiveColor(rgb)) << Hex(rgb);
    app.PressInWindow("ctrl+Return");
    ASSERT_TRUE(Eventually([&] { return app.PixelAt(160, 105) == rgb; })) << Hex(rgb);
}

// Whether the live swatch shows `rgb` once the pointer is on a square of it.
bool LiveSwatchFollows(XSession& session, const PrismetOnX& app, std::uint32_t rgb) {
    const XPattern square(session, XPattern::Solid(rgb), {.Geometry = {0, 100, 40, 40}});
    session.Tools().MoveMouse(20, 120);
    return app.WaitForLiveColor(rgb);
}

// The chooser as a user meets it: opened from the palette button, typed into through the
// mnemonics of its HTML line and its "Add to Custom Colors" button.
class Chooser {
public:
    Chooser(XSession& session, PrismetOnX& app) : Session_(session), App_(app) {}

    // The choosers shown now: dialog windows of Prismet's standing over its main window.
    std::vector<WindowId> Shown() const {
        std::vector<WindowId> shown;
        const xtest::XConnection& x = Session_.Connection();
        // By pid alone (xdotool ignores a pid combined with anything else), then filtered.
        for (const WindowId window : Session_.Tools().FindWindows({.Pid = App_.Proc().Pid()})) {
            if (window == App_.Window())
                continue;
            try {
                const auto owner = x.Property32(window, "WM_TRANSIENT_FOR");
                if (owner && owner->size() == 1 && owner->front() == App_.Window() &&
                    HasAtom(Session_, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG"))
                    shown.push_back(window);
            } catch (const std::runtime_error&) {
                // It went away between the search and the look.
            }
        }
        return shown;
    }

    // Clicks the palette button; returns once the chooser is shown and has the keyboard focus,
    // so that keys typed next reach it.
    void Open() {
        XTools& tools = Session_.Tools();
        const Rect button = PrismetOnX::SpeedButton1;
        tools.MoveMouse(App_.At(button.X + button.Width / 2, button.Y + button.Height / 2));
        tools.Click(1);
        const bool shown = QTest::qWaitFor(
            [&] {
                const auto windows = Shown();
                Window_ = windows.empty() ? 0 : windows.front();
                return Window_ != 0;
            },
            10000);
        if (!shown)
            throw std::runtime_error("the colour chooser did not open");
        if (!QTest::qWaitFor([&] { return tools.FocusedWindow() == Window_; }, 10000))
            throw std::runtime_error("the chooser did not take the keyboard focus");
    }

    WindowId Window() const { return Window_; }
    XTools::Geometry Geometry() const { return Session_.Tools().WindowGeometry(Window_); }
    xtest::Screenshot Grab() const {
        return xtest::Screenshot::Grab(Session_.Connection(), Geometry().Client);
    }

    void WaitUntilClosed() const {
        if (!QTest::qWaitFor([&] { return Shown().empty(); }, 10000))
            throw std::runtime_error("the chooser did not close");
    }

    // The HTML line's text as copied from it. Its mnemonic focuses the line; selecting all
    // again covers the line having had the focus already.
    std::string Html() {
        XTools& tools = Session_.Tools();
        tools.SetClipboard("");
        tools.Key("alt+h");
        tools.Key("ctrl+a");
        tools.Key("ctrl+c");
        std::string text;
        if (!QTest::qWaitFor(
                [&] {
                    text = tools.Clipboard().value_or("");
                    return !text.empty();
                },
                5000))
            throw std::runtime_error("no copy of the HTML line reached the clipboard");
        return text;
    }

    // Types `html` over the HTML line, which makes it the chooser's current colour.
    void SetHtml(const std::string& html) {
        XTools& tools = Session_.Tools();
        tools.Key("alt+h");
        tools.Key("ctrl+a");
        tools.Type(html);
        const std::string shown = Html();
        if (Lower(shown) != Lower(html))
            throw std::runtime_error("the HTML line shows " + shown + " after typing " + html);
    }

    // Presses "Add to Custom Colors". The button clicks a moment after its mnemonic, so wait
    // for `cell` to show `rgb` before anything else can change the current colour.
    void AddCustom(Point cell, std::uint32_t rgb) {
        Session_.Tools().Key("alt+a");
        if (!QTest::qWaitFor([&] { return Grab().Pixel(cell.X, cell.Y) == rgb; }, 5000))
            throw std::runtime_error("the custom cell does not show " + Hex(rgb));
    }

private:
    XSession& Session_;
    PrismetOnX& App_;
    WindowId Window_ = 0;
};

// What each field shows and the captured swatch holds.
struct Notations {
    std::string Delphi;
    std::string Html;
};

void ExpectCaptured(PrismetOnX& app, const Notations& expected) {
    EXPECT_EQ(app.FieldText("DelphiColor"), expected.Delphi);
    EXPECT_EQ(app.FieldText("HTMLColor"), expected.Html);
    if (!expected.Html.empty())
        EXPECT_EQ(Hex(app.PixelAt(160, 105)), expected.Html) << "captured swatch";
    else
        EXPECT_EQ(Hex(app.PixelAt(160, 105)), "#FFFFFF") << "captured swatch";
}

// ---- Opening and closing ---------------------------------------------------------------------

class PaletteChooser : public testing::Test {
protected:
    void TearDown() override { SaveScreenOnFailure(Session); }

    XSession Session{XSession::WithWindowManager()};
};

TEST_F(PaletteChooser, IsQtsModalColorDialogOverTheMainWindow) {
    PrismetOnX app(Session, {.Env = English(Session)});
    Chooser chooser(Session, app);
    chooser.Open();
    XTools& tools = Session.Tools();
    EXPECT_EQ(tools.Property(chooser.Window(), "_NET_WM_NAME"), "\"Select Color\"");
    EXPECT_TRUE(HasAtom(Session, chooser.Window(), "_NET_WM_STATE", "_NET_WM_STATE_MODAL"));
    EXPECT_EQ(chooser.Shown().size(), 1u);

    // The main window is not kept above while the chooser is up, and takes no clicks: its
    // palette button does not open a second chooser.
    EXPECT_TRUE(Eventually([&] { return !KeptAbove(Session, app.Window()); }));
    MoveWindow(Session, app, 0, 0);
    const Rect button = PrismetOnX::SpeedButton1;
    tools.MoveMouse(app.At(button.X + button.Width / 2, button.Y + button.Height / 2));
    tools.Click(1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(chooser.Shown().size(), 1u);
    EXPECT_TRUE(app.Proc().Running());
}

TEST_F(PaletteChooser, OkWithoutAChoiceCapturesTheColorItWasPresetWith) {
    struct Case {
        // Captured from the screen before opening; nullopt: nothing captured yet.
        std::optional<std::uint32_t> Captured;
        const char* Preset;
        Notations After;
    };
    // Colours whose bytes differ, so that a swapped red and blue shows.
    const std::vector<Case> cases{
        {std::nullopt, "#ffffff", {"clWhite", "#FFFFFF"}},
        {0x010203, "#010203", {"$00030201", "#010203"}},
        {0xFF8000, "#ff8000", {"$000080FF", "#FF8000"}},
        {0x123456, "#123456", {"$00563412", "#123456"}},
    };
    // A fresh run each, so that every capture comes before the first opening.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Preset);
        PrismetOnX app(Session, {.Env = English(Session)});
        if (c.Captured) {
            ASSERT_NO_FATAL_FAILURE(Capture(Session, app, *c.Captured));
        }
        Chooser chooser(Session, app);
        chooser.Open();
        EXPECT_EQ(Lower(chooser.Html()), c.Preset);
        Session.Tools().Key("Return");
        chooser.WaitUntilClosed();
        ExpectCaptured(app, c.After);
    }
}

// Every way of closing the chooser: only its OK takes the colour chosen in it.
struct Closing {
    const char* Name;
    // Closes an open chooser whose HTML line has the focus.
    void (*Close)(XSession& session, Chooser& chooser);
    bool Accepts;
};

void PressKey(XSession& session, const char* chord) {
    session.Tools().Key(chord);
}

const Closing Closings[] = {
    {"Return", [](XSession& s, Chooser&) { PressKey(s, "Return"); }, true},
    {"KeypadEnter", [](XSession& s, Chooser&) { PressKey(s, "KP_Enter"); }, true},
    // From the HTML line the tab order goes to OK, then to Cancel.
    {"OkButton",
     [](XSession& s, Chooser&) {
         PressKey(s, "Tab");
         PressKey(s, "space");
     },
     true},
    {"Escape", [](XSession& s, Chooser&) { PressKey(s, "Escape"); }, false},
    {"CancelButton",
     [](XSession& s, Chooser&) {
         PressKey(s, "Tab");
         PressKey(s, "Tab");
         PressKey(s, "space");
     },
     false},
    {"TitleBarClose",
     [](XSession& s, Chooser& chooser) { s.Tools().RequestClose(chooser.Window()); }, false},
};

void PrintTo(const Closing& closing, std::ostream* out) {
    *out << closing.Name;
}

class ClosingTheChooser : public testing::TestWithParam<Closing> {
protected:
    void TearDown() override { SaveScreenOnFailure(Session); }

    XSession Session{XSession::WithWindowManager()};
};

TEST_P(ClosingTheChooser, TakesTheChoiceOnlyOnOkAndGivesTheMainWindowBackItsPlace) {
    PrismetOnX app(Session, {.Env = English(Session)});
    ASSERT_NO_FATAL_FAILURE(Capture(Session, app, 0x123456));
    ASSERT_TRUE(KeptAbove(Session, app.Window()));

    Chooser chooser(Session, app);
    chooser.Open();
    EXPECT_TRUE(Eventually([&] { return !KeptAbove(Session, app.Window()); }))
        << "the main window stays in the keep-above band under its chooser";
    chooser.SetHtml("#ff8000");
    GetParam().Close(Session, chooser);
    chooser.WaitUntilClosed();

    EXPECT_TRUE(Eventually([&] { return KeptAbove(Session, app.Window()); }))
        << "the main window is no longer kept above";
    EXPECT_TRUE(Eventually([&] { return Session.Tools().FocusedWindow() == app.Window(); }))
        << "the main window did not get the focus back";
    EXPECT_TRUE(Eventually([&] {
        const xtest::XConnection& x = Session.Connection();
        const auto active = x.Property32(x.Root(), "_NET_ACTIVE_WINDOW");
        return active && active->size() == 1 && active->front() == app.Window();
    })) << "the main window is not the active window again";
    if (GetParam().Accepts)
        ExpectCaptured(app, {"$000080FF", "#FF8000"});
    else
        ExpectCaptured(app, {"$00563412", "#123456"});
    EXPECT_TRUE(LiveSwatchFollows(Session, app, 0x00FF80)) << "the live swatch stopped";
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingTheChooser, testing::ValuesIn(Closings),
                         [](const testing::TestParamInfo<Closing>& param) {
                             return std::string(param.param.Name);
                         });

TEST_F(PaletteChooser, OkCapturesTheColorChosenInBothNotations) {
    const std::vector<std::pair<const char*, Notations>> choices{
        {"#ff8000", {"$000080FF", "#FF8000"}}, {"#c0dcc0", {"clMoneyGreen", "#C0DCC0"}},
        {"#000000", {"clBlack", "#000000"}},   {"#0000ff", {"clBlue", "#0000FF"}},
        {"#010203", {"$00030201", "#010203"}}, {"#ffffff", {"clWhite", "#FFFFFF"}},
    };
    PrismetOnX app(Session, {.Env = English(Session)});
    Chooser chooser(Session, app);
    for (const auto& [typed, expected] : choices) {
        SCOPED_TRACE(typed);
        chooser.Open();
        chooser.SetHtml(typed);
        Session.Tools().Key("Return");
        chooser.WaitUntilClosed();
        ExpectCaptured(app, expected);
    }
}

// ---- While it is open ------------------------------------------------------------------------

TEST(PaletteChooserOpen, LiveSwatchKeepsFollowingThePointerAndCtrlEnterCapturesNothing) {
    // A screen wide enough for the chooser and the main window side by side.
    XSession::Options options = XSession::WithWindowManager();
    options.Width = 1600;
    options.Height = 1000;
    XSession session(options);
    const std::vector<std::uint32_t> colors{0xFF0000, 0x123456, 0x00FF80};
    std::vector<XPattern::ColorRect> rects;
    for (std::size_t i = 0; i < colors.size(); ++i)
        rects.push_back({{0, static_cast<int>(40 * i), 40, 40}, colors[i]});
    const XPattern column(session, XPattern::Rects(0x808080, rects),
                          {.Geometry = {1500, 0, 40, 120}});
    PrismetOnX app(session, {.Env = English(session)});
    ASSERT_NO_FATAL_FAILURE(Capture(session, app, 0x123456));
    MoveWindow(session, app, 20, 20);
    Chooser chooser(session, app);
    chooser.Open();
    // What an OK would take, unlike anything captured or under the pointer.
    chooser.SetHtml("#ff8000");
    ASSERT_FALSE(chooser.Geometry().Frame.Overlaps(app.Geometry().Frame))
        << "the chooser covers the main window";

    for (std::size_t i = 0; i < colors.size(); ++i) {
        SCOPED_TRACE(Hex(colors[i]));
        session.Tools().MoveMouse(1520, static_cast<int>(40 * i) + 20);
        EXPECT_TRUE(app.WaitForLiveColor(colors[i]));
    }
    // Ctrl+Enter, on either Enter key, goes to the chooser, which has the focus: it neither
    // captures from the screen nor closes the chooser as its OK would.
    for (const char* chord : {"ctrl+Return", "ctrl+KP_Enter"}) {
        SCOPED_TRACE(chord);
        session.Tools().Key(chord);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(chooser.Shown().size(), 1u) << "the chooser closed";
        EXPECT_EQ(Hex(app.PixelAt(160, 105)), "#123456") << "captured swatch";
        if (chooser.Shown().empty()) {
            chooser.Open();
            chooser.SetHtml("#ff8000");
        }
    }
    session.Tools().Key("Escape");
    chooser.WaitUntilClosed();
    ExpectCaptured(app, {"$00563412", "#123456"});
    session.Tools().MoveMouse(1520, 20);
    EXPECT_TRUE(app.WaitForLiveColor(colors[0])) << "the live swatch stopped after closing";
    SaveScreenOnFailure(session);
}

// ---- Where it opens --------------------------------------------------------------------------

struct Placement {
    const char* Name;
    std::vector<XTools::Monitor> Monitors;
    // Where the main window's frame is moved first; nullopt leaves it where it opened.
    std::optional<Point> MoveTo;
    // The monitor the chooser belongs on.
    Rect Expected;
};

const XTools::Monitor Left{"LEFT", {0, 0, 800, 600}, false};
const XTools::Monitor Right{"RIGHT", {800, 0, 800, 768}, true};

const Placement Placements[] = {
    {"OneMonitor", {}, std::nullopt, {0, 0, 1024, 768}},
    {"OneMonitorWindowMoved", {}, Point{700, 500}, {0, 0, 1024, 768}},
    {"OnThePrimaryItOpenedOn", {Left, Right}, std::nullopt, Right.Geometry},
    {"MovedOntoTheOther", {Left, Right}, Point{100, 100}, Left.Geometry},
    // Its top-left corner and its centre are on LEFT, its larger part on RIGHT.
    {"MostlyOnTheOtherThoughCentredOnLeft", {Left, Right}, Point{700, 500}, Right.Geometry},
};

void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.Name;
}

class PlacingTheChooser : public testing::TestWithParam<Placement> {};

TEST_P(PlacingTheChooser, CentresItsFrameAcrossTheMonitorShowingMostOfTheMainWindow) {
    const Placement& placement = GetParam();
    XSession::Options options = XSession::WithWindowManager();
    if (!placement.Monitors.empty()) {
        options.Width = 1600;
        options.Height = 768;
        options.Monitors = placement.Monitors;
        options.OpenboxPrimaryMonitor = 2;
    }
    XSession session(options);
    PrismetOnX app(session, {.Env = English(session)});
    if (placement.MoveTo)
        MoveWindow(session, app, placement.MoveTo->X, placement.MoveTo->Y);
    // Which monitor shows how much of the window, for a failure's message.
    const Rect window = app.Geometry().Frame;
    std::ostringstream shares;
    shares << "main window " << window;
    for (const XTools::Monitor& monitor : placement.Monitors) {
        const int w = std::min(window.Right(), monitor.Geometry.Right()) -
                      std::max(window.X, monitor.Geometry.X);
        const int h = std::min(window.Bottom(), monitor.Geometry.Bottom()) -
                      std::max(window.Y, monitor.Geometry.Y);
        shares << ", " << std::max(w, 0) << "x" << std::max(h, 0) << " of it on " << monitor.Name;
    }
    SCOPED_TRACE(shares.str());

    Chooser chooser(session, app);
    chooser.Open();
    const Rect frame = chooser.Geometry().Frame;
    const Rect& m = placement.Expected;
    EXPECT_EQ(frame.X, m.X + (m.Width - frame.Width) / 2) << frame;
    EXPECT_EQ(frame.Y, m.Y + (m.Height - frame.Height) / 3) << frame;
    EXPECT_NE(frame, chooser.Geometry().Client) << "the window manager framed it";
    session.Tools().Key("Escape");
    chooser.WaitUntilClosed();
    SaveScreenOnFailure(session);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlacingTheChooser, testing::ValuesIn(Placements),
                         [](const testing::TestParamInfo<Placement>& param) {
                             return std::string(param.param.Name);
                         });

// ---- Custom colours --------------------------------------------------------------------------

// The centres of the sixteen custom-colour cells of a chooser showing them all empty, in slot
// order; nullopt unless exactly that is seen. Qt draws an empty cell as a solid white square,
// like the white basic colour, and the custom cells are the two rows of eight below those,
// numbered down each column.
std::optional<std::vector<Point>> EmptyCustomCells(const xtest::Screenshot& shot) {
    const int width = shot.Width(), height = shot.Height();
    std::vector<char> seen(static_cast<std::size_t>(width * height), 0);
    const auto index = [width](int x, int y) {
        return static_cast<std::size_t>(y * width + x);
    };
    std::vector<Rect> squares;
    for (int y0 = 0; y0 < height; ++y0) {
        for (int x0 = 0; x0 < width; ++x0) {
            if (seen[index(x0, y0)] || shot.Pixel(x0, y0) != 0xFFFFFF)
                continue;
            // The white area around (x0, y0), four-connected.
            int left = x0, right = x0, top = y0, bottom = y0, count = 0;
            std::vector<Point> stack{{x0, y0}};
            seen[index(x0, y0)] = 1;
            while (!stack.empty()) {
                const Point p = stack.back();
                stack.pop_back();
                ++count;
                left = std::min(left, p.X);
                right = std::max(right, p.X);
                top = std::min(top, p.Y);
                bottom = std::max(bottom, p.Y);
                for (const Point n : {Point{p.X + 1, p.Y}, Point{p.X - 1, p.Y}, Point{p.X, p.Y + 1},
                                      Point{p.X, p.Y - 1}}) {
                    if (n.X >= 0 && n.X < width && n.Y >= 0 && n.Y < height &&
                        !seen[index(n.X, n.Y)] && shot.Pixel(n.X, n.Y) == 0xFFFFFF) {
                        seen[index(n.X, n.Y)] = 1;
                        stack.push_back(n);
                    }
                }
            }
            const Rect box{left, top, right - left + 1, bottom - top + 1};
            const bool solid = count == box.Width * box.Height;
            if (solid && box.Width >= 8 && box.Width <= 40 && box.Height >= 8 && box.Height <= 40)
                squares.push_back(box);
        }
    }
    if (squares.size() < 16)
        return std::nullopt;
    // Found row by row; the custom cells come last.
    const std::vector<Rect> cells(squares.end() - 16, squares.end());
    std::vector<Point> centres;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Rect& cell = cells[i];
        const Rect& rowStart = cells[i < 8 ? 0 : 8];
        if (cell.Y != rowStart.Y || cell.Width != cells[0].Width ||
            cell.Height != cells[0].Height || (i % 8 != 0 && cell.X <= cells[i - 1].X))
            return std::nullopt;
        centres.push_back({cell.X + cell.Width / 2, cell.Y + cell.Height / 2});
    }
    if (cells[8].Y <= cells[0].Y)
        return std::nullopt;
    std::vector<Point> bySlot;
    for (std::size_t slot = 0; slot < 16; ++slot)
        bySlot.push_back(centres[slot % 2 * 8 + slot / 2]);
    return bySlot;
}

std::vector<std::string> CellColors(const Chooser& chooser, const std::vector<Point>& cells) {
    const xtest::Screenshot shot = chooser.Grab();
    std::vector<std::string> colors;
    for (const Point cell : cells)
        colors.push_back(Hex(shot.Pixel(cell.X, cell.Y)));
    return colors;
}

// Slot colours as expected: the given ones first, white for the rest.
std::vector<std::string> Slots(std::vector<std::string> leading) {
    leading.resize(16, "#FFFFFF");
    return leading;
}

TEST_F(PaletteChooser, CustomColorsLastFromOneOkToTheNextOpeningOfTheSameRun) {
    const std::uint32_t a = 0x123456, b = 0x00FF80, c = 0x654321, cancelled = 0xFF00FF,
                        closed = 0x808000;
    std::vector<Point> cells;
    {
        PrismetOnX app(Session, {.Env = English(Session)});
        Chooser chooser(Session, app);
        chooser.Open();
        const auto found = EmptyCustomCells(chooser.Grab());
        ASSERT_TRUE(found.has_value()) << "the sixteen custom cells are not all empty";
        cells = *found;
        const Rect size = chooser.Geometry().Client;

        // Each addition takes the next slot.
        chooser.SetHtml(Hex(a));
        chooser.AddCustom(cells[0], a);
        chooser.SetHtml(Hex(b));
        chooser.AddCustom(cells[1], b);
        chooser.SetHtml(Hex(c));
        PressKey(Session, "Return");
        chooser.WaitUntilClosed();
        ExpectCaptured(app, {"$00214365", "#654321"});

        chooser.Open();
        ASSERT_EQ(chooser.Geometry().Client.Width, size.Width);
        ASSERT_EQ(chooser.Geometry().Client.Height, size.Height);
        EXPECT_EQ(CellColors(chooser, cells), Slots({Hex(a), Hex(b)})) << "after OK";

        // Defined, then cancelled: it shows while the chooser is up, and is gone at the next
        // opening. Likewise for a chooser closed from its title bar.
        for (const auto& [rgb, close] :
             {std::pair{cancelled, "Escape"}, std::pair{closed, "close request"}}) {
            SCOPED_TRACE(close);
            const std::string added = Hex(rgb);
            chooser.SetHtml(added);
            Session.Tools().Key("alt+a");
            EXPECT_TRUE(Eventually([&] {
                const auto shown = CellColors(chooser, cells);
                return std::find(shown.begin(), shown.end(), added) != shown.end();
            })) << "the added colour never showed";
            if (std::string(close) == "Escape")
                PressKey(Session, "Escape");
            else
                Session.Tools().RequestClose(chooser.Window());
            chooser.WaitUntilClosed();
            chooser.Open();
            EXPECT_EQ(CellColors(chooser, cells), Slots({Hex(a), Hex(b)}));
            EXPECT_EQ(Lower(chooser.Html()), "#654321") << "the captured colour changed";
        }
        PressKey(Session, "Escape");
        chooser.WaitUntilClosed();

        Session.Tools().RequestClose(app.Window());
        ASSERT_TRUE(app.Proc().Wait(10s)) << "still running after the close request";
        EXPECT_TRUE(app.Proc().ExitedWith(0)) << app.Proc().Describe();
    }
    // A new run on the same desktop, with the same settings directories, starts empty again.
    PrismetOnX again(Session, {.Env = English(Session)});
    Chooser chooser(Session, again);
    chooser.Open();
    EXPECT_EQ(CellColors(chooser, cells), Slots({}));
}

// Qt keeps its dialogs' custom colours in the desktop-wide QtProject.conf that every Qt program
// of the user shares, and rewrites all sixteen whenever one of its colour dialogs closes.
// Prismet's slots last only as long as the program, and Prismet keeps no settings: over a
// whole run it neither reads that file nor creates or changes it.

// Opens the chooser twice, once cancelled after `meanwhile` has run and once confirmed with a
// custom colour added, then closes Prismet. The first opening must show no custom colour.
void UseTheChooserForAWholeRun(XSession& session, const std::function<void()>& meanwhile) {
    PrismetOnX app(session, {.Env = English(session)});
    Chooser chooser(session, app);
    chooser.Open();
    const auto cells = EmptyCustomCells(chooser.Grab());
    ASSERT_TRUE(cells.has_value()) << "the desktop's Qt custom colours show in the chooser";
    chooser.SetHtml("#123456");
    chooser.AddCustom(cells->at(0), 0x123456);
    meanwhile();
    PressKey(session, "Escape");
    chooser.WaitUntilClosed();
    chooser.Open();
    chooser.SetHtml("#654321");
    chooser.AddCustom(cells->at(0), 0x654321);
    PressKey(session, "Return");
    chooser.WaitUntilClosed();
    ExpectCaptured(app, {"$00214365", "#654321"});

    session.Tools().RequestClose(app.Window());
    ASSERT_TRUE(app.Proc().Wait(10s)) << "still running after the close request";
    EXPECT_TRUE(app.Proc().ExitedWith(0)) << app.Proc().Describe();
}

// Every file below `dir`, for comparing before and after.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(dir))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(PaletteChooser, CreatesNoSettingsFile) {
    const auto before = FilesBelow(Session.ConfigHome());
    UseTheChooserForAWholeRun(Session, [] {});
    EXPECT_EQ(FilesBelow(Session.ConfigHome()), before);
    EXPECT_FALSE(std::filesystem::exists(Session.ConfigHome() / "QtProject.conf"));
}

TEST_F(PaletteChooser, LeavesTheDesktopsSharedQtSettingsAsAnotherProgramLastWroteThem) {
    using std::filesystem::file_time_type;
    const auto settings = Session.ConfigHome() / "QtProject.conf";
    std::filesystem::create_directories(Session.ConfigHome());
    // Another Qt program's custom colours (0xAARRGGBB, as Qt stores them), written with
    // modification times of the past so that any rewrite shows.
    const std::string seeded = "[Qt]\n"
                               "customColors\\0=4294901760\n"
                               "customColors\\1=4278255360\n";
    std::ofstream(settings) << seeded;
    std::filesystem::last_write_time(settings, file_time_type::clock::now() - 2h);
    // While Prismet's chooser is open, that program saves a colour of its own.
    const std::string rewritten = "[Qt]\n"
                                  "customColors\\0=4278190335\n"
                                  "customColors\\1=4278255360\n";
    const auto files = FilesBelow(Session.ConfigHome());
    file_time_type rewrittenAt;
    UseTheChooserForAWholeRun(Session, [&] {
        std::ofstream(settings, std::ios::trunc) << rewritten;
        rewrittenAt = file_time_type::clock::now() - 1h;
        std::filesystem::last_write_time(settings, rewrittenAt);
    });
    EXPECT_EQ(xtest::ReadTextFile(settings).value_or("(gone)"), rewritten);
    EXPECT_TRUE(std::filesystem::last_write_time(settings) == rewrittenAt)
        << "the file was written again";
    EXPECT_EQ(FilesBelow(Session.ConfigHome()), files);
}

} // namespace
} // namespace prismet::test
