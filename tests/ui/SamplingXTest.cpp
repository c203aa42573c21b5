// How Prismet follows the screen on a real X server: it reads when the pointer moved, in any way,
// or when the screen under the pointer changed, by any kind of drawing, and at no other time.
// Its reads are watched from outside: its requests recorded with RECORD, or its wake-ups counted.
#include "PrismetOnX.h"
#include "RecordObserver.h"
#include "Screenshot.h"
#include "WaitFor.h"
#include "Wakeups.h"
#include "XClient.h"
#include "XPattern.h"
#include "XSession.h"

#include <cstdlib>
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
using xtest::Point;
using xtest::RecordObserver;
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
                    {.geometry = {0, 0, 300, 300}});
}

// Prismet over two coloured squares, its reads of the screen recorded.
class Sampling : public testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            xtest::Screenshot::Grab(Session.Connection())
                .Save(std::filesystem::temp_directory_path() /
                      ("prismet-sampling-" +
                       std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                       ".png"));
    }

    // Prismet's pointer queries and pixel reads since the last call.
    std::size_t TakeReads() {
        const std::size_t reads =
            Reads.Count(RecordObserver::QueryPointer) + Reads.Count(RecordObserver::GetImage);
        Reads.Clear();
        return reads;
    }

    XSession Session;
    XPattern Base = Squares(Session);
    PrismetOnX App{Session};
    RecordObserver Reads{Session.Display(),
                         App.Proc().Pid(),
                         {RecordObserver::QueryPointer, RecordObserver::GetImage}};
};

// ---- Every kind of motion ---------------------------------------------------------------------

struct Motion {
    const char* Name;
    // Held while the pointer moves, such as another client's grab.
    std::function<std::optional<xtest::Process>(XSession&)> During;
    std::function<void(XSession&, Point)> MoveTo;
};

void WarpTo(XSession& session, Point to) {
    session.Tools().MoveMouse(to);
}

// XTEST motion, relative to where the pointer is: a device's own motion, not a warp.
void XTestMoveTo(XSession& session, Point to) {
    const Point from = session.Tools().MousePosition();
    session.Tools().Run({"xdotool", "mousemove_relative", "--", std::to_string(to.x - from.x),
                         std::to_string(to.y - from.y)});
}

std::optional<xtest::Process> Nothing(XSession&) {
    return std::nullopt;
}

std::optional<xtest::Process> PointerGrab(XSession& session) {
    return XClient::Grab(session, "pointer");
}

void XIWarpTo(XSession& session, Point to) {
    XClient::XIWarp(session, to);
}

// During another client's pointer grab the core motion of a warp goes to that client alone.
const Motion Motions[] = {
    {"CoreWarp", Nothing, WarpTo},
    {"CoreWarpDuringAPointerGrab", PointerGrab, WarpTo},
    {"XIWarp", Nothing, XIWarpTo},
    {"XIWarpDuringAPointerGrab", PointerGrab, XIWarpTo},
    {"XTest", Nothing, XTestMoveTo},
    {"XTestDuringAPointerGrab", PointerGrab, XTestMoveTo},
    {"XTestDuringAKeyboardGrab",
     [](XSession& s) { return std::optional(XClient::Grab(s, "keyboard")); }, XTestMoveTo},
};

class EveryMotion : public Sampling, public testing::WithParamInterface<Motion> {};

