/*
 * Drives the capture controller with samples, losses and key presses and checks the exact sequence
 * of draws it asks for. A recording view turns each call into a text, and a test empties the
 * record with Take() before the step it is about, so the next check sees that step alone. Colours
 * come from a fixed scheme, which makes the HTML texts of system colours predictable. The last
 * test covers the bit layout of the shift state that the key presses carry.
 */
#include "CaptureController.h"

#include "FixedSystemColors.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace prismet {
namespace {

// Records every draw the controller asks for, in order, as "what=value".
class RecordingView final : public CaptureView {
public:
    void ShowLiveColor(TColor color) override { Calls.push_back("live=" + Hex(color)); }
    void ShowNoLiveReading() override { Calls.push_back("live=none"); }
    void ShowCapturedColor(TColor color) override { Calls.push_back("captured=" + Hex(color)); }
    void ShowDelphiText(std::string_view text) override {
        Calls.push_back("delphi=" + std::string(text));
    }
    void ShowHTMLText(std::string_view text) override {
        Calls.push_back("html=" + std::string(text));
    }

    // Hands over the record and leaves it empty, so two calls in a row give the draws once and
    // then nothing.
    std::vector<std::string> Take() { return std::exchange(Calls, {}); }

private:
    // Eight digits with leading zeros, so red reads 000000FF. The cast prints a negative value by
    // its bits: -1 becomes FFFFFFFF.
    static std::string Hex(TColor color) {
        char text[12];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(color));
        return text;
    }

    std::vector<std::string> Calls;
};

// A fresh controller for every test. Scheme and View are declared before Controller because it
// keeps references to them: members are built in this order and destroyed in reverse.
class CaptureControllerTest : public testing::Test {
protected:
    // Passes a copy by reference, as a key handler gets it, and compares it afterwards, so every
    // test that presses a key also checks that the handler does not swallow it.
    void Press(std::uint16_t key, TShiftState shift) {
        std::uint16_t k = key;
        Controller.FormKeyDown(k, shift);
        EXPECT_EQ(k, key) << "the key must reach the focused field unchanged";
    }

    test::FixedSystemColors Scheme;
    RecordingView View;
    CaptureController Controller{View, Scheme};
};

using Calls = std::vector<std::string>;

TEST_F(CaptureControllerTest, StartsWhiteWithEmptyTexts) {
    EXPECT_EQ(Controller.LiveColor(), clWhite);
    EXPECT_EQ(Controller.CapturedColor(), clWhite);
    EXPECT_EQ(Controller.DelphiText(), "");
    EXPECT_EQ(Controller.HTMLText(), "");
    EXPECT_TRUE(View.Take().empty());
}

// The captured colour starts as white, so capturing white leaves the swatch alone. The texts start
// empty and differ from the new ones, so both are drawn.
TEST_F(CaptureControllerTest, FirstCaptureOfWhiteFillsOnlyTheFields) {
    Press(13, {ssCtrl});
    EXPECT_EQ(View.Take(), (Calls{"delphi=clWhite", "html=#FFFFFF"}));
    Press(13, {ssCtrl});
    EXPECT_TRUE(View.Take().empty()) << "repeating the captured colour draws nothing";
}

TEST_F(CaptureControllerTest, SamplesDrawOnlyOnChangeAndNeverTouchTheCapture) {
    Controller.LiveSample(0x000000FF);
    Controller.LiveSample(0x000000FF);
    // InvalidColor is a colour like any other here, stored and drawn once. Only LoseLiveReading
    // leaves the controller without a reading.
    Controller.LiveSample(InvalidColor);
    Controller.LiveSample(InvalidColor);
    EXPECT_EQ(View.Take(), (Calls{"live=000000FF", "live=FFFFFFFF"}));
    EXPECT_EQ(Controller.LiveColor(), InvalidColor);
    EXPECT_EQ(Controller.CapturedColor(), clWhite);
    EXPECT_EQ(Controller.DelphiText(), "");
}

TEST_F(CaptureControllerTest, CaptureSetsSwatchThenDelphiThenHtml) {
    Controller.LiveSample(0x000000FF);
    View.Take();
    Press(13, {ssCtrl});
    EXPECT_EQ(View.Take(), (Calls{"captured=000000FF", "delphi=clRed", "html=#FF0000"}));
    EXPECT_EQ(Controller.CapturedColor(), 0x000000FF);
    EXPECT_EQ(Controller.LiveColor(), 0x000000FF);
}

TEST_F(CaptureControllerTest, FailedReadIsCapturedUnchanged) {
    Controller.LiveSample(InvalidColor);
    View.Take();
    Press(13, {ssCtrl});
    // The fixed scheme gives black for index 255.
    EXPECT_EQ(View.Take(), (Calls{"captured=FFFFFFFF", "delphi=$FFFFFFFF", "html=#000000"}));
}

TEST_F(CaptureControllerTest, OnlyChangedTextsAreRedrawn) {
    // Two values with one HTML text: a system colour reference and the colour it resolves to.
    Controller.SetCapturedColor(SystemColorRef(15));
    View.Take();
    // Index 15 gives red FF-0F=F0, green 0F^5A=55 and blue 0F, that is 0x000F55F0. The colour and
    // the Delphi text change, but the HTML text is #F0550F both times and must not be drawn again.
    Controller.SetCapturedColor(Scheme.GetSysColor(15));
    EXPECT_EQ(View.Take(), (Calls{"captured=000F55F0", "delphi=$000F55F0"}));
    EXPECT_EQ(Controller.HTMLText(), "#F0550F");
}

