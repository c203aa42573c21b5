#pragma once

#include "SystemColors.h"
#include "TColor.h"

#include <QWidget>

namespace prismet {

class LiveFill;

// A rectangle swatch: a solid fill inside a one-pixel black outline. The fill starts white; a
// system colour reference is drawn as the colour it resolves to.

class Swatch : public QWidget {
    Q_OBJECT

public:
    Swatch(const SystemColors& colors, QWidget* parent);

    TColor BrushColor() const { return BrushColor_; }
    // Repaints only when `color` differs from the fill shown.
    void SetBrushColor(TColor color);

    // Shows that there is no colour to show: a grey hatch on the window colour inside the
    // outline, until the next SetBrushColor. Painted here, so not for a swatch with a fill window.
    void ShowNoReading();

    // From now on the fill inside the outline is `fill`, which the display server paints; null
    // goes back to painting it here. The caller keeps `fill` alive while it is set.
    void SetFillWindow(LiveFill* fill);
    // The inside of the outline in device pixels of the swatch's own native window, where a
    // fill window goes.
    QRect DeviceFillRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const SystemColors& Colors_;
    TColor BrushColor_ = clWhite;
    enum class Fill { Colour, NoReading };
    Fill Shown_ = Fill::Colour;
    LiveFill* Fill_ = nullptr;
};

} // namespace prismet
