/*
 * Paints an outlined rectangle in one of two states, a colour or a no-reading hatch. SetBrushColor
 * and ShowNoReading switch the state and ask for a repaint, except that a new colour goes to the
 * fill window while one is set.
 */
#include "Swatch.h"

#include "ColorNotation.h"
#include "LiveFill.h"
#include "QtColor.h"

#include <QPainter>
#include <cmath>

namespace prismet {

Swatch::Swatch(const SystemColors& colors, QWidget* parent) : QWidget(parent), Colors_(colors) {
    // Every pixel is painted below, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Swatch::SetBrushColor(TColor color) {
    // The state counts too: the same colour set after ShowNoReading must still replace the hatch.
    if (color == BrushColor_ && Shown_ == Fill::Colour)
        return;
    BrushColor_ = color;
    Shown_ = Fill::Colour;
    if (Fill_ != nullptr)
        Fill_->SetColor(ResolveSystemColor(color, Colors_));
    else
        update();
}

void Swatch::ShowNoReading() {
    if (Shown_ == Fill::NoReading)
        return;
    Shown_ = Fill::NoReading;
    update();
}

void Swatch::SetFillWindow(LiveFill* fill) {
    Fill_ = fill;
    if (Fill_ != nullptr)
        Fill_->SetColor(ResolveSystemColor(BrushColor_, Colors_));
    update();
}

QRect Swatch::DeviceFillRect() const {
    const qreal ratio = devicePixelRatioF();
    const auto device = [ratio](int v) {
        return static_cast<int>(std::lround(v * ratio));
    };
    // QRect takes its bottom-right corner as inclusive, hence the - 1. At ratio 1.5 and width 41
    // the columns run from 2 to 59, and the right outline starts at 60.
    return QRect(QPoint(device(1), device(1)),
                 QPoint(device(width() - 1) - 1, device(height() - 1) - 1));
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect outer = rect();
    // The outline is one layout pixel wide, so it scales with the rest of the window.
    painter.fillRect(outer, Qt::black);
    const QRect inside = outer.adjusted(1, 1, -1, -1);
    if (Shown_ == Fill::NoReading) {
        painter.fillRect(inside, palette().window());
        painter.fillRect(inside, QBrush(Qt::gray, Qt::BDiagPattern));
        return;
    }
    painter.fillRect(inside, ToQColor(ResolveSystemColor(BrushColor_, Colors_)));
}

} // namespace prismet
