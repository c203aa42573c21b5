#include "ColorChooser.h"

#include "ColorNotation.h"
#include "QtColor.h"
#include "WindowManager.h"
#include "WindowPlacement.h"

#include <QApplication>
#include <QColorDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QSettings>

namespace prismet {
namespace {

// Qt shows a slot it was never given as white.
const QColor UnsetSlot = Qt::white;

} // namespace

ColorChooser::ColorChooser(const SystemColors& colors, QObject* parent)
    : QObject(parent), Colors_(colors) {
    CustomColors.fill(EmptySlot);
    // Qt's colour dialog reads its custom colours from the user's Qt settings and writes them
    // all back whenever a dialog closes, over what other programs saved meanwhile. The chooser
    // keeps slots of its own and Prismet keeps no settings, so Qt's user settings point where
    // no file can be: nothing is read, created or overwritten.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
}

bool ColorChooser::Execute(QWidget& owner) {
    // Qt keeps the custom colours in one global list that the dialog edits live: fill it with
    // ours for this opening, and take it back only on OK.
    for (int i = 0; i < 16; ++i) {
        const TColor slot = CustomColors[static_cast<std::size_t>(i)];
        QColorDialog::setCustomColor(i, slot == EmptySlot ? UnsetSlot : ToQColor(slot));
    }

    QPointer<QColorDialog> dialog =
        new QColorDialog(ToQColor(ResolveSystemColor(Color, Colors_)), &owner);
    dialog->setOptions(QColorDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::ApplicationModal);

    // Centred across the monitor that shows most of the owner, a third of the spare height above.
    dialog->ensurePolished();
    dialog->adjustSize();
    const QList<QScreen*> screens = QGuiApplication::screens();
    QList<QRect> monitors;
    for (const QScreen* screen : screens)
        monitors.append(screen->geometry());
    const qsizetype monitor = MonitorShowingMost(owner.frameGeometry(), monitors);
    if (monitor >= 0) {
        const QRect bounds = monitors[monitor];
        WindowManager::For(*dialog)->PlaceFrame(
            [bounds](const QSize& outer) { return ChooserPlace(bounds, outer); });
    }

    // The owner leaves the keep-above band so the chooser and other windows may cover it.
    const std::unique_ptr<WindowManager> ownerWindow = WindowManager::For(owner);
    ownerWindow->SetKeepAbove(false);
    Open_ = dialog.data();
    qApp->installEventFilter(this);
    const int result = dialog->exec();
    qApp->removeEventFilter(this);
    ownerWindow->SetKeepAbove(true);
    owner.activateWindow();

    const bool accepted = dialog != nullptr && result == QDialog::Accepted;
    if (accepted) {
        Color = FromQColor(dialog->selectedColor());
        for (int i = 0; i < 16; ++i) {
            const QColor custom = QColorDialog::customColor(i);
            auto& slot = CustomColors[static_cast<std::size_t>(i)];
            if (slot != EmptySlot || custom != UnsetSlot)
                slot = FromQColor(custom);
        }
    }
    delete dialog;
    return accepted;
}

bool ColorChooser::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+Enter is the main window's capture key: in the chooser it does nothing, whichever
    // Enter key (Qt's dialog would take the keypad one for OK).
    const auto* widget = qobject_cast<const QWidget*>(watched);
    if (event->type() == QEvent::KeyPress && widget != nullptr && Open_ != nullptr &&
        widget->window() == Open_) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers().testFlag(Qt::ControlModifier))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace prismet
