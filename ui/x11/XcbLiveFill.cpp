#include "XcbLiveFill.h"

#include "XcbScreenReader.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRect>
#include <QWidget>
#include <xcb/xcb.h>

namespace prismet {
namespace {

// The window an event of one of these kinds is about, or 0 for any other event.
std::uint32_t PlacementEventWindow(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7F) {
    case XCB_CONFIGURE_NOTIFY:
        return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
    case XCB_MAP_NOTIFY:
        return reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
    case XCB_REPARENT_NOTIFY:
        return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window;
    default:
        return 0;
    }
}

} // namespace

std::unique_ptr<XcbLiveFill> XcbLiveFill::Make(XcbScreenReader& reader, QWidget& swatch,
                                               const QRect& deviceRect, TColor color) {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return nullptr;
    // The fill goes inside the live swatch's own X window, so it stays above the swatch
    // whatever else Qt makes native later; nothing else needs a native window for it.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    return std::make_unique<XcbLiveFill>(x11->connection(), reader, swatch, deviceRect, color);
}

XcbLiveFill::XcbLiveFill(xcb_connection_t* connection, XcbScreenReader& reader, QWidget& swatch,
                         const QRect& deviceRect, TColor color)
    : Reader_(reader), Swatch_(swatch),
      Fill_(connection, static_cast<std::uint32_t>(swatch.winId()), deviceRect.x(), deviceRect.y(),
            deviceRect.width(), deviceRect.height(), color) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    TellArea();
}

XcbLiveFill::~XcbLiveFill() {
    QCoreApplication::instance()->removeNativeEventFilter(this);
    Reader_.SetOwnArea(std::nullopt);
}

void XcbLiveFill::SetColor(TColor color) {
    Fill_.SetColor(color);
}

bool XcbLiveFill::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const QWidget* window = Swatch_.window();
    const std::uint32_t about = PlacementEventWindow(*static_cast<xcb_generic_event_t*>(message));
    if (about != 0 && static_cast<std::uint32_t>(window->internalWinId()) == about)
        TellArea();
    return false;
}

void XcbLiveFill::TellArea() {
    Reader_.SetOwnArea(Fill_.ScreenArea());
}

} // namespace prismet
