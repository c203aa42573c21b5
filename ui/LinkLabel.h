#pragma once

#include "LinkCaption.h"

#include <QWidget>
#include <functional>

namespace prismet {

// A label that draws the single anchor of its caption as a link: blue, red with the hand pointer
// while the pointer is on the anchor's text, and opened with the desktop's default handler when
// a mouse button is released on it. It sizes itself to its text and never takes focus.
class LinkLabel : public QWidget {
    Q_OBJECT

public:
    // Called for every release on the link, opened or not, with the link target; unset by default.
    using HyperLinkClick = std::function<void(LinkLabel& Sender, const QString& LinkName)>;

    LinkLabel(std::string_view caption, QWidget* parent);

    const LinkCaption& Caption() const { return Caption_; }
    // Whether `point` (in the label's coordinates) is on the anchor's text.
    bool IsOnLink(QPoint point) const;

    HyperLinkClick OnHyperLinkClick;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum class Hover { Off, OnLink };
    void SetHover(Hover hover);
    QRect LinkBox() const;

    LinkCaption Caption_;
    Hover Hover_ = Hover::Off;
};

} // namespace prismet