TEST_F(CaptureControllerTest, WithoutReadingCtrlEnterCapturesNothing) {
    Controller.LiveSample(0x000000FF);
    Press(13, {ssCtrl});
    View.Take();
    Controller.LoseLiveReading();
    Controller.LoseLiveReading();
    EXPECT_EQ(View.Take(), (Calls{"live=none"})) << "the loss is shown once";
    EXPECT_EQ(Controller.LiveColor(), std::nullopt);
    // A new sample ends the loss, and the second loss must drop it again: the key press below may
    // capture neither this blue nor the red from before.
    Controller.LiveSample(0x00FF0000);
    Controller.LoseLiveReading();
    View.Take();
    Press(13, {ssCtrl});
    EXPECT_TRUE(View.Take().empty()) << "no colour is claimed without a reading";
    EXPECT_EQ(Controller.CapturedColor(), 0x000000FF);
    EXPECT_EQ(Controller.DelphiText(), "clRed");
}

TEST_F(CaptureControllerTest, FirstReadingIsShownEvenWhenItIsWhite) {
    // The white of a new swatch is no reading: after a loss, a white sample must be drawn.
    Controller.LoseLiveReading();
    View.Take();
    Controller.LiveSample(clWhite);
    EXPECT_EQ(View.Take(), (Calls{"live=00FFFFFF"}));
    // The captured colour was white from the start, so only the texts can show that this capture
    // took place.
    Press(13, {ssCtrl});
    EXPECT_EQ(Controller.DelphiText(), "clWhite");
}

// One key press and whether it must capture. Name becomes part of the test's name.
struct KeyCase {
    const char* Name;
    std::uint16_t Key;
    TShiftState Shift;
    bool Captures;
};

class CaptureKey : public CaptureControllerTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(CaptureKey, CapturesOnlyCtrlEnter) {
    const KeyCase& c = GetParam();
    // This value has no identifier and three different bytes, so the expected texts show the
    // order: 12 34 56 in the Delphi text, 56 34 12 in the HTML text.
    Controller.LiveSample(0x00123456);
    View.Take();
    Press(c.Key, c.Shift);
    if (c.Captures) {
        EXPECT_EQ(View.Take(), (Calls{"captured=00123456", "delphi=$00123456", "html=#563412"}));
    } else {
        EXPECT_TRUE(View.Take().empty());
        EXPECT_EQ(Controller.CapturedColor(), clWhite);
        EXPECT_EQ(Controller.DelphiText(), "");
    }
}

// Mouse buttons and the double-click flag must not block a capture, while Alt or Shift must. 13 +
// 256 has 13 in its low byte and would pass if the key were cut to eight bits. 'M' is key code 77,
// although Ctrl+M is the control character 13. The test names may hold only letters, digits and
// underscores and must differ.
INSTANTIATE_TEST_SUITE_P(
    Combinations, CaptureKey,
    testing::Values(KeyCase{"CtrlEnter", 13, {ssCtrl}, true}, KeyCase{"Enter", 13, {}, false},
                    KeyCase{"ShiftEnter", 13, {ssShift}, false},
                    KeyCase{"AltEnter", 13, {ssAlt}, false},
                    KeyCase{"CtrlShiftEnter", 13, {ssCtrl, ssShift}, false},
                    KeyCase{"CtrlAltEnter", 13, {ssCtrl, ssAlt}, false},
                    KeyCase{"CtrlAltShiftEnter", 13, {ssCtrl, ssAlt, ssShift}, false},
                    KeyCase{"CtrlEnterWithButtons", 13, {ssCtrl, ssLeft, ssRight, ssMiddle}, true},
                    KeyCase{"CtrlEnterDouble", 13, {ssCtrl, ssDouble}, true},
                    KeyCase{"CtrlOtherKey", 'M', {ssCtrl}, false},
                    KeyCase{"CtrlKeyCodeAboveByte", 13 + 256, {ssCtrl}, false},
                    KeyCase{"CtrlAlone", 17, {ssCtrl}, false}),
    [](const testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.Name); });

// Each member is a bit number: ssDouble is 6, so its bit is 1 << 6 = 64, and all seven add up to
// 127. FromBits drops bit 7, which makes 0xFF and 0x7F the same set.
TEST(TShiftState, MembersAreBitsZeroToSix) {
    EXPECT_EQ((TShiftState{ssShift}.Bits()), 1u);
    EXPECT_EQ((TShiftState{ssAlt}.Bits()), 2u);
    EXPECT_EQ((TShiftState{ssCtrl}.Bits()), 4u);
    EXPECT_EQ((TShiftState{ssDouble}.Bits()), 64u);
    EXPECT_EQ((TShiftState{ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble}.Bits()),
              127u);
    EXPECT_EQ(TShiftState::FromBits(0xFF), TShiftState::FromBits(0x7F));
    EXPECT_TRUE(TShiftState::FromBits(4).Contains(ssCtrl));
}

} // namespace
} // namespace prismet
