#pragma once

#include "ScreenSource.h"
#include "TColor.h"
#include "XcbVisual.h"

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace prismet {

// A plain X window that the X server itself fills with one colour, laid over part of another
// window. Changing the colour is two requests, sent at once: no repaint goes through the
// toolkit, so a colour change costs next to nothing and is on screen within the call.
class XcbFillWindow {
public:
    // A child of `parent` at (x, y), `width`×`height` device pixels, filled with `color`, made on
    // `connection`, which must outlive it.
    XcbFillWindow(xcb_connection_t* connection, std::uint32_t parent, int x, int y, int width,
                  int height, TColor color);
    ~XcbFillWindow();
    XcbFillWindow(const XcbFillWindow&) = delete;
    XcbFillWindow& operator=(const XcbFillWindow&) = delete;

    // Fills the window with plain colour `color` (0x00BBGGRR).
    void SetColor(TColor color);

    // Where the window is on its screen now, in root coordinates; nothing when the server does
    // not say. A round trip.
    std::optional<ScreenRect> ScreenArea() const;

private:
    xcb_connection_t* Connection_;
    std::uint32_t Root_;
    XcbVisual Visual_;
    std::uint32_t Window_ = 0;
    int Width_;
    int Height_;
};

} // namespace prismet
