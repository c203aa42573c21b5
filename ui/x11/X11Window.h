#pragma once

#include "WindowManager.h"

#include <QMargins>
#include <chrono>
#include <cstdint>
#include <functional>

class QPoint;
class QString;
class QSize;
class QWidget;
struct xcb_connection_t;

namespace prismet {

// The window-manager requests on a top-level widget's X11 window. On another platform every
// request does nothing.
class X11Window final : public WindowManager {
public:
    explicit X11Window(QWidget& window);

    // The frame the window manager will draw around the window, in the widget's logical pixels,
    // asked for before the window is mapped (_NET_REQUEST_FRAME_EXTENTS). Zero without a
    // window manager, or when it does not answer within `timeout`.
    QMargins RequestFrameExtents(std::chrono::milliseconds timeout) const;

    // Moves the window, before it is first shown, so that its frame's top-left corner lands
    // where `place` puts a window of the frame's outer size. Qt tells the window manager the
    // client's position (static gravity), so the frame is added here.
    void PlaceFrame(const std::function<QPoint(const QSize& outer)>& place) const override;

    // Asks the window manager for a frame that can be moved and closed, and nothing else: no
    // resizing, minimising or maximising (Motif hints, which Qt sets more loosely).
    void OfferOnlyMoveAndClose() const override;

    // Puts the mapped window into the keep-above band, or takes it out, without remapping it.
    void SetKeepAbove(bool above) const override;

    // The window as another program's dialog names its parent: "x11:" and the X window id in
    // hex. Empty on another platform.
    QString Handle() const override;

private:
    std::uint32_t Atom(const char* name) const;
    bool HasWindowManager() const;

    QWidget& Window_;
    xcb_connection_t* Connection_ = nullptr;
    std::uint32_t Root_ = 0;
};

} // namespace prismet
