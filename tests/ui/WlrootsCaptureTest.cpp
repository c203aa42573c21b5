// Prismet on headless wlroots desktops (sway, labwc): its window on XWayland, the screen read
// straight from the compositor over ext-image-copy-capture with no portal, or on an older sway
// the message that says what is needed. The pointer is a virtual pointing device plugged in after
// Prismet starts; keys are typed through XTEST and texts read back through the clipboard.

#include "LabwcSession.h"
#include "PrismetOnWayland.h"
#include "SwaySession.h"
#include "XPattern.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::LabwcSession;
using xtest::Point;
using xtest::Rect;
using xtest::SwaySession;
using xtest::WlrootsSession;
using OutputList = std::vector<WlrootsSession::Output>;

// A native Wayland window fills the output; an X window sits on XWayland at a known place.
// Prismet's own window is in the middle of the output: the pointer stays clear of it.
constexpr std::uint32_t NativeColor = 0x3366CC;
constexpr Rect XWindow{100, 400, 300, 200};
constexpr std::uint32_t XColor = 0xFF0000;
constexpr Point OverNative{1000, 150};
constexpr Point OverX{250, 500};
const OutputList OneOutput{{{0, 0, 1280, 720}, 1}};

// Whether the installed compositor has the capture protocols (or, for the message, lacks them).
enum class Wants { Capture, NoCapture };

// A wlroots desktop the tests run on.
struct Desktop {
    const char* Name;
    // Why it cannot run a test that `wants` here; none when it can.
    std::function<std::optional<std::string>(Wants wants)> Unfit;
    std::function<std::unique_ptr<WlrootsSession>(const OutputList&)> Start;
};

std::optional<std::string> SwayUnfit(Wants wants) {
    constexpr SwaySession::Version firstWithCapture = SwaySession::FirstWithCapture;
    const auto installed = SwaySession::Installed();
    if (!installed)
        return "sway is not installed";
    const std::string version =
        "sway " + std::to_string(installed->Major) + "." + std::to_string(installed->Minor);
    if (wants == Wants::Capture && *installed < firstWithCapture)
        return version + " is installed here; ext-image-copy-capture needs sway 1.11 or later";
    if (wants == Wants::NoCapture && !(*installed < firstWithCapture))
        return version + " is installed here and has ext-image-copy-capture; the message is for "
                         "sway before 1.11";
    return std::nullopt;
}

std::optional<std::string> LabwcUnfit(Wants wants) {
    const auto installed = LabwcSession::Installed();
    if (!installed)
        return "labwc is not installed (Debian 12 has none)";
    if (wants == Wants::NoCapture)
        return "labwc " + installed->Labwc + " is installed here; the message is tested on sway";
    // The capture came with wlroots 0.19.
    int major = 0;
    int minor = 0;
    if (std::sscanf(installed->Wlroots.c_str(), "%d.%d", &major, &minor) != 2 ||
        (major == 0 && minor < 19))
        return "labwc " + installed->Labwc + " on wlroots " + installed->Wlroots +
               " is installed here; ext-image-copy-capture needs wlroots 0.19 or later";
    return std::nullopt;
}

const Desktop Sway{"Sway", SwayUnfit, [](const OutputList& outputs) {
                       return std::unique_ptr<WlrootsSession>(
                           std::make_unique<SwaySession>(outputs));
                   }};
const Desktop Labwc{"Labwc", LabwcUnfit, [](const OutputList& outputs) {
                        return std::unique_ptr<WlrootsSession>(
                            std::make_unique<LabwcSession>(outputs));
                    }};

// Delphi's notation of 0xRRGGBB where it has no name: $00BBGGRR.
std::string Delphi(std::uint32_t rgb) {
    char text[12];
    std::snprintf(text, sizeof text, "$00%02X%02X%02X", rgb & 0xFFU, (rgb >> 8) & 0xFFU,
                  (rgb >> 16) & 0xFFU);
    return text;
}

class Wlroots : public testing::Test {
protected:
    void TearDown() override {
        if (!Session_)
            return;
        SaveScreenOnFailure(*Session_);
        // A failure thrown from the harness carries no logs of its own.
        if (HasFailure())
            std::cerr << "--- the session's logs\n" << Logs();
    }

