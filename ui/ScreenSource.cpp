#include "ScreenSource.h"

#include "wayland/PortalScreenSource.h"
#include "wlroots/ImageCopyScreenSource.h"
#include "wlroots/NoCaptureScreenSource.h"
#include "x11/XcbScreenReader.h"

#include <QGuiApplication>

namespace prismet {
namespace {

// In a Wayland session the X server Prismet's window lives on is XWayland, which can neither
// read the screen nor follow the pointer over Wayland windows: only the compositor or its portal
// can.
bool IsWaylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

} // namespace

std::unique_ptr<ScreenSource> ScreenSource::ForThisDesktop() {
    if (IsWaylandSession()) {
        // The compositor's own capture needs no portal and asks no question; an older wlroots
        // compositor has neither it nor a portal that tells where the pointer is.
        if (auto display = WaylandDisplay::Connect()) {
            if (ImageCopyScreenSource::CanCapture(*display))
                return std::make_unique<ImageCopyScreenSource>(std::move(display));
            if (ImageCopyScreenSource::IsOlderWlroots(*display))
                return std::make_unique<NoCaptureScreenSource>();
        }
        return std::make_unique<PortalScreenSource>(
            RestoreTokenStore(RestoreTokenStore::DefaultPath()));
    }
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto reader = std::make_unique<XcbScreenReader>(nullptr);
    if (!reader->Connected())
        return nullptr;
    return reader;
}

} // namespace prismet