TEST_P(EveryMotion, TakesTheSwatchToTheNewPixel) {
    const Motion& motion = GetParam();
    WarpTo(Session, OnRed);
    ASSERT_TRUE(App.WaitForLiveColour(Red));
    const auto held = motion.During(Session);
    for (const auto& [to, colour] : {std::pair{OnGreen, Green}, {OnRed, Red}, {OnGreen, Green}}) {
        motion.MoveTo(Session, to);
        EXPECT_TRUE(App.WaitForLiveColour(colour)) << "moved to " << to;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryMotion, testing::ValuesIn(Motions),
                         [](const testing::TestParamInfo<Motion>& param) {
                             return std::string(param.param.Name);
                         });

// ---- Every kind of change under a still pointer ---------------------------------------------

// What a change needs kept alive: other clients' windows and processes.
struct Scene {
    XSession& Session;
    XPattern& Base;
    std::vector<XPattern> Windows{};
    std::vector<xtest::Process> Helpers{};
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

XPattern BlueSquare(const XSession& session, xtest::Rect where) {
    return XPattern(session, XPattern::Solid(Blue), {.geometry = where});
}

void WindowTool(Scene& scene, const std::string& verb, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"xdotool", verb, std::to_string(scene.Windows.back().Window())};
    argv.insert(argv.end(), more.begin(), more.end());
    scene.Session.Tools().Run(argv);
}

Change PaintedBy(const char* name, const char* method) {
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
         s.Windows.push_back(BlueSquare(s.Session, {25, 25, 50, 50}));
     },
     Blue},
    {"WindowUnmapped", OnRed,
     [](Scene& s) {
         s.Windows.push_back(BlueSquare(s.Session, {25, 25, 50, 50}));
     },
     Blue, [](Scene& s) { WindowTool(s, "windowunmap"); }, Red},
    {"WindowMoved", OnRed,
     [](Scene& s) {
         s.Windows.push_back(BlueSquare(s.Session, {400, 600, 50, 50}));
     },
     Red,
     [](Scene& s) {
         WindowTool(s, "windowmove", {"25", "25"});
     },
     Blue},
    PaintedBy("CoreFill", "core"),
    PaintedBy("PutImage", "putimage"),
    PaintedBy("MitShm", "shm"),
    PaintedBy("Render", "render"),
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
    ASSERT_TRUE(App.WaitForLiveColour(change.Before));
    change.Make(scene);
    EXPECT_TRUE(App.WaitForLiveColour(change.After));
    EXPECT_EQ(Session.Tools().MousePosition(), change.Pointer) << "the pointer stayed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryChange, testing::ValuesIn(Changes),
                         [](const testing::TestParamInfo<Change>& param) {
                             return std::string(param.param.Name);
                         });

