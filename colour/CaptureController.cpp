/*
 * Samples and losses move the live colour, and Ctrl+Enter hands it to SetCapturedColor, which
 * derives both texts from it. Each step compares with the stored state first and stores before it
 * calls the view, so repeated values draw nothing.
 */
#include "CaptureController.h"

#include "ColorNotation.h"

#include <utility>

namespace prismet {

CaptureController::CaptureController(CaptureView& view, const SystemColors& colors)
    : View_(view), Colors_(colors) {
}

void CaptureController::LiveSample(TColor color) {
    if (color == LiveColor_)
        return;
    LiveColor_ = color;
    View_.ShowLiveColor(color);
}

void CaptureController::LoseLiveReading() {
    if (!LiveColor_)
        return;
    LiveColor_.reset();
    View_.ShowNoLiveReading();
}

void CaptureController::FormKeyDown(std::uint16_t& Key, TShiftState Shift) {
    if (Key != VK_RETURN)
        return;
    if (!Shift.Contains(ssCtrl) || Shift.Contains(ssAlt) || Shift.Contains(ssShift))
        return;
    if (!LiveColor_)
        return;
    SetCapturedColor(*LiveColor_);
}

void CaptureController::SetCapturedColor(TColor Color) {
    if (Color != CapturedColor_) {
        CapturedColor_ = Color;
        View_.ShowCapturedColor(Color);
    }
    // The texts are compared even when the colour is unchanged: the first capture of white finds
    // CapturedColor_ already white but both texts still empty.
    std::string delphi = DelphiNotation(CapturedColor_);
    if (delphi != DelphiText_) {
        DelphiText_ = std::move(delphi);
        View_.ShowDelphiText(DelphiText_);
    }
    std::string html = HTMLNotation(CapturedColor_, Colors_);
    if (html != HTMLText_) {
        HTMLText_ = std::move(html);
        View_.ShowHTMLText(HTMLText_);
    }
}

} // namespace prismet
