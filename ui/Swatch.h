#pragma once

#include "SystemColors.h"
#include "TColor.h"

#include <QWidget>

namespace prismet {

// A rectangle swatch: a solid fill inside a one-pixel black outline. The fill starts white; a
// system colour reference is drawn as the colour it resolves to.
class Swatch : public QWidget {
    Q_OBJECT

public:
    Swatch(const SystemColors& colors, QWidget* parent);

    TColor BrushColor() const { return BrushColor_; }
    // Repaints only when `color` differs from the fill shown.
    void SetBrushColor(TColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const SystemColors& Colors_;
    TColor BrushColor_ = clWhite;
};

} // namespace prismet
