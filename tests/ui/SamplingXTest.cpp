// How Prismet follows the screen on a real X server: it reads when the pointer moved, in any way,
// or when the screen under the pointer changed, by any kind of drawing, and at no other time.
// Its reads are watched from outside: its requests recorded with RECORD, or its wake-ups counted.
#include "PrismetOnX.h"
#include "RecordObserver.h"
#include "RefusingDisplay.h"
#include "Screenshot.h"
#include "XClient.h"
#include "XInput.h"
#include "XPattern.h"
#include "XSession.h"

#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::ChildProcess;
using xtest::Point;
using xtest::RecordObserver;
using xtest::RefusingDisplay;
using xtest::XClient;
using xtest::XPattern;
using xtest::XSession;

constexpr std::uint32_t Grey = 0x808080;
constexpr std::uint32_t Red = 0xFF0000;
constexpr std::uint32_t Green = 0x00FF00;
constexpr std::uint32_t Blue = 0x0000FF;

// Two squares at the screen's top-left, far from the centred window.
constexpr Point OnRed{50, 50};
constexpr Point OnGreen{150, 50};
// A point of the bare root, right of the squares' window.
constexpr Point OnRoot{700, 100};

// How long the tests watch for reads that should not come.
constexpr auto Quiet = 1s;

XPattern Squares(const XSession& session) {
    return XPattern(session,
                    XPattern::Rects(Grey, {{{0, 0, 100, 100}, Red}, {{100, 0, 100, 100}, Green}}),
                    {.Geometry = {0, 0, 300, 300}});
}

QString LogFile(const XSession& session, const std::string& name) {
    return QString::fromStdString((session.Dir() / name).string());
}

// Prismet over two coloured squares, its reads of the screen and its live fills recorded.
class Sampling : public testing::Test {
protected:
    void TearDown() override { SaveScreenOnFailure(Session); }

    // Prismet's pointer queries and pixel reads since the last call.
    std::size_t TakeReads() {
        const std::size_t reads =
            Recorded.Count(RecordObserver::QueryPointer) + Recorded.Count(RecordObserver::GetImage);
        Recorded.Clear();
        return reads;
    }

    XSession Session{XSession::WithWindowManager()};
    XPattern Base = Squares(Session);
    PrismetOnX App{Session};
    RecordObserver Recorded{Session.Display(),
                            App.Proc().Pid(),
                            {RecordObserver::ChangeWindowAttributes, RecordObserver::QueryPointer,
                             RecordObserver::GetImage}};
};

// ---- Every kind of motion ---------------------------------------------------------------------

struct Motion {
    const char* Name;
    // Held while the pointer moves, such as another client's grab.
    std::function<std::optional<ChildProcess>(XSession&)> During;
    std::function<void(XSession&, Point)> MoveTo;
};

void WarpTo(XSession& session, Point to) {
    session.Tools().MoveMouse(to);
}

// XTEST motion: a device's own motion, not a warp.
void XTestMoveTo(XSession& session, Point to) {
    xtest::XInput input(session.Display());
    input.Move(to);
    input.Sync();
}

void XIWarpTo(XSession& session, Point to) {
    XClient::XIWarp(session, to);
}

std::optional<ChildProcess> Nothing(XSession&) {
    return std::nullopt;
}

std::optional<ChildProcess> PointerGrab(XSession& session) {
    return XClient::Grab(session, XClient::Device::Pointer);
}

std::optional<ChildProcess> KeyboardGrab(XSession& session) {
    return XClient::Grab(session, XClient::Device::Keyboard);
}

// During another client's pointer grab the core motion of a warp goes to that client alone.
const Motion Motions[] = {
    {"CoreWarp", Nothing, WarpTo},
    {"CoreWarpDuringAPointerGrab", PointerGrab, WarpTo},
    {"XIWarp", Nothing, XIWarpTo},
    {"XIWarpDuringAPointerGrab", PointerGrab, XIWarpTo},
    {"XTest", Nothing, XTestMoveTo},
    {"XTestDuringAPointerGrab", PointerGrab, XTestMoveTo},
    {"XTestDuringAKeyboardGrab", KeyboardGrab, XTestMoveTo},
};

