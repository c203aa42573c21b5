#pragma once

#include "TColor.h"
#include "XcbVisual.h"

#include <cstdint>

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

private:
    xcb_connection_t* Connection_;
    XcbVisual Visual_;
    std::uint32_t Window_ = 0;
};

} // namespace prismet
