#pragma once

#include "LiveFill.h"
#include "XcbFillWindow.h"

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <memory>

class QRect;
class QWidget;
struct xcb_connection_t;

namespace prismet {

class XcbScreenReader;

// The live swatch's fill as a window the X server paints, inside the swatch's own X window on
// Qt's connection. It tells the reader where it is on the screen when it is made, and again
// whenever the top-level window is mapped, moved or reparented: the window manager moves the
// frame without a move event whenever the window ends up where Qt placed it, but the X server
// says every time.
class XcbLiveFill final : public LiveFill, private QAbstractNativeEventFilter {
public:
    // A fill over `deviceRect` of `swatch` showing `color`; null where Qt is not on X11.
    // `reader` and `swatch` must outlive it.
    static std::unique_ptr<XcbLiveFill> Make(XcbScreenReader& reader, QWidget& swatch,
                                             const QRect& deviceRect, TColor color);

    XcbLiveFill(xcb_connection_t* connection, XcbScreenReader& reader, QWidget& swatch,
                const QRect& deviceRect, TColor color);
    ~XcbLiveFill() override;
    XcbLiveFill(const XcbLiveFill&) = delete;
    XcbLiveFill& operator=(const XcbLiveFill&) = delete;

    void SetColor(TColor color) override;

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void TellArea();

    XcbScreenReader& Reader_;
    QWidget& Swatch_;
    XcbFillWindow Fill_;
};

} // namespace prismet
