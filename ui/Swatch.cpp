#include "Swatch.h"

#include "ColorNotation.h"
#include "QtColor.h"

#include <QPainter>

namespace prismet {

Swatch::Swatch(const SystemColors& colors, QWidget* parent) : QWidget(parent), Colors_(colors) {
    // Every pixel is painted below, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Swatch::SetBrushColor(TColor color) {
    if (color == BrushColor_)
        return;
    BrushColor_ = color;
    update();
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect outer = rect();
    // The outline is one layout pixel wide, so it scales with the rest of the window.
    painter.fillRect(outer, Qt::black);
    painter.fillRect(outer.adjusted(1, 1, -1, -1),
                     ToQColor(ResolveSystemColor(BrushColor_, Colors_)));
}

} // namespace prismet