class EveryMotion : public Sampling, public testing::WithParamInterface<Motion> {};

TEST_P(EveryMotion, TakesTheSwatchToTheNewPixel) {
    const Motion& motion = GetParam();
    WarpTo(Session, OnRed);
    ASSERT_TRUE(App.WaitForLiveColor(Red));
    const auto held = motion.During(Session);
    for (const auto& [to, color] : {std::pair{OnGreen, Green}, {OnRed, Red}, {OnGreen, Green}}) {
        motion.MoveTo(Session, to);
        EXPECT_TRUE(App.WaitForLiveColor(color)) << "moved to " << to;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryMotion, testing::ValuesIn(Motions),
                         [](const testing::TestParamInfo<Motion>& param) {
                             return std::string(param.param.Name);
                         });

// ---- Every kind of change under a still pointer ---------------------------------------------

// What a change needs kept alive: other clients' windows.
struct Scene {
    XSession& Session;
    XPattern& Base;
    std::vector<XPattern> Windows{};
};

struct Change {
    const char* Name;
    Point Pointer;
    // Before: what the pointer rests on.
    std::function<void(Scene&)> Prepare;
    std::uint32_t Before;
    std::function<void(Scene&)> Make;
    std::uint32_t After;
};

void NoPreparation(Scene&) {
}

void AddBlueSquare(Scene& scene, xtest::Rect where) {
    scene.Windows.emplace_back(scene.Session, XPattern::Solid(Blue),
                               XPattern::Options{.Geometry = where});
}

void WindowTool(Scene& scene, const std::string& verb, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"xdotool", verb, std::to_string(scene.Windows.back().Window())};
    argv.insert(argv.end(), more.begin(), more.end());
    scene.Session.Tools().Run(argv);
}

Change PaintedBy(const char* name, XClient::Method method) {
    return {name,
            OnRed,
            NoPreparation,
            Red,
            [method](Scene& s) { XClient::Paint(s.Session, method, s.Base.Window(), Blue); },
            Blue};
}

const Change Changes[] = {
    {"WindowMapped", OnRed, NoPreparation, Red,
     [](Scene& s) {
         AddBlueSquare(s, {25, 25, 50, 50});
     },
     Blue},
    {"WindowUnmapped", OnRed,
     [](Scene& s) {
         AddBlueSquare(s, {25, 25, 50, 50});
     },
     Blue, [](Scene& s) { WindowTool(s, "windowunmap"); }, Red},
    {"WindowMoved", OnRed,
     [](Scene& s) {
         AddBlueSquare(s, {400, 600, 50, 50});
     },
     Red,
     [](Scene& s) {
         WindowTool(s, "windowmove", {"25", "25"});
     },
     Blue},
    PaintedBy("CoreFill", XClient::Method::Core),
    PaintedBy("PutImage", XClient::Method::PutImage),
    PaintedBy("MitShm", XClient::Method::Shm),
    PaintedBy("Render", XClient::Method::Render),
    {"RootBackground", OnRoot, NoPreparation, 0x000000,
     [](Scene& s) {
         s.Session.Tools().Run({"xsetroot", "-solid", "#0000FF"});
     },
     Blue},
};

class EveryChange : public Sampling, public testing::WithParamInterface<Change> {};

TEST_P(EveryChange, UnderAStillPointerShowsInTheSwatch) {
    const Change& change = GetParam();
    Scene scene{Session, Base};
    change.Prepare(scene);
    WarpTo(Session, change.Pointer);
    ASSERT_TRUE(App.WaitForLiveColor(change.Before));
    change.Make(scene);
    EXPECT_TRUE(App.WaitForLiveColor(change.After));
    EXPECT_EQ(Session.Tools().MousePosition(), change.Pointer) << "the pointer stayed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryChange, testing::ValuesIn(Changes),
                         [](const testing::TestParamInfo<Change>& param) {
                             return std::string(param.param.Name);
                         });

