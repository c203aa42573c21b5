#pragma once

#include <QLineEdit>

namespace prismet {

// A single-line field for a notation such as "$00ABCDEF" or "#EFCDAB": a double-click selects
// the whole run of text between spaces around the click, its "$" or "#" included, where a plain
// line edit would stop at the sign and leave a value that no compiler or stylesheet accepts.
class NotationField : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

} // namespace prismet
