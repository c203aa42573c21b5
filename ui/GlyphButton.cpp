/*
 * Draws the style's button bevel with a glyph over it, whose mask is made once in the constructor
 * so that painting only has to place it.
 */
#include "GlyphButton.h"

#include <QBitmap>
#include <QImage>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace prismet {

GlyphButton::GlyphButton(const QPixmap& glyph, QWidget* parent)
    : QAbstractButton(parent), Glyph_(glyph) {
    const QImage image = Glyph_.toImage();
    const QColor transparent = image.pixelColor(0, image.height() - 1);
    // Every pixel equal to the corner colour is masked out, inside the picture as well as around
    // it.
    Glyph_.setMask(Glyph_.createMaskFromColor(transparent, Qt::MaskInColor));
    setFocusPolicy(Qt::NoFocus);
}

QSize GlyphButton::sizeHint() const {
    return Glyph_.size() + QSize(6, 6);
}

void GlyphButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton face;
    face.initFrom(this);
    // initFrom copies the general widget state only, so raised or sunken is added here.
    face.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    painter.drawControl(QStyle::CE_PushButtonBevel, face);

    const QPoint shift = isDown() ? QPoint(1, 1) : QPoint(0, 0);
    // QRect::center() rounds down, hence the extra pixel: a 22-pixel box has centre 10, and 10 - 8
    // + 1 = 3 leaves a 16-pixel glyph three pixels on both sides.
    const QRect place(rect().center() - QPoint(Glyph_.width() / 2, Glyph_.height() / 2) +
                          QPoint(1, 1) + shift,
                      Glyph_.size());
    // Scaled with the window, the glyph keeps hard pixel edges: blending would bring back the
    // transparent colour along every outline.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawPixmap(place.topLeft(), Glyph_);
}

} // namespace prismet
