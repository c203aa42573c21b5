#include "XcbFillWindow.h"

#include "XcbReply.h"

#include <xcb/xcb.h>

namespace prismet {

XcbFillWindow::XcbFillWindow(xcb_connection_t* connection, std::uint32_t parent, int x, int y,
                             int width, int height, TColor color)
    : Connection_(connection),
      Root_(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root),
      Visual_(connection, *xcb_setup_roots_iterator(xcb_get_setup(connection)).data), Width_(width),
      Height_(height) {
    Window_ = xcb_generate_id(Connection_);
    // The background pixel is all the server needs to draw it, on exposure too. The window
    // selects no input, so pointer events reach the window below as if the fill were painted.
    const std::uint32_t values[] = {Visual_.PixelOf(color)};
    xcb_create_window(Connection_, XCB_COPY_FROM_PARENT, Window_, parent, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(Connection_, Window_);
    xcb_flush(Connection_);
}

XcbFillWindow::~XcbFillWindow() {
    xcb_destroy_window(Connection_, Window_);
    xcb_flush(Connection_);
}

void XcbFillWindow::SetColor(TColor color) {
    const std::uint32_t pixel = Visual_.PixelOf(color);
    xcb_change_window_attributes(Connection_, Window_, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(Connection_, 0, Window_, 0, 0, 0, 0);
    // Sent now, not with whatever request comes next: the new colour shows within this tick.
    xcb_flush(Connection_);
}

std::optional<ScreenRect> XcbFillWindow::ScreenArea() const {
    const XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        Connection_, xcb_translate_coordinates(Connection_, Window_, Root_, 0, 0), nullptr));
    if (!origin || origin->same_screen == 0)
        return std::nullopt;
    return ScreenRect{origin->dst_x, origin->dst_y, Width_, Height_};
}

} // namespace prismet
