#pragma once

#include "TColor.h"

#include <string_view>

namespace prismet {

// What the capture controller asks of the window. Each call carries a value that differs from
// the one shown, so a view draws on every call and never has to compare.
class CaptureView {
public:
    virtual ~CaptureView() = default;

    // The live swatch's fill.
    virtual void ShowLiveColor(TColor color) = 0;
    // The live swatch shows that no reading exists: no colour at all.
    virtual void ShowNoLiveReading() = 0;
    // The captured swatch's fill.
    virtual void ShowCapturedColor(TColor color) = 0;
    // The text of the Delphi field.
    virtual void ShowDelphiText(std::string_view text) = 0;
    // The text of the HTML field.
    virtual void ShowHTMLText(std::string_view text) = 0;
};

} // namespace prismet