// A GL client's frames: glxgears, drawn by Mesa's software renderer, under a still pointer.
TEST_F(Sampling, AGlClientsFramesUnderAStillPointerShowInTheSwatch) {
    if (std::system("command -v glxgears >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no glxgears (mesa-utils) on PATH";
    xtest::Process gears = Session.Launch({"glxgears", "-geometry", "200x200+0+300"},
                                          {.logFile = Session.Dir() / "glxgears.log"});
    // A pixel the turning gears change: one that differs between two grabs.
    const xtest::Rect area{0, 300, 200, 200};
    const Point changing = xtest::WaitForValue(
        [&]() -> std::optional<Point> {
            const auto first = xtest::Screenshot::Grab(Session.Connection(), area);
            std::this_thread::sleep_for(50ms);
            const auto second = xtest::Screenshot::Grab(Session.Connection(), area);
            for (int y = 20; y < area.height - 20; y += 2)
                for (int x = 20; x < area.width - 20; x += 2)
                    if (first.Pixel(x, y) != second.Pixel(x, y) && first.Pixel(x, y) != 0)
                        return Point{area.x + x, area.y + y};
            return std::nullopt;
        },
        10s, "glxgears to draw turning gears");
    WarpTo(Session, changing);
    TakeReads();
    std::set<std::uint32_t> shown;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        shown.insert(App.PixelAt(PrismetOnX::Shape1.x + 60, PrismetOnX::Shape1.y + 20));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(shown.size(), 2u) << "the swatch followed the frames under the pointer";
    EXPECT_GE(TakeReads(), 10u);
}

// ---- Reads only when something changed ------------------------------------------------------

TEST_F(Sampling, AtRestAndWithAnAnimationElsewhereNothingIsRead) {
    WarpTo(Session, OnRed);
    ASSERT_TRUE(App.WaitForLiveColour(Red));
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(TakeReads(), 0u) << "at rest";

    // 60 frames a second, away from the pointer and from Prismet's window.
    XPattern canvas(Session, XPattern::Solid(Grey), {.geometry = {800, 600, 100, 100}});
    xtest::Process animation = XClient::Animate(Session, canvas.Window(), {Red, Blue}, 16ms);
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(TakeReads(), 0u) << "with an animation elsewhere";

    // Under the pointer each frame is read, and never more often than every 10 ms.
    WarpTo(Session, {850, 650});
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    const std::size_t underPointer = Reads.Count(RecordObserver::QueryPointer);
    EXPECT_GE(underPointer, 20u) << "with the animation under the pointer";
    EXPECT_LE(underPointer, 110u) << "with the animation under the pointer";

    // Once it stops, so do the reads.
    animation.Kill();
    std::this_thread::sleep_for(100ms);
    TakeReads();
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(TakeReads(), 0u) << "after the animation";
}

// The live fill of a new sample goes out as soon as it is read: the server processes it before
// the next read's pointer query, not in one batch with it.
TEST(LiveFill, TheChangeOfANewSampleDoesNotWaitForTheNextRead) {
    XSession session;
    XPattern squares = Squares(session);
    PrismetOnX app(session);
    RecordObserver requests(session.Display(), app.Proc().Pid(),
                            {RecordObserver::ChangeWindowAttributes, RecordObserver::QueryPointer});
    for (int i = 0; i < 10; ++i) {
        const bool red = i % 2 == 0;
        session.Tools().MoveMouse(red ? OnRed : OnGreen);
        ASSERT_TRUE(app.WaitForLiveColour(red ? Red : Green));
        std::this_thread::sleep_for(30ms);
    }
    // One more read after the last fill.
    session.Tools().MoveMouse(OnRoot);
    ASSERT_TRUE(app.WaitForLiveColour(0x000000));

    const auto recorded = requests.Requests();
    int fills = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        // ChangeWindowAttributes: window at byte 4, value mask at byte 8.
        if (recorded[i].opcode != RecordObserver::ChangeWindowAttributes ||
            recorded[i].Word(8) != XCB_CW_BACK_PIXEL)
            continue;
        const auto next = std::find_if(recorded.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       recorded.end(), [](const RecordObserver::Request& r) {
                                           return r.opcode == RecordObserver::QueryPointer;
                                       });
        if (next == recorded.end())
            continue;
        ++fills;
        EXPECT_LT(recorded[i].serverTime, next->serverTime)
            << "fill " << fills << " (pixel 0x" << std::hex << recorded[i].Word(12) << std::dec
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

class WithoutAnExtension : public testing::TestWithParam<Fallback> {};

bool HasExtension(const XSession& session, const std::string& name) {
    xcb_connection_t* c = session.Connection().Raw();
    const std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
        xcb_query_extension_reply(
            c, xcb_query_extension(c, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    return reply && reply->present != 0;
}

TEST_P(WithoutAnExtension, PrismetPollsEvery10MsAndStillFollowsThePointer) {
    const Fallback& fallback = GetParam();
    if (fallback.Unrunnable != nullptr)
        GTEST_SKIP() << fallback.Unrunnable;
    XSession::Options options;
    if (*fallback.Extension != '\0')
        options.disabledExtensions = {fallback.Extension};
    XSession session(options);
    if (*fallback.Extension != '\0' && HasExtension(session, fallback.Extension))
        GTEST_SKIP() << "this X server keeps " << fallback.Extension << " whatever it is told";
    XPattern squares = Squares(session);
    PrismetOnX app(session);
    for (const auto& [to, colour] : {std::pair{OnRed, Red}, {OnGreen, Green}}) {
        session.Tools().MoveMouse(to);
        EXPECT_TRUE(app.WaitForLiveColour(colour)) << "moved to " << to;
    }
    // Polling wakes it about 100 times a second; waiting for events, hardly ever.
    std::this_thread::sleep_for(200ms);
    const std::uint64_t before = xtest::Wakeups(app.Proc().Pid());
    std::this_thread::sleep_for(Quiet);
    const std::uint64_t wakeups = xtest::Wakeups(app.Proc().Pid()) - before;
    if (fallback.Polls)
        EXPECT_GE(wakeups, 50u);
    else
        EXPECT_LE(wakeups, 5u);
}

INSTANTIATE_TEST_SUITE_P(Extensions, WithoutAnExtension, testing::ValuesIn(Fallbacks),
                         [](const testing::TestParamInfo<Fallback>& param) {
                             return *param.param.Extension == '\0'
                                        ? std::string("AllPresent")
                                        : std::string(param.param.Extension);
                         });

} // namespace
} // namespace prismet::test
