#include "NotationField.h"

#include <QMouseEvent>

namespace prismet {

void NotationField::mouseDoubleClickEvent(QMouseEvent* event) {
    // The line edit's own handling first: it keeps the triple click and the input method right.
    QLineEdit::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const QString shown = text();
    const int at = cursorPositionAt(event->position().toPoint());
    qsizetype start = at;
    while (start > 0 && !shown.at(start - 1).isSpace())
        --start;
    qsizetype end = at;
    while (end < shown.size() && !shown.at(end).isSpace())
        ++end;
    if (end > start)
        setSelection(static_cast<int>(start), static_cast<int>(end - start));
}

} // namespace prismet
