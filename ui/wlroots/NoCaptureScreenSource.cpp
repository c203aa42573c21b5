/*
 * Reads nothing, and emits Unreadable with the shared missing-capture message from a zero-delay
 * timer, after construction returns.
 */
#include "NoCaptureScreenSource.h"

#include "ImageCopyScreenSource.h"

#include <QTimer>

namespace prismet {

NoCaptureScreenSource::NoCaptureScreenSource(QObject* parent) : ScreenSource(parent) {
    QTimer::singleShot(0, this,
                       [this] { Q_EMIT Unreadable(ImageCopyScreenSource::MissingMessage()); });
}

} // namespace prismet