// A GL client's frames: glxgears, drawn by Mesa's software renderer, under a still pointer.
TEST_F(Sampling, AGlClientsFramesUnderAStillPointerShowInTheSwatch) {
    if (QStandardPaths::findExecutable("glxgears").isEmpty())
        GTEST_SKIP() << "no glxgears (mesa-utils) on PATH";
    ChildProcess gears = Session.Launch({"glxgears", "-geometry", "200x200+0+300"},
                                        LogFile(Session, "glxgears.log"));
    // A pixel the turning gears change: one that differs between two grabs.
    const xtest::Rect area{0, 300, 200, 200};
    std::optional<Point> changing;
    const bool turning = QTest::qWaitFor(
        [&] {
            const auto first = xtest::Screenshot::Grab(Session.Connection(), area);
            std::this_thread::sleep_for(50ms);
            const auto second = xtest::Screenshot::Grab(Session.Connection(), area);
            for (int y = 20; y < area.Height - 20 && !changing; y += 2)
                for (int x = 20; x < area.Width - 20 && !changing; x += 2)
                    if (first.Pixel(x, y) != second.Pixel(x, y) && first.Pixel(x, y) != 0)
                        changing = Point{area.X + x, area.Y + y};
            return changing.has_value();
        },
        10000);
    ASSERT_TRUE(turning) << "glxgears did not draw turning gears (" << gears.Describe() << ")";
    WarpTo(Session, *changing);
    TakeReads();
    std::set<std::uint32_t> shown;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        shown.insert(App.LiveColor());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(shown.size(), 2u) << "the swatch followed the frames under the pointer";
    EXPECT_GE(TakeReads(), 10u);
}

// Prismet leaves the damage of its own live swatch unreported while the pointer is elsewhere,
// so painting it costs no wake-up; over the swatch, another window's every change still shows.
TEST_F(Sampling, OverItsOwnLiveSwatchAnotherWindowsChangesShow) {
    WarpTo(Session, OnRed);
    ASSERT_TRUE(App.WaitForLiveColor(Red));
    // Over the swatch's left end, clear of the pixel the test reads the swatch at.
    const Point corner = App.At(PrismetOnX::Shape1.X + 4, PrismetOnX::Shape1.Y + 4);
    XPattern cover(Session, XPattern::Solid(Green), {.Geometry = {corner.X, corner.Y, 24, 24}});
    WarpTo(Session, {corner.X + 12, corner.Y + 12});
    ASSERT_TRUE(App.WaitForLiveColor(Green));
    for (const std::uint32_t color : {Blue, Red, Green}) {
        XClient::Paint(Session, XClient::Method::Core, cover.Window(), color);
        EXPECT_TRUE(App.WaitForLiveColor(color)) << Hex(color);
    }
}

// Far more motion than one read of the connection takes: the last of it still reaches the swatch.
TEST_F(Sampling, AfterABurstOfMotionTheSwatchShowsWhereThePointerStopped) {
    WarpTo(Session, OnRed);
    ASSERT_TRUE(App.WaitForLiveColor(Red));
    xtest::XInput input(Session.Display());
    for (int i = 0; i < 400; ++i)
        input.Move({OnRed.X - 20 + i % 40, OnRed.Y});
    input.Move(OnGreen);
    input.Sync();
    EXPECT_TRUE(App.WaitForLiveColor(Green));
}

