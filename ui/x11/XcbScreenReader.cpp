#include "XcbScreenReader.h"

#include "XcbReply.h"

#include <xcb/xcb.h>

namespace prismet {

XcbScreenReader::XcbScreenReader(const char* displayName, QObject* parent) : ScreenSource(parent) {
    int screenNumber = 0;
    Connection_ = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(Connection_) != 0)
        return;

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(Connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return;
    Root_ = screens.data->root;
    Visual_ = XcbVisual(Connection_, *screens.data);
}

XcbScreenReader::~XcbScreenReader() {
    if (Connection_ != nullptr)
        xcb_disconnect(Connection_);
}

bool XcbScreenReader::Connected() const {
    return xcb_connection_has_error(Connection_) == 0 && Root_ != 0 && Visual_.Readable();
}

std::optional<ScreenPoint> XcbScreenReader::PointerPosition() {
    const XcbReply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(Connection_, xcb_query_pointer(Connection_, Root_), nullptr));
    if (!reply || reply->same_screen == 0)
        return std::nullopt;
    return ScreenPoint{reply->root_x, reply->root_y};
}

TColor XcbScreenReader::ReadPixel(ScreenPoint point) {
    if (point.X < INT16_MIN || point.X > INT16_MAX || point.Y < INT16_MIN || point.Y > INT16_MAX)
        return InvalidColor;
    const XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        Connection_,
        xcb_get_image(Connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, Root_, static_cast<int16_t>(point.X),
                      static_cast<int16_t>(point.Y), 1, 1, ~0u),
        nullptr));
    if (!reply)
        return InvalidColor;
    return Visual_.ColorOf(xcb_get_image_data(reply.get()), xcb_get_image_data_length(reply.get()));
}

} // namespace prismet