    // Starts `desktop` with `outputs`; skips the test, saying why, where that cannot be.
    void Start(const Desktop& desktop, Wants wants, const OutputList& outputs = OneOutput) {
        if (const auto reason = desktop.Unfit(wants))
            GTEST_SKIP() << *reason;
        try {
            Session_ = desktop.Start(outputs);
        } catch (const xtest::WaylandSession::Unavailable& error) {
            GTEST_SKIP() << "no headless " << desktop.Name
                         << " session could be started here: " << error.what();
        }
    }
    std::string Logs() const { return Session_->Logs(); }

    // Waits for the live swatch to show `rgb`, then captures it and checks both fields.
    void ExpectCaptured(PrismetOnWayland& prismet, std::uint32_t rgb, const std::string& delphi) {
        ASSERT_TRUE(prismet.WaitForLiveSwatch(rgb))
            << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted " << Hex(rgb) << "\n"
            << Logs();
        prismet.PressInWindow("ctrl+Return");
        EXPECT_EQ(prismet.FieldText("DelphiColor"), delphi);
        EXPECT_EQ(prismet.FieldText("HTMLColor"), Hex(rgb));
    }

    std::unique_ptr<WlrootsSession> Session_;
};

class WlrootsLive : public Wlroots, public testing::WithParamInterface<Desktop> {};

TEST_P(WlrootsLive, SamplesLiveAndCapturesOverNativeAndXWaylandWindows) {
    Start(GetParam(), Wants::Capture);
    if (IsSkipped())
        return;
    const xtest::ChildProcess native = Session_->ShowNativeWindow(NativeColor);
    const xtest::XPattern x(*Session_, xtest::XPattern::Solid(XColor),
                            xtest::XPattern::Options{.Geometry = XWindow}, 30s);
    // The seat has no pointer until the first move plugs one in: Prismet waits for it.
    PrismetOnWayland prismet(*Session_);
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    struct Case {
        const char* Over;
        Point At;
        std::uint32_t Color;
        std::string Delphi;
    };
    const Case cases[] = {
        {"a native Wayland window", OverNative, NativeColor, "$00CC6633"},
        {"an XWayland window", OverX, XColor, "clRed"},
        {"the native window again", OverNative, NativeColor, "$00CC6633"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Over);
        Session_->MovePointer(c.At);
        ExpectCaptured(prismet, c.Color, c.Delphi);
    }
    EXPECT_FALSE(prismet.MessageBox()) << prismet.MessageText();
}

