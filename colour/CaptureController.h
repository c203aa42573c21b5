#pragma once

#include "CaptureView.h"
#include "SystemColors.h"
#include "TColor.h"
#include "TShiftState.h"

#include <cstdint>
#include <optional>
#include <string>

namespace prismet {

// The main window's state: the live colour, the captured colour and its two notations, and the
// rules that change them. It tells its view only what changed.
class CaptureController {
public:
    // The view is taken to show the initial state: both swatches white, both fields empty.
    // Both references must outlive the controller.
    CaptureController(CaptureView& view, const SystemColors& colors);

    // Key code of Enter, for either Enter key.
    static constexpr std::uint16_t VK_RETURN = 13;

    // A sampling tick's colour becomes the live colour, stored unchanged.
    void LiveSample(TColor color);

    // The screen cannot be read (not yet, or no longer): the live colour becomes "no reading"
    // until the next sample, and the live swatch shows that no colour is known.
    void LoseLiveReading();

    // Ctrl+Enter (Alt and Shift not held) captures the live colour; other members of `Shift`
    // make no difference. Without a reading it captures nothing. `Key` is never changed, so the
    // key still reaches the focused field.
    void FormKeyDown(std::uint16_t& Key, TShiftState Shift);

    // `Color` becomes the captured colour, then the Delphi text and the HTML text of that value,
    // in that order.
    void SetCapturedColor(TColor Color);

    // The live colour, nothing while no reading exists.
    std::optional<TColor> LiveColor() const { return LiveColor_; }
    TColor CapturedColor() const { return CapturedColor_; }
    const std::string& DelphiText() const { return DelphiText_; }
    const std::string& HTMLText() const { return HTMLText_; }

private:
    CaptureView& View_;
    const SystemColors& Colors_;
    std::optional<TColor> LiveColor_ = clWhite;
    TColor CapturedColor_ = clWhite;
    std::string DelphiText_;
    std::string HTMLText_;
};

} // namespace prismet