// Flicks of the pointer, each 200 moves that reach the server together and end on one of two
// neighbouring pixels in turn. However the reads fall among the events, the swatch ends on the
// pixel where the pointer stopped, and stays there.
TEST_F(Sampling, AfterEveryFlickOfThePointerTheSwatchShowsWhereItStopped) {
    constexpr std::uint32_t Magenta = 0xFF00FF;
    constexpr std::uint32_t Lime = 0x00FF00;
    // A one-pixel checkerboard from (400, 400): magenta at (401, 401), lime at (402, 401).
    const XPattern checker(Session, XPattern::Checker(Magenta, Lime),
                           {.Geometry = {400, 400, 8, 16}});
    const struct {
        Point To;
        std::uint32_t Color;
    } ends[] = {{{401, 401}, Magenta}, {{402, 401}, Lime}};
    xtest::XInput input(Session.Display());
    constexpr int Flicks = 400;
    int stale = 0;
    std::vector<Point> flick;
    for (int i = 0; i < Flicks; ++i) {
        const auto& end = ends[i % 2];
        flick.clear();
        for (int step = 0; step < 199; ++step)
            flick.push_back({400 + (step + i) % 8, 400 + step / 16});
        flick.push_back(end.To);
        input.MoveAlong(flick);
        input.Sync();
        App.WaitUntilCaughtUp();
        if (!App.WaitForLiveColor(end.Color, 1s)) {
            ++stale;
            ADD_FAILURE() << "flick " << i << " ended on " << Hex(end.Color)
                          << ", the swatch shows " << Hex(App.LiveColor());
        }
    }
    EXPECT_EQ(stale, 0) << "of " << Flicks << " flicks";
}

// ---- Reads only when something changed ------------------------------------------------------

TEST_F(Sampling, AtRestAndWithAnAnimationElsewhereNothingIsRead) {
    WarpTo(Session, OnRed);
    ASSERT_TRUE(App.WaitForLiveColor(Red));
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(TakeReads(), 0u) << "at rest";

    // 60 frames a second, away from the pointer and from Prismet's window.
    XPattern canvas(Session, XPattern::Solid(Grey), {.Geometry = {800, 600, 100, 100}});
    ChildProcess animation = XClient::Animate(Session, canvas.Window(), {Red, Blue}, 16ms);
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(TakeReads(), 0u) << "with an animation elsewhere";

    // Under the pointer each frame is read, and never more often than every 10 ms.
    WarpTo(Session, {850, 650});
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    const std::size_t underPointer = Recorded.Count(RecordObserver::QueryPointer);
    EXPECT_GE(underPointer, 20u) << "with the animation under the pointer";
    EXPECT_LE(underPointer, 110u) << "with the animation under the pointer";

    // Once it stops, so do the reads.
    animation.Terminate();
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(TakeReads(), 0u) << "after the animation";
}

// The live fill of a new sample goes out as soon as it is read: the server processes it before
// the next read's pointer query, not in one batch with it.
TEST_F(Sampling, TheLiveFillOfANewSampleDoesNotWaitForTheNextRead) {
    for (int i = 0; i < 10; ++i) {
        const bool red = i % 2 == 0;
        Session.Tools().MoveMouse(red ? OnRed : OnGreen);
        ASSERT_TRUE(App.WaitForLiveColor(red ? Red : Green));
        std::this_thread::sleep_for(30ms);
    }
    // One more read after the last fill.
    Session.Tools().MoveMouse(OnRoot);
    ASSERT_TRUE(App.WaitForLiveColor(0x000000));

    const auto recorded = Recorded.Requests();
    int fills = 0;
    for (auto fill = recorded.begin(); fill != recorded.end(); ++fill) {
        // ChangeWindowAttributes: window at byte 4, value mask at byte 8.
        if (fill->Opcode != RecordObserver::ChangeWindowAttributes ||
            fill->Word(8) != XCB_CW_BACK_PIXEL)
            continue;
        const auto next =
            std::find_if(fill + 1, recorded.end(), [](const RecordObserver::Request& r) {
                return r.Opcode == RecordObserver::QueryPointer;
            });
        if (next == recorded.end())
            continue;
        ++fills;
        EXPECT_LT(fill->ServerTime, next->ServerTime)
            << "fill " << fills << " (pixel 0x" << std::hex << fill->Word(12) << std::dec
            << ") was processed in the same millisecond as the next pointer query";
    }
    EXPECT_GE(fills, 10);
}

// ---- Without the extensions it polls ----------------------------------------------------------

struct Fallback {
    // The extension the server leaves out; empty for none.
    const char* Extension;
    bool Polls;
    // Why the case cannot be run, if it cannot.
    const char* Unrunnable = nullptr;
};

