#pragma once

#include <QObject>

class QWidget;

namespace prismet {

// The hints of a window's controls, each control's tool tip: shown for the control under the
// pointer only, for a fixed time, and gone as soon as the pointer leaves the control.
class HintFilter : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // From now on `control`'s hints follow these rules.
    void Watch(QWidget& control);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace prismet
