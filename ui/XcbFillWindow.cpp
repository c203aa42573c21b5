#include "XcbFillWindow.h"

#include "XcbScreenReader.h"

#include <xcb/xcb.h>

namespace prismet {

XcbFillWindow::XcbFillWindow(const XcbScreenReader& reader, std::uint32_t parent, int x, int y,
                             int width, int height, TColor color)
    : Reader_(reader) {
    xcb_connection_t* connection = Reader_.Connection_;
    Window_ = xcb_generate_id(connection);
    // The background pixel is all the server needs to draw it, on exposure too. The window
    // selects no input, so pointer events reach the window below as if the fill were painted.
    const std::uint32_t values[] = {Reader_.PixelOf(color)};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, Window_, parent, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(connection, Window_);
    xcb_flush(connection);
}

XcbFillWindow::~XcbFillWindow() {
    xcb_destroy_window(Reader_.Connection_, Window_);
    xcb_flush(Reader_.Connection_);
}

void XcbFillWindow::SetColor(TColor color) {
    xcb_connection_t* connection = Reader_.Connection_;
    const std::uint32_t pixel = Reader_.PixelOf(color);
    xcb_change_window_attributes(connection, Window_, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(connection, 0, Window_, 0, 0, 0, 0);
}

} // namespace prismet
