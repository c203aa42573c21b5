#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace prismet {

// A push button that shows only an image, centred on a raised face. Pixels of the image's
// bottom-left colour are transparent; while the button is held down the face is drawn pressed
// and the image moves one pixel right and down. It acts on the mouse only, never takes focus.
class GlyphButton : public QAbstractButton {
    Q_OBJECT

public:
    GlyphButton(const QPixmap& glyph, QWidget* parent);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap Glyph_;
};

} // namespace prismet