const Fallback Fallbacks[] = {
    {"", false},
    {"DAMAGE", true},
    {"RECORD", true},
    {"XFIXES", true, "Qt's X11 platform itself does not start without XFIXES"},
    {"XInputExtension", true},
};

class WithoutAnExtension : public testing::TestWithParam<Fallback> {
protected:
    void TearDown() override {
        if (Session)
            SaveScreenOnFailure(*Session);
    }

    std::optional<XSession> Session;
};

TEST_P(WithoutAnExtension, PrismetPollsEvery10MsAndStillFollowsThePointer) {
    const Fallback& fallback = GetParam();
    if (fallback.Unrunnable != nullptr)
        GTEST_SKIP() << fallback.Unrunnable;
    const std::string extension = fallback.Extension;
    XSession::Options options = XSession::WithWindowManager();
    if (!extension.empty())
        options.DisabledExtensions = {extension};
    Session.emplace(options);
    if (!extension.empty() && Session->Connection().HasExtension(extension))
        GTEST_SKIP() << "this X server keeps " << extension << " whatever it is told";
    XPattern squares = Squares(*Session);
    PrismetOnX app(*Session);
    for (const auto& [to, color] : {std::pair{OnRed, Red}, {OnGreen, Green}}) {
        Session->Tools().MoveMouse(to);
        EXPECT_TRUE(app.WaitForLiveColor(color)) << "moved to " << to;
    }
    // Polling wakes it about 100 times a second; waiting for events, hardly ever.
    std::this_thread::sleep_for(200ms);
    const long long before = app.Proc().Usage().Wakeups;
    std::this_thread::sleep_for(Quiet);
    const long long wakeups = app.Proc().Usage().Wakeups - before;
    ASSERT_TRUE(app.Proc().Running()) << app.Log();
    if (fallback.Polls)
        EXPECT_GE(wakeups, 50);
    else
        EXPECT_LE(wakeups, 5);
}

INSTANTIATE_TEST_SUITE_P(Extensions, WithoutAnExtension, testing::ValuesIn(Fallbacks),
                         [](const testing::TestParamInfo<Fallback>& param) {
                             return *param.param.Extension == '\0'
                                        ? std::string("AllPresent")
                                        : std::string(param.param.Extension);
                         });

// ---- With the extensions, but a request of them refused -----------------------------------------

struct Refusal {
    const char* Name;
    RefusingDisplay::Request Request;
    // The error the server answers the broken request with.
    int Error;
};

const Refusal Refusals[] = {
    {"DamageCreate", RefusingDisplay::Request::DamageCreate, XCB_DRAWABLE},
    {"RawMotionSelection", RefusingDisplay::Request::RawMotionSelection, XCB_WINDOW},
};

class WithARequestRefused : public testing::TestWithParam<Refusal> {
protected:
    void TearDown() override { SaveScreenOnFailure(Session); }

    XSession Session{XSession::WithWindowManager()};
    XPattern Base = Squares(Session);
};

// Without the refused events some change would go unseen: a repaint under a still pointer, or
// motion while another client grabs the pointer. Polling sees both.
TEST_P(WithARequestRefused, PrismetPollsEvery10MsAndSeesEveryChange) {
    RefusingDisplay refusing(Session, GetParam().Request);
    PrismetOnX app(Session, {.Env = refusing.Env()});
    ASSERT_EQ(refusing.WaitForRefusal(10s), GetParam().Error) << "the server refused nothing";

    WarpTo(Session, OnRed);
    ASSERT_TRUE(app.WaitForLiveColor(Red));
    XClient::Paint(Session, XClient::Method::Core, Base.Window(), Blue);
    EXPECT_TRUE(app.WaitForLiveColor(Blue)) << "a repaint under the still pointer";
    {
        ChildProcess grab = XClient::Grab(Session, XClient::Device::Pointer);
        XTestMoveTo(Session, OnRoot);
        EXPECT_TRUE(app.WaitForLiveColor(0x000000)) << "motion during a pointer grab";
    }
    std::this_thread::sleep_for(200ms);
    const long long before = app.Proc().Usage().Wakeups;
    std::this_thread::sleep_for(Quiet);
    EXPECT_GE(app.Proc().Usage().Wakeups - before, 50) << "no polling at rest";
    ASSERT_TRUE(app.Proc().Running()) << app.Log();
}

