#include "WindowSystem.h"

#include <QByteArray>
#include <QtGlobal>
#include <xcb/xcb.h>

namespace prismet {
namespace {

// Whether an X server answers on $DISPLAY.
bool XDisplayReachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

} // namespace

std::optional<std::string> ChooseWindowSystem() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", "xcb");
    if ((platform.isEmpty() || platform == "xcb") && !XDisplayReachable()) {
        const QByteArray display = qgetenv("DISPLAY");
        return "cannot connect to the X display \"" + display.toStdString() + "\"" +
               (display.isEmpty() ? " (DISPLAY is not set)" : "");
    }
    return std::nullopt;
}

Qt::KeyboardModifiers NativeKeyModifiers(quint32 nativeModifiers) {
    // A key event's native modifiers are the X core state; the standard keymaps put AltGr
    // (ISO_Level3_Shift) on Mod5.
    return (nativeModifiers & XCB_MOD_MASK_5) != 0 ? Qt::GroupSwitchModifier : Qt::NoModifier;
}

} // namespace prismet