// While the pointer rests, Prismet asks the compositor for fewer frames; the swatch must not show
// it: a change under the resting pointer reaches the swatch and is what Ctrl+Enter captures, and
// a move after a rest shows what changed meanwhile where the pointer lands.
TEST_P(WlrootsLive, FollowsTheScreenUnderTheRestingPointerAndThePointerAfterARest) {
    Start(GetParam(), Wants::Capture);
    if (IsSkipped())
        return;
    xtest::ChildProcess native = Session_->ShowNativeWindow(NativeColor);
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(OverNative);
    ASSERT_TRUE(prismet.WaitForLiveSwatch(NativeColor)) << Logs();

    // Clear of Prismet's window in the middle of the output.
    constexpr Point elsewhere{150, 610};
    struct Case {
        const char* What;
        Point Centre;
        std::uint32_t Color;
        // Where the pointer goes once the area is painted.
        Point Then;
    };
    const Case cases[] = {
        {"a change under the resting pointer", OverNative, 0x20A040, OverNative},
        {"another one after a rest", OverNative, 0xC04020, OverNative},
        {"a change elsewhere, the pointer moved there after a rest", elsewhere, 0x6010B0,
         elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Long enough for Prismet to count the pointer as resting.
        QTest::qWait(1500);
        ASSERT_TRUE(xtest::WaylandSession::PaintNativeWindow(
            native, c.Color, {c.Centre.X - 50, c.Centre.Y - 50, 100, 100}));
        if (c.Then != OverNative) {
            QTest::qWait(1500);
            Session_->MovePointer(c.Then);
        }
        ExpectCaptured(prismet, c.Color, Delphi(c.Color));
    }

    // A change that comes right after a frame, while Prismet waits before asking for the next,
    // is in that next one: nothing else changes on screen to bring it.
    const Rect underPointer{elsewhere.X - 50, elsewhere.Y - 50, 100, 100};
    for (const std::uint32_t rgb : {0xE0C010U, 0x107080U}) {
        ASSERT_TRUE(xtest::WaylandSession::PaintNativeWindow(native, rgb, underPointer));
        EXPECT_TRUE(prismet.WaitForLiveSwatch(rgb))
            << "live swatch " << Hex(prismet.LiveSwatch()) << ", wanted " << Hex(rgb) << "\n"
            << Logs();
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WlrootsLive, testing::Values(Sway, Labwc),
                         [](const testing::TestParamInfo<Desktop>& param) {
                             return std::string(param.param.Name);
                         });

// The device pixel under the pointer, at every scale and on every output: a native window whose
// every pixel has a colour of its own tells which one was read.
struct Placement {
    const char* Name;
    OutputList Outputs;
    // Where the pointer goes: (X / Steps, Y / Steps) in logical pixels.
    Point At;
    int Steps;
};

const OutputList OneAtScale2{{{0, 0, 1280, 720}, 2}};
const OutputList TwoSideBySide{{{0, 0, 1280, 720}, 1}, {{1280, 0, 1280, 720}, 1}};
const Placement Placements[] = {
    {"Scale1", OneOutput, {1001, 151}, 1},
    // Half a logical pixel reaches the odd device pixels.
    {"Scale2EvenPixel", OneAtScale2, {2000, 300}, 2},
    {"Scale2OddPixel", OneAtScale2, {2001, 301}, 2},
    {"SecondOutput", TwoSideBySide, {1500, 201}, 1},
    {"FirstOfTwoOutputs", TwoSideBySide, {1001, 151}, 1},
};

class WlrootsExact : public Wlroots,
                     public testing::WithParamInterface<std::tuple<Desktop, Placement>> {};

TEST_P(WlrootsExact, CapturesTheDevicePixelUnderThePointer) {
    const auto& [desktop, c] = GetParam();
    Start(desktop, Wants::Capture, c.Outputs);
    if (IsSkipped())
        return;
    std::vector<xtest::ChildProcess> windows;
    for (std::size_t i = 0; i < c.Outputs.size(); ++i)
        windows.push_back(
            Session_->ShowNativeCoordinates("prismet-on-HEADLESS-" + std::to_string(i + 1)));
    PrismetOnWayland prismet(*Session_);
    Session_->MovePointer(c.At, c.Steps);

    // The pixel of the pattern on the output the point is on, counted from that output's corner.
    const Point logical{c.At.X / c.Steps, c.At.Y / c.Steps};
    for (const auto& output : c.Outputs) {
        if (!output.Logical.Contains(logical))
            continue;
        const int x = c.At.X * output.Scale / c.Steps - output.Logical.X * output.Scale;
        const int y = c.At.Y * output.Scale / c.Steps - output.Logical.Y * output.Scale;
        const std::uint32_t rgb = xtest::WaylandSession::CoordinateColor(x, y);
        SCOPED_TRACE("device pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        ExpectCaptured(prismet, rgb, Delphi(rgb));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WlrootsExact,
                         testing::Combine(testing::Values(Sway, Labwc),
                                          testing::ValuesIn(Placements)),
                         [](const testing::TestParamInfo<std::tuple<Desktop, Placement>>& param) {
                             return std::string(std::get<0>(param.param).Name) +
                                    std::get<1>(param.param).Name;
                         });

TEST_F(Wlroots, OlderSwaySaysWhatIsNeededKeepsRunningAndClaimsNoColor) {
    Start(Sway, Wants::NoCapture);
    if (IsSkipped())
        return;
    PrismetOnWayland prismet(*Session_);
    ASSERT_TRUE(prismet.WaitForMessageBox()) << Logs();
    const std::string message = prismet.MessageText();
    EXPECT_NE(message.find("ext-image-copy-capture"), std::string::npos) << message;
    EXPECT_NE(message.find("sway 1.11"), std::string::npos) << message;
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    prismet.CloseMessageBox();
    Session_->MovePointer(OverNative);
    prismet.PressInWindow("ctrl+Return");
    EXPECT_EQ(prismet.FieldText("HTMLColor"), "");
    EXPECT_TRUE(prismet.LiveSwatchShowsNoReading());
    EXPECT_TRUE(prismet.Proc().Running());
    // Said once, not again as the pointer moves.
    EXPECT_FALSE(prismet.MessageBox());
}

} // namespace
} // namespace prismet::test
