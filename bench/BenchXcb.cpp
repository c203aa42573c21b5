#include "BenchXcb.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace prismet::bench {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// XTEST FakeInput written by hand over libxcb's extension interface: one fixed 36-byte request,
// and no extra development package for a single call.
xcb_extension_t XtestExtension{"XTEST", 0};
constexpr std::uint8_t XtestFakeInput = 2;

struct FakeInputRequest {
    std::uint8_t MajorOpcode = 0;
    std::uint8_t MinorOpcode = 0;
    std::uint16_t Length = 0;
    std::uint8_t Type = 0;
    std::uint8_t Detail = 0;
    std::uint8_t Pad0[2] = {};
    std::uint32_t Time = 0;
    std::uint32_t Root = 0;
    std::uint8_t Pad1[8] = {};
    std::int16_t RootX = 0;
    std::int16_t RootY = 0;
    std::uint8_t Pad2[7] = {};
    std::uint8_t DeviceId = 0;
};
static_assert(sizeof(FakeInputRequest) == 36);

std::int16_t Coordinate(int value) {
    return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

std::uint16_t Extent(int value) {
    return static_cast<std::uint16_t>(std::clamp(value, 1, 65535));
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

BenchConnection::BenchConnection(const char* displayName) {
    int screenNumber = 0;
    Connection_ = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(Connection_) != 0)
        throw std::runtime_error("cannot connect to the X display");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(Connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        throw std::runtime_error("the X display has no such screen");
    Root_ = screens.data->root;
    RootDepth_ = screens.data->root_depth;
    RootVisual_ = screens.data->root_visual;
    Width_ = screens.data->width_in_pixels;
    Height_ = screens.data->height_in_pixels;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(Connection_, &XtestExtension);
    if (xtest != nullptr && xtest->present != 0)
        XtestOpcode_ = xtest->major_opcode;
}

BenchConnection::~BenchConnection() {
    xcb_disconnect(Connection_);
}

void BenchConnection::Sync() const {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(Connection_, xcb_get_input_focus(Connection_), nullptr));
    if (!reply)
        throw std::runtime_error("the X connection broke");
}

void BenchConnection::FakeMotion(int x, int y) const {
    if (XtestOpcode_ == 0)
        throw std::runtime_error("the X server has no XTEST extension");
    FakeInputRequest request;
    request.Type = XCB_MOTION_NOTIFY;
    request.Root = Root_;
    request.RootX = Coordinate(x);
    request.RootY = Coordinate(y);
    // libxcb wants two spare entries before the request's own parts.
    iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    const xcb_protocol_request_t protocol{
        .count = 1, .ext = &XtestExtension, .opcode = XtestFakeInput, .isvoid = 1};
    xcb_send_request(Connection_, 0, parts + 2, &protocol);
    xcb_flush(Connection_);
}

void BenchConnection::WatchTopLevelMaps() const {
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(Connection_, Root_, XCB_CW_EVENT_MASK, &mask);
    Sync();
}

void BenchConnection::DrainEvents() const {
    Sync();
    while (xcb_generic_event_t* event = xcb_poll_for_event(Connection_))
        std::free(event);
}

std::optional<BenchConnection::Mapped>
BenchConnection::WaitForMappedClass(const std::string& wmClass,
                                    std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(Connection_)) {
            const Reply<xcb_generic_event_t> event(raw);
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY)
                continue;
            const auto now = std::chrono::steady_clock::now();
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            if (HasClass(map->window, wmClass))
                return Mapped{map->window, now};
        }
        if (xcb_connection_has_error(Connection_) != 0)
            throw std::runtime_error("the X connection broke");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{xcb_get_file_descriptor(Connection_), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
}

Rect BenchConnection::Geometry(std::uint32_t window) const {
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(Connection_, xcb_get_geometry(Connection_, window), nullptr));
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        Connection_, xcb_translate_coordinates(Connection_, window, Root_, 0, 0), nullptr));
    if (!geometry || !origin)
        return {};
    return {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool BenchConnection::HasClass(std::uint32_t window, const std::string& wmClass) const {
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        Connection_,
        xcb_get_property(Connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr));
    if (!reply)
        return false;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const std::string_view value(
        data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    // WM_CLASS is "instance\0class\0".
    const std::size_t split = value.find('\0');
    const std::string_view instance = value.substr(0, split);
    std::string_view cls = split == std::string_view::npos ? "" : value.substr(split + 1);
    if (!cls.empty() && cls.back() == '\0')
        cls.remove_suffix(1);
    return SameText(instance, wmClass) || SameText(cls, wmClass);
}

CheckerWindow::CheckerWindow(const BenchConnection& connection, Rect where)
    : Connection_(connection), Where_(where) {
    xcb_connection_t* c = connection.Get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    while (screens.rem > 0 && screens.data->root != connection.Root())
        xcb_screen_next(&screens);
    const std::uint32_t white = screens.data->white_pixel;
    const std::uint32_t black = screens.data->black_pixel;

    // A 2x2 tile is the whole pattern; the server repeats it as the window's background.
    const xcb_pixmap_t tile = xcb_generate_id(c);
    xcb_create_pixmap(c, connection.RootDepth_, tile, connection.Root(), 2, 2);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, tile, XCB_GC_FOREGROUND, &white);
    const xcb_rectangle_t all{0, 0, 2, 2};
    xcb_poly_fill_rectangle(c, tile, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &black);
    const xcb_point_t even[2] = {{0, 0}, {1, 1}};
    xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, tile, gc, 2, even);

    Window_ = xcb_generate_id(c);
    const std::uint32_t values[2] = {tile, 1};
    xcb_create_window(c, connection.RootDepth_, Window_, connection.Root(), Coordinate(where.X),
                      Coordinate(where.Y), Extent(where.Width), Extent(where.Height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.RootVisual_,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, Window_);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, tile);
    connection.Sync();
}

CheckerWindow::~CheckerWindow() {
    xcb_destroy_window(Connection_.Get(), Window_);
    xcb_flush(Connection_.Get());
}

} // namespace prismet::bench
