#include "Divider.h"

#include "QtColor.h"

#include <QPainter>
#include <algorithm>

namespace prismet {
namespace {
constexpr int BtnShadow = 16;
constexpr int BtnHighlight = 20;
} // namespace

Divider::Divider(const SystemColors& colors, QWidget* parent) : QWidget(parent), Colors_(colors) {
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Each line is one layout pixel high, so both scale with the rest of the window.
    const qreal w = width();
    const qreal line = std::max<qreal>(1.0, height() / 9.0);
    painter.fillRect(QRectF(0, 0, w, line), ToQColor(Colors_.GetSysColor(BtnShadow)));
    painter.fillRect(QRectF(0, line, w, line), ToQColor(Colors_.GetSysColor(BtnHighlight)));
}

} // namespace prismet
