#include "HintFilter.h"

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

namespace prismet {
namespace {

// How long a tooltip stays up.
constexpr int HintDisplayMs = 2500;

} // namespace

void HintFilter::Watch(QWidget& control) {
    control.installEventFilter(this);
}

bool HintFilter::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || widget->toolTip().isEmpty())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ToolTip: {
        // Qt may still ask for a hint just after the pointer left its control (a wake-up timer
        // started while the previous hint was being shown); a hint is for the control under
        // the pointer only.
        if (!widget->underMouse())
            return true;
        const auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), widget->toolTip(), widget, {}, HintDisplayMs);
        return true;
    }
    case QEvent::Leave:
        // A hint goes as soon as the pointer leaves its control. Qt's own hiding fades the tip
        // out over some 300 ms, so its label is hidden here at once.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible())
                top->hide();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace prismet