INSTANTIATE_TEST_SUITE_P(Requests, WithARequestRefused, testing::ValuesIn(Refusals),
                         [](const testing::TestParamInfo<Refusal>& param) {
                             return std::string(param.param.Name);
                         });

// ---- Several X screens --------------------------------------------------------------------------

// Each X screen has a root and coordinates of its own; the pointer is on one at a time, and the
// swatch shows the pixel under it there, or the unreadable colour where the screen's pixels are
// no RGB values, never the colour at the same point of another screen.
struct SecondScreen {
    const char* Name;
    int Depth;
};

const SecondScreen SecondScreens[] = {{"TrueColor", 24}, {"PseudoColor", 8}};

class OnASecondScreen : public testing::TestWithParam<SecondScreen> {
protected:
    void TearDown() override {
        if (Session)
            SaveScreenOnFailure(*Session);
    }

    std::optional<XSession> Session;
};

TEST_P(OnASecondScreen, TheSwatchFollowsThePointerThere) {
    XSession::Options options = XSession::WithWindowManager();
    options.Width = 1280;
    options.Height = 800;
    options.MoreScreens = {{.Width = 1024, .Height = 768, .Depth = GetParam().Depth}};
    Session.emplace(options);
    XPattern squares = Squares(*Session);
    PrismetOnX app(*Session);
    xtest::XInput input(Session->Display());
    input.Warp(OnRed);
    input.Sync();
    ASSERT_TRUE(app.WaitForLiveColor(Red));

    if (GetParam().Depth != 24) {
        input.Warp(OnRed, 1);
        input.Sync();
        EXPECT_TRUE(QTest::qWaitFor([&] { return app.LiveColor() != Red; }, 5000))
            << "the swatch kept the first screen's colour";
        // Handled before the pointer goes to the field.
        app.PressInWindow("ctrl+Return");
        app.WaitUntilCaughtUp();
        EXPECT_EQ(app.FieldText("DelphiColor"), "$FFFFFFFF");
        return;
    }
    // Other colours than the first screen's at the same coordinates.
    constexpr std::uint32_t White = 0xFFFFFF;
    constexpr std::uint32_t Yellow = 0xFFFF00;
    QProcessEnvironment second = Session->Env();
    second.insert("DISPLAY", QString::fromStdString(Session->Display() + ".1"));
    XPattern other(second, XPattern::Rects(Blue, {{{100, 0, 100, 100}, White}}),
                   {.Geometry = {0, 0, 300, 300}});
    input.Warp(OnRed, 1);
    input.Sync();
    EXPECT_TRUE(app.WaitForLiveColor(Blue)) << "warped onto the second screen";
    input.Move(OnGreen);
    input.Sync();
    EXPECT_TRUE(app.WaitForLiveColor(White)) << "moved on the second screen";
    XClient::Paint(*Session, XClient::Method::Core, other.Window(), Yellow);
    EXPECT_TRUE(app.WaitForLiveColor(Yellow)) << "a repaint there under the still pointer";
    app.PressInWindow("ctrl+Return");
    app.WaitUntilCaughtUp();
    input.Warp(OnRed);
    input.Sync();
    EXPECT_TRUE(app.WaitForLiveColor(Red)) << "warped back onto the first screen";
    EXPECT_EQ(app.FieldText("HTMLColor"), "#FFFF00");
}

INSTANTIATE_TEST_SUITE_P(Visuals, OnASecondScreen, testing::ValuesIn(SecondScreens),
                         [](const testing::TestParamInfo<SecondScreen>& param) {
                             return std::string(param.param.Name);
                         });

} // namespace
} // namespace prismet::test
