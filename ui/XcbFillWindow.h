#pragma once

#include "TColor.h"

#include <cstdint>

namespace prismet {

class XcbScreenReader;

// A plain X window that the X server itself fills with one colour, laid over part of another
// window. Changing the colour is two requests on the reader's connection, sent with its next
// read: no repaint goes through the toolkit, so a colour change costs next to nothing.
class XcbFillWindow {
public:
    // A child of `parent` at (x, y), `width`×`height` device pixels, filled with `color`.
    XcbFillWindow(const XcbScreenReader& reader, std::uint32_t parent, int x, int y, int width,
                  int height, TColor color);
    ~XcbFillWindow();
    XcbFillWindow(const XcbFillWindow&) = delete;
    XcbFillWindow& operator=(const XcbFillWindow&) = delete;

    // Fills the window with plain colour `color` (0x00BBGGRR).
    void SetColor(TColor color);

private:
    const XcbScreenReader& Reader_;
    std::uint32_t Window_ = 0;
};

} // namespace prismet
