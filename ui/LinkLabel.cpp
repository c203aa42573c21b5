/*
 * Parses the caption once, then paints and hit-tests its text through the same LinkBox, so the
 * pointer reacts where the link is drawn. Moving and leaving go through SetHover, whose state
 * decides the colour and the cursor. A button release in the box opens the target if
 * IsOpenableLinkTarget accepts it, and then calls the click handler, if one is set, either way.
 */
#include "LinkLabel.h"

#include "QtColor.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

namespace prismet {

LinkLabel::LinkLabel(std::string_view caption, QWidget* parent)
    : QWidget(parent), Caption_(LinkCaption::Parse(caption)) {
    setFocusPolicy(Qt::NoFocus);
    // Without tracking, Qt sends move events only while a button is held, and the link would not
    // react to a pointer passing over it.
    setMouseTracking(true);
    resize(sizeHint());
}

QSize LinkLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QString::fromStdString(Caption_.Text)), metrics.height() + 1};
}

QRect LinkLabel::LinkBox() const {
    const QFontMetrics metrics(font());
    return {0, 0, metrics.horizontalAdvance(QString::fromStdString(Caption_.Text)),
            metrics.height()};
}

bool LinkLabel::IsOnLink(QPoint point) const {
    return LinkBox().contains(point);
}

void LinkLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(ToQColor(Hover_ == Hover::OnLink ? clRed : clBlue));
    painter.drawText(LinkBox(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     QString::fromStdString(Caption_.Text));
}

void LinkLabel::SetHover(Hover hover) {
    // Moves arrive in quick succession; only a real change of state is worth a new cursor and a
    // repaint.
    if (hover == Hover_)
        return;
    Hover_ = hover;
    setCursor(hover == Hover::OnLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void LinkLabel::mouseMoveEvent(QMouseEvent* event) {
    SetHover(IsOnLink(event->position().toPoint()) ? Hover::OnLink : Hover::Off);
}

void LinkLabel::leaveEvent(QEvent*) {
    SetHover(Hover::Off);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    const Qt::MouseButton button = event->button();
    if (button != Qt::LeftButton && button != Qt::RightButton && button != Qt::MiddleButton)
        return;
    // Qt sends the release to the widget that got the press, even when the pointer has since left
    // it, so dragging off the link cancels the click.
    if (!IsOnLink(event->position().toPoint()))
        return;
    const QString target = QString::fromStdString(Caption_.Target);
    // The desktop's opener runs detached, so the window never waits for it; a failure to open
    // is silent.
    if (IsOpenableLinkTarget(Caption_.Target))
        QDesktopServices::openUrl(QUrl(target));
    if (OnHyperLinkClick)
        OnHyperLinkClick(*this, target);
}

void LinkLabel::changeEvent(QEvent* event) {
    // The text's width and height depend on the font, so the size set in the constructor no longer
    // fits after a change.
    if (event->type() == QEvent::FontChange)
        resize(sizeHint());
    QWidget::changeEvent(event);
}

} // namespace prismet
