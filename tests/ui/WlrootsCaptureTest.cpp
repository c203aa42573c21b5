// Prismet on headless sway: its window on XWayland, the screen read straight from the compositor
// over ext-image-copy-capture (sway 1.11 and later) with no portal, or on an older sway the
// message that says what is needed. The pointer is a virtual pointing device plugged in after
// Prismet starts; keys are typed through XTEST and texts read back through the clipboard.

#include "PrismetOnWayland.h"
#include "SwaySession.h"
#include "XPattern.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::Point;
using xtest::Rect;
using xtest::SwaySession;

constexpr SwaySession::Version FirstWithCapture{1, 11};

// A native Wayland window fills the output; an X window sits on XWayland at a known place.
// Prismet's own window is in the middle of the output: the pointer stays clear of it.
constexpr std::uint32_t NativeColor = 0x3366CC;
constexpr Rect XWindow{100, 400, 300, 200};
constexpr std::uint32_t XColor = 0xFF0000;
constexpr Point OverNative{1000, 150};
constexpr Point OverX{250, 500};

std::string Describe(SwaySession::Version version) {
    return std::to_string(version.Major) + "." + std::to_string(version.Minor);
}

// Why a test of a sway that `wantsCapture` (or lacks it) cannot run here; none when it can.
std::optional<std::string> SkipReason(bool wantsCapture) {
    const auto installed = SwaySession::Installed();
    if (!installed)
        return "sway is not installed";
    if (wantsCapture && *installed < FirstWithCapture)
        return "sway " + Describe(*installed) +
               " is installed here; ext-image-copy-capture needs sway 1.11 or later";
    if (!wantsCapture && !(*installed < FirstWithCapture))
        return "sway " + Describe(*installed) +
               " is installed here, and has ext-image-copy-capture; the message is for sway "
               "before 1.11";
    return std::nullopt;
}

class Sway : public testing::Test {
protected:
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    // Starts sway with `outputs`; skips the test, saying why, where that cannot be.
    void Start(bool wantsCapture,
               std::vector<SwaySession::Output> outputs = {{{0, 0, 1280, 720}, 1}}) {
        if (const auto reason = SkipReason(wantsCapture))
            GTEST_SKIP() << *reason;
        try {
            Session_.emplace(std::move(outputs));
        } catch (const SwaySession::Unavailable& error) {
            GTEST_SKIP() << "no headless sway session could be started here: " << error.what();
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

    std::optional<SwaySession> Session_;
};

// Delphi's notation of 0xRRGGBB where it has no name: $00BBGGRR.
std::string Delphi(std::uint32_t rgb) {
    char text[12];
    std::snprintf(text, sizeof text, "$00%02X%02X%02X", rgb & 0xFFU, (rgb >> 8) & 0xFFU,
                  (rgb >> 16) & 0xFFU);
    return text;
}

TEST_F(Sway, SamplesLiveAndCapturesOverNativeAndXWaylandWindows) {
    Start(true);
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

// The device pixel under the pointer, at every scale and on every output: a native window whose
// every pixel has a colour of its own tells which one was read.
struct ExactCase {
    const char* Name;
    std::vector<SwaySession::Output> Outputs;
    // Where the pointer goes: (X / Steps, Y / Steps) in logical pixels.
    Point At;
    int Steps;
};

class SwayExact : public Sway, public testing::WithParamInterface<ExactCase> {};

TEST_P(SwayExact, CapturesTheDevicePixelUnderThePointer) {
    const ExactCase& c = GetParam();
    Start(true, c.Outputs);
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
        const std::uint32_t rgb = xtest::DesktopSession::CoordinateColor(x, y);
        SCOPED_TRACE("device pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        ExpectCaptured(prismet, rgb, Delphi(rgb));
    }
}

const std::vector<SwaySession::Output> OneAtScale2{{{0, 0, 1280, 720}, 2}};
const std::vector<SwaySession::Output> TwoSideBySide{{{0, 0, 1280, 720}, 1},
                                                     {{1280, 0, 1280, 720}, 1}};

INSTANTIATE_TEST_SUITE_P(
    Placements, SwayExact,
    testing::Values(ExactCase{"Scale1", {{{0, 0, 1280, 720}, 1}}, {1001, 151}, 1},
                    // Half a logical pixel reaches the odd device pixels.
                    ExactCase{"Scale2EvenPixel", OneAtScale2, {2000, 300}, 2},
                    ExactCase{"Scale2OddPixel", OneAtScale2, {2001, 301}, 2},
                    ExactCase{"SecondOutput", TwoSideBySide, {1500, 201}, 1},
                    ExactCase{"FirstOfTwoOutputs", TwoSideBySide, {1001, 151}, 1}),
    [](const testing::TestParamInfo<ExactCase>& param) { return param.param.Name; });

TEST_F(Sway, OlderSwaySaysWhatIsNeededKeepsRunningAndClaimsNoColor) {
    Start(false);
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
