/*
 * Drives and inspects an X server for the benchmarks over plain libxcb: fake input, window lookup
 * and waiting, pixel reads, per-client resource counts, a checkered test window and a thread that
 * moves the pointer over a band. Most queries are round trips that block for the reply; a window
 * that has vanished gives an empty or false answer, while a failed Sync throws. To wait for a
 * window, WatchTopLevelMaps must come first on the same connection, then optionally DrainEvents to
 * drop older maps, then one of the waits. The pointer thread sends its moves through its own X_
 * member.
 */
#include "BenchXcb.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/uio.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace prismet::bench {
namespace {

// libxcb hands out replies, events and errors as malloc'ed blocks, so they must go back through
// free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// XTEST FakeInput written by hand over libxcb's extension interface: one fixed 36-byte request,
// and no extra development package for a single call.
xcb_extension_t XtestExtension{"XTEST", 0};
// Minor opcode of the request; the major one is assigned by the server, and libxcb looks it up
// through the extension record.
constexpr std::uint8_t XtestFakeInput = 2;

// The field order and padding are the wire layout of the request, so nothing may be moved or
// resized. xcb_send_request writes the two opcodes and Length itself (36 bytes are 9 words), which
// is why the callers leave them at 0 and pass a request that is not const. Time 0 means no delay.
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

// X-Resource 1.2, also by hand, for the same reason: four small requests, read back from the
// raw replies.
xcb_extension_t ResExtension{"X-Resource", 0};
constexpr std::uint8_t ResQueryClients = 1;
constexpr std::uint8_t ResQueryClientResources = 2;
constexpr std::uint8_t ResQueryClientPixmapBytes = 3;
constexpr std::uint8_t ResQueryClientIds = 4;
constexpr std::uint32_t ResLocalClientPidMask = 2;
// Every reply starts with 32 bytes; the lists of these replies follow them.
constexpr std::size_t ReplyHeader = 32;

// Copies instead of casting, so the offset needs no alignment. No byte swapping is needed: the
// server answers in the byte order the client announced.
std::uint32_t Word(const std::uint8_t* data, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// Protocol coordinates are signed 16-bit. Clamping turns 40000 into 32767, where a bare cast would
// wrap to a negative position.
std::int16_t Coordinate(int value) {
    return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

// The lower bound is 1 because the server refuses a window of zero width or height.
std::uint16_t Extent(int value) {
    return static_cast<std::uint16_t>(std::clamp(value, 1, 65535));
}

// The casts to unsigned char matter: tolower is undefined for negative values, which a plain char
// above 127 can be.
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
    // xcb_connect reports failure through the object it returns, not through a null pointer, so
    // the error state has to be asked for.
    if (xcb_connection_has_error(Connection_) != 0)
        throw std::runtime_error("cannot connect to the X display");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(Connection_));
    // Steps to the screen that the display name selects; rem counts the screens left and reaches 0
    // if the number is too high.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        throw std::runtime_error("the X display has no such screen");
    Root_ = screens.data->root;
    RootDepth_ = screens.data->root_depth;
    RootVisual_ = screens.data->root_visual;
    Width_ = screens.data->width_in_pixels;
    Height_ = screens.data->height_in_pixels;
    // This reply belongs to the connection's cache and must not be freed, hence no Reply here. An
    // opcode of 0 is what the methods below take to mean that the extension is absent.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(Connection_, &XtestExtension);
    if (xtest != nullptr && xtest->present != 0)
        XtestOpcode_ = xtest->major_opcode;
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(Connection_, &ResExtension);
    if (res != nullptr && res->present != 0)
        ResOpcode_ = res->major_opcode;

    const xcb_setup_t* setup = xcb_get_setup(Connection_);
    // The root visual is known only by its ID; its channel masks, which PixelAt needs, are found
    // by searching the visuals of each depth.
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem > 0;
         xcb_depth_next(&depths))
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals))
            if (visuals.data->visual_id == RootVisual_) {
                RedMask_ = visuals.data->red_mask;
                GreenMask_ = visuals.data->green_mask;
                BlueMask_ = visuals.data->blue_mask;
            }
    // Depth and storage size differ: a pixel of depth 24 usually takes 32 bits in an image, so the
    // size comes from the server's format list.
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats))
        if (formats.data->depth == RootDepth_)
            BitsPerPixel_ = formats.data->bits_per_pixel;
    MsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
}

BenchConnection::~BenchConnection() {
    xcb_disconnect(Connection_);
}

// A round trip used as a barrier. The server handles one connection's requests in order, so once
// this cheap query is answered, whatever was sent before it has been processed.
void BenchConnection::Sync() const {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(Connection_, xcb_get_input_focus(Connection_), nullptr));
    if (!reply)
        throw std::runtime_error("the X connection broke");
}

// Moves the pointer to an absolute position on the root window; Detail stays 0, which XTEST reads
// as absolute for motion. The request has no reply and is only flushed, so a caller that needs the
// move processed must call Sync afterwards.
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

// Sends one half of a keystroke, so a caller must pair each press with a release or the key stays
// down. The keycode can come from Keycode.
void BenchConnection::FakeKey(std::uint8_t keycode, bool press) const {
    if (XtestOpcode_ == 0)
        throw std::runtime_error("the X server has no XTEST extension");
    FakeInputRequest request;
    request.Type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    request.Detail = keycode;
    request.Root = XCB_NONE;
    iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    const xcb_protocol_request_t protocol{
        .count = 1, .ext = &XtestExtension, .opcode = XtestFakeInput, .isvoid = 1};
    xcb_send_request(Connection_, 0, parts + 2, &protocol);
    xcb_flush(Connection_);
}

std::uint8_t BenchConnection::Keycode(std::uint32_t keysym) const {
    const xcb_setup_t* setup = xcb_get_setup(Connection_);
    const std::uint8_t first = setup->min_keycode;
    // Both ends are included: keycodes 8 to 255 make 248.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    const Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        Connection_, xcb_get_keyboard_mapping(Connection_, first, count), nullptr));
    if (!reply)
        throw std::runtime_error("the X connection broke");
    // The symbols lie key after key, perKey for each. With first = 8 and perKey = 7, index 217 is
    // column 0 of key 217 / 7 = 31, so keycode 39.
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    const int perKey = std::max<int>(1, reply->keysyms_per_keycode);
    // The unshifted symbol of each key first, so the plain key is the one pressed.
    for (int column = 0; column < perKey; ++column)
        for (int index = column; index < total; index += perKey)
            if (syms[index] == keysym)
                return static_cast<std::uint8_t>(first + index / perKey);
    // Reached when no column of any key matches; callers get an exception, never a keycode of 0.
    throw std::runtime_error("no key of the X server's keyboard carries keysym " +
                             std::to_string(keysym));
}

// Creates the atom if the server does not have it yet (the 0 is only_if_exists). A failed request
// gives XCB_ATOM_NONE.
std::uint32_t BenchConnection::Atom(const std::string& name) const {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        Connection_,
        xcb_intern_atom(Connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
}

// Reads the first 32-bit item of a property of any type; the length of 1 in the request counts
// 4-byte units.
std::optional<std::uint32_t> BenchConnection::Property32(std::uint32_t window,
                                                         const std::string& name) const {
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        Connection_,
        xcb_get_property(Connection_, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
        nullptr));
    // A property that is not set still gets a reply, with format 0 and no data, so the null test
    // alone would not catch it.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// Prefers the EWMH title and falls back to the older WM_NAME when that is missing or empty. Reads
// at most 256 units of 4 bytes, so a title is cut at 1024 bytes, and the bytes are returned
// without conversion.
std::string BenchConnection::Title(std::uint32_t window) const {
    for (const std::uint32_t property : {Atom("_NET_WM_NAME"), std::uint32_t{XCB_ATOM_WM_NAME}}) {
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            Connection_,
            xcb_get_property(Connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr));
        if (reply && reply->format == 8 && xcb_get_property_value_length(reply.get()) > 0)
            return std::string(
                static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }
    return {};
}

// Direct children in stacking order, bottom first. A window that is already gone gives an empty
// list, the same as one without children.
std::vector<std::uint32_t> BenchConnection::Children(std::uint32_t window) const {
    const Reply<xcb_query_tree_reply_t> reply(
        xcb_query_tree_reply(Connection_, xcb_query_tree(Connection_, window), nullptr));
    if (!reply)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    return {children, children + xcb_query_tree_children_length(reply.get())};
}

// Viewable is stricter than mapped: the ancestors must be mapped too. A client mapped inside a
// frame that is still hidden therefore gives false.
bool BenchConnection::Viewable(std::uint32_t window) const {
    const Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        Connection_, xcb_get_window_attributes(Connection_, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Climbs from the window through its parents, one round trip a level, and counts a window as
// inside itself. A window that disappears on the way gives false.
bool BenchConnection::IsInside(std::uint32_t window, std::uint32_t ancestor) const {
    while (window != XCB_NONE && window != Root_) {
        if (window == ancestor)
            return true;
        const Reply<xcb_query_tree_reply_t> reply(
            xcb_query_tree_reply(Connection_, xcb_query_tree(Connection_, window), nullptr));
        if (!reply)
            return false;
        window = reply->parent;
    }
    // The loop stops at the root without comparing it, so this line is what makes an attached
    // window count as inside the root.
    return window == ancestor;
}

// The result need not be a window: the protocol also uses 0 for no focus and 1 for focus that
// follows the pointer's root.
std::uint32_t BenchConnection::FocusWindow() const {
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(Connection_, xcb_get_input_focus(Connection_), nullptr));
    if (!reply)
        throw std::runtime_error("the X connection broke");
    return reply->focus;
}

// Asks the window manager to activate the window, by the EWMH message. Sync proves only that the
// server has taken the message; the focus changes later, when the window manager acts, so callers
// have to wait for the result.
void BenchConnection::Activate(std::uint32_t window) const {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = Atom("_NET_ACTIVE_WINDOW");
    // Source 2: a pager, which the window manager obeys without focus-stealing checks.
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    // The event names the target window but is sent to the root, with the masks by which a window
    // manager listens there.
    xcb_send_event(Connection_, 0, Root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    Sync();
}

// The polite close: the program is asked to close its window and may take its time or refuse, so
// the window can still exist on return.
void BenchConnection::Close(std::uint32_t window) const {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = Atom("WM_PROTOCOLS");
    message.data.data32[0] = Atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events it selected.
    xcb_send_event(Connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    Sync();
}

// Reads one pixel of the root, including the windows that cover it, and returns it as 0xRRGGBB. A
// position off the screen makes the request fail and gives nullopt.
std::optional<std::uint32_t> BenchConnection::PixelAt(int x, int y) const {
    const Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(Connection_,
                            xcb_get_image(Connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, Root_,
                                          Coordinate(x), Coordinate(y), 1, 1, ~0u),
                            nullptr));
    // The pixel is assembled in 32 bits, so formats above 4 bytes, and those below one whole byte,
    // are turned down.
    const int bytes = BitsPerPixel_ / 8;
    if (!reply || bytes <= 0 || bytes > 4 || xcb_get_image_data_length(reply.get()) < bytes)
        return std::nullopt;
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    std::uint32_t pixel = 0;
    // Takes the most significant byte first in either order. In an LSB-first image the bytes CC 66
    // 33 00 are read from the last to the first and give 0x003366CC.
    for (int i = 0; i < bytes; ++i)
        pixel = pixel << 8 | data[MsbFirst_ ? i : bytes - 1 - i];
    // Each channel to 8 bits; the benchmarks' servers have 8-bit channels, so this is exact.
    const auto channel = [pixel](std::uint32_t mask) -> std::uint32_t {
        if (mask == 0)
            return 0;
        // The mask gives both width and position: 0xFF0000 has 8 bits starting at bit 16, so
        // 0x3366CC yields 0x33. A 10-bit 1023 is shifted down to 255; a 5-bit 31 is shifted up to
        // 248.
        const int bits = std::popcount(mask);
        const std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
        return bits >= 8 ? value >> (bits - 8) : value << (8 - bits);
    };
    return channel(RedMask_) << 16 | channel(GreenMask_) << 8 | channel(BlueMask_);
}

// Selects events about the root's direct children, without which the two waits below would see no
// map events. The final Sync ensures that the selection is in force before the caller starts a
// program.
void BenchConnection::WatchTopLevelMaps() const {
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(Connection_, Root_, XCB_CW_EVENT_MASK, &mask);
    Sync();
}

void BenchConnection::DrainEvents() const {
    // The round trip comes first because the server sends events caused by earlier requests ahead
    // of the reply; the loop then finds them already received.
    Sync();
    while (xcb_generic_event_t* event = xcb_poll_for_event(Connection_))
        std::free(event);
}

// Waits until a top-level window that itself has the class is mapped. A window manager's frame
// does not match, unlike in WaitForMappedClient. Returns nullopt at the deadline and throws if the
// connection breaks.
std::optional<BenchConnection::Mapped>
BenchConnection::WaitForMappedClass(const std::string& wmClass,
                                    std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(Connection_)) {
            const Reply<xcb_generic_event_t> event(raw);
            // The top bit marks events sent by another client with SendEvent and is masked off
            // before comparing.
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY)
                continue;
            // Taken before HasClass, so that its round trip does not count towards the measured
            // time.
            const auto now = std::chrono::steady_clock::now();
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            if (HasClass(map->window, wmClass))
                return Mapped{map->window, now};
        }
        // A broken connection also makes xcb_poll_for_event return null, which would otherwise
        // look like a quiet one.
        if (xcb_connection_has_error(Connection_) != 0)
            throw std::runtime_error("the X connection broke");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // The event queue has to be emptied before this sleep. Waiting for HasClass's reply can
        // move events from the socket into libxcb's queue, where poll cannot see them.
        pollfd fd{xcb_get_file_descriptor(Connection_), POLLIN, 0};
        // The remaining time was cut to whole milliseconds, so one is added: 10.7 ms left sleeps
        // 11, not 10. The cap of 1000 makes the loop look at the connection at least once a
        // second.
        poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
}

// Depth-first search that tests the window before its children. A depth of 2 reaches
// grandchildren, 0 the window alone; each window tested costs at least one round trip.
std::optional<std::uint32_t>
BenchConnection::ClientInside(std::uint32_t window, const std::string& wmClass, int depth) const {
    if (HasClass(window, wmClass))
        return window;
    if (depth <= 0)
        return std::nullopt;
    for (const std::uint32_t child : Children(window))
        if (const std::optional<std::uint32_t> found = ClientInside(child, wmClass, depth - 1))
            return found;
    return std::nullopt;
}

// Like WaitForMappedClass, but also finds a client inside the mapped window, and returns the
// client, not its frame. The time returned is that of the client being viewable.
std::optional<BenchConnection::Mapped>
BenchConnection::WaitForMappedClient(const std::string& wmClass,
                                     std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(Connection_)) {
            const Reply<xcb_generic_event_t> event(raw);
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY)
                continue;
            const auto now = std::chrono::steady_clock::now();
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            // A frame holds the client one or two levels down (openbox: frame, then client).
            const std::optional<std::uint32_t> client = ClientInside(map->window, wmClass, 2);
            // Another program's window, or one whose class is not set yet, is passed over; a later
            // map event is then needed to find it.
            if (!client)
                continue;
            // Should the frame be shown before the client in it is mapped, it shows once both are.
            const auto shownBy = now + std::chrono::seconds(2);
            // If the client is viewable at once, the time of the map event stands, free of the
            // lookups since. Otherwise it becomes the time just after the successful check, about
            // a millisecond coarse plus the query.
            auto at = now;
            bool shown = Viewable(*client);
            while (!shown && std::chrono::steady_clock::now() < shownBy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                shown = Viewable(*client);
                at = std::chrono::steady_clock::now();
            }
            // A client that does not show within the two seconds is dropped and the wait goes on
            // with the next event.
            if (shown)
                return Mapped{*client, at};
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

// Visible windows of the class, bottom of the stack first, looked for among the top-level windows
// and their direct children. For a framed window the client is listed, not the frame.
std::vector<std::uint32_t> BenchConnection::ClientWindows(const std::string& wmClass) const {
    std::vector<std::uint32_t> found;
    for (const std::uint32_t top : Children(Root_)) {
        if (!Viewable(top))
            continue;
        if (HasClass(top, wmClass)) {
            found.push_back(top);
            // A match is not searched further, so its own subwindows of the same class are not
            // counted as more windows.
            continue;
        }
        for (const std::uint32_t inner : Children(top))
            if (HasClass(inner, wmClass) && Viewable(inner))
                found.push_back(inner);
    }
    return found;
}

// Position on the root and size without the border. A window that has gone gives an empty Rect.
Rect BenchConnection::Geometry(std::uint32_t window) const {
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(Connection_, xcb_get_geometry(Connection_, window), nullptr));
    // The geometry reply's own position is relative to the parent. With a frame at (100, 100) and
    // the client at (1, 20) in it, translating the client's origin gives (101, 120).
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        Connection_, xcb_translate_coordinates(Connection_, window, Root_, 0, 0), nullptr));
    if (!geometry || !origin)
        return {};
    return {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

// Compares without regard to case and accepts either half of WM_CLASS. A window without the
// property gives two empty strings, which match only an empty wmClass.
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

// A type the clients hold nothing of is absent from the map and counts as 0; find keeps this
// lookup from adding it.
long long BenchConnection::Resources::Count(const std::string& type) const {
    const auto it = Counts.find(type);
    return it == Counts.end() ? 0 : it->second;
}

long long BenchConnection::Resources::Total() const {
    long long total = 0;
    for (const auto& [type, count] : Counts)
        total += count;
    return total;
}

// Adds up what the server holds for a process, over each of its connections. nullopt means that
// the extension is absent; if no client matches, the result is present with Clients at 0. A
// request that fails, for instance because a client has just left, throws.
std::optional<BenchConnection::Resources>
BenchConnection::ResourcesOf(int pid, const std::vector<std::uint32_t>& windows) const {
    if (ResOpcode_ == 0)
        return std::nullopt;
    // A request of `words` 32-bit words (the header word included) with a reply.
    const auto ask = [this](std::uint8_t opcode, std::vector<std::uint32_t> words) {
        // The words are taken by value because libxcb writes the opcodes and the length into the
        // first one, which callers pass as 0.
        iovec parts[3] = {};
        parts[2].iov_base = words.data();
        parts[2].iov_len = words.size() * sizeof(std::uint32_t);
        const xcb_protocol_request_t protocol{
            .count = 1, .ext = &ResExtension, .opcode = opcode, .isvoid = 0};
        // The checked flag makes an error arrive at xcb_wait_for_reply below instead of in the
        // event queue, where the map waits would meet it.
        const unsigned int sequence =
            xcb_send_request(Connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol);
        xcb_generic_error_t* error = nullptr;
        Reply<std::uint8_t> reply(
            static_cast<std::uint8_t*>(xcb_wait_for_reply(Connection_, sequence, &error)));
        std::free(error);
        if (!reply)
            throw std::runtime_error("an X-Resource request failed");
        return reply;
    };
    // The length of a reply past its first 32 bytes, in bytes.
    const auto extra = [](const Reply<std::uint8_t>& reply) {
        return static_cast<std::size_t>(Word(reply.get(), 4)) * 4;
    };

    // The clients, by resource base: those with that PID, else those owning `windows`.
    std::vector<std::uint32_t> bases;
    // After the header word: one query, for client 0, which stands for all clients, asking for
    // their local PIDs.
    const Reply<std::uint8_t> ids = ask(ResQueryClientIds, {0, 1, 0, ResLocalClientPidMask});
    {
        const std::size_t count = Word(ids.get(), 8);
        const std::size_t end = ReplyHeader + extra(ids);
        std::size_t at = ReplyHeader;
        // Records vary in size: client, mask and byte length take 12 bytes, then the value
        // follows. A PID has length 4, so the next record starts 16 bytes on. Each read is checked
        // against the end of the reply as well as the count.
        for (std::size_t i = 0; i < count && at + 12 <= end; ++i) {
            const std::uint32_t client = Word(ids.get(), at);
            const std::uint32_t mask = Word(ids.get(), at + 4);
            const std::size_t length = Word(ids.get(), at + 8);
            if ((mask & ResLocalClientPidMask) != 0 && length >= 4 && at + 16 <= end &&
                static_cast<int>(Word(ids.get(), at + 12)) == pid)
                bases.push_back(client);
            at += 12 + length;
        }
    }
    // Used when the server reports no client with that PID: the owner is then found from the
    // windows, as an ID carries its client's base in the bits outside the mask. With mask
    // 0x1FFFFF, window 0x2A00007 belongs to base 0x2A00000.
    if (bases.empty() && !windows.empty()) {
        const Reply<std::uint8_t> clients = ask(ResQueryClients, {0});
        const std::size_t count = Word(clients.get(), 8);
        for (std::size_t i = 0;
             i < count && ReplyHeader + 8 * i + 8 <= ReplyHeader + extra(clients); ++i) {
            const std::uint32_t base = Word(clients.get(), ReplyHeader + 8 * i);
            const std::uint32_t mask = Word(clients.get(), ReplyHeader + 8 * i + 4);
            if (std::any_of(windows.begin(), windows.end(),
                            [&](std::uint32_t w) { return (w & ~mask) == base; }))
                bases.push_back(base);
        }
    }

    Resources resources;
    for (const std::uint32_t base : bases) {
        const Reply<std::uint8_t> types = ask(ResQueryClientResources, {0, base});
        const std::size_t count = Word(types.get(), 8);
        for (std::size_t i = 0; i < count && ReplyHeader + 8 * i + 8 <= ReplyHeader + extra(types);
             ++i) {
            const std::uint32_t atom = Word(types.get(), ReplyHeader + 8 * i);
            // An atom keeps its name as long as the server runs, so names are kept across calls
            // and repeated samples skip this round trip.
            auto name = AtomNames_.find(atom);
            if (name == AtomNames_.end()) {
                const Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(
                    Connection_, xcb_get_atom_name(Connection_, atom), nullptr));
                std::string text =
                    reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                        static_cast<std::size_t>(
                                            xcb_get_atom_name_name_length(reply.get())))
                          : "atom " + std::to_string(atom);
                name = AtomNames_.emplace(atom, std::move(text)).first;
            }
            // Adds instead of assigning, so that several connections of one process are summed by
            // type.
            resources.Counts[name->second] += Word(types.get(), ReplyHeader + 8 * i + 4);
        }
        const Reply<std::uint8_t> bytes = ask(ResQueryClientPixmapBytes, {0, base});
        // The size comes as a low word and an overflow word. The cast must come before the shift:
        // an overflow of 1 with a low word of 0 is 4294967296 bytes.
        resources.PixmapBytes +=
            static_cast<unsigned long long>(Word(bytes.get(), 12)) << 32 | Word(bytes.get(), 8);
        ++resources.Clients;
    }
    return resources;
}

// Shows a window whose neighbouring pixels alternate between black and white. It is destroyed
// through the same connection, which therefore has to stay open longer than the window.
CheckerWindow::CheckerWindow(const BenchConnection& connection, Rect where)
    : Connection_(connection), Where_(where) {
    xcb_connection_t* c = connection.Get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // A white or black pixel value belongs to a screen, so the one whose root the connection uses
    // is looked up again.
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
    // The fill matters because a new pixmap's contents are undefined. After it, the two points
    // painted black leave pixels with even x + y black and odd ones white, counted from the
    // window's corner.
    xcb_poly_fill_rectangle(c, tile, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &black);
    const xcb_point_t even[2] = {{0, 0}, {1, 1}};
    xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, tile, gc, 2, even);

    Window_ = xcb_generate_id(c);
    // The values must follow the order of the mask bits, background pixmap first.
    // Override-redirect keeps the window manager from framing or moving the window, so it lands
    // exactly where asked.
    const std::uint32_t values[2] = {tile, 1};
    xcb_create_window(c, connection.RootDepth_, Window_, connection.Root(), Coordinate(where.X),
                      Coordinate(where.Y), Extent(where.Width), Extent(where.Height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.RootVisual_,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, Window_);
    // Freeing these here is allowed: the server keeps the tile for as long as the window uses it
    // as background.
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, tile);
    connection.Sync();
}

// Puts the window beneath its siblings; the Sync means the new order is in force on return.
void CheckerWindow::Lower() const {
    const std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(Connection_.Get(), Window_, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    Connection_.Sync();
}

CheckerWindow::~CheckerWindow() {
    xcb_destroy_window(Connection_.Get(), Window_);
    // A flush and not a Sync, which could throw out of the destructor.
    xcb_flush(Connection_.Get());
}

// The thread runs as soon as Thread_ is constructed, so the other members that Run uses have to be
// declared before it.
PointerMover::PointerMover(Rect band, std::chrono::microseconds period)
    : Band_(band), Period_(period), Thread_([this](std::stop_token stop) { Run(stop); }) {
}

PointerMover::~PointerMover() {
    // Run looks at the stop request once per step, so the join can take up to one period.
    Thread_.request_stop();
    Thread_.join();
}

void PointerMover::Run(const std::stop_token& stop) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long periodNs = static_cast<long>(Period_.count()) * 1000L;
    // One column is held back for the ++px below: in a band 100 wide, k % 99 reaches 98 and the
    // shift at most 99. The max keeps the remainders from dividing by zero in a tiny band.
    const long width = std::max(1, Band_.Width - 1);
    const long height = std::max(1, Band_.Height);
    for (long long k = 0; !stop.stop_requested(); ++k) {
        // Steps from the previous target and not from the current time, so delays do not add up.
        // After a late step the targets already past return at once and the thread catches up.
        next.tv_nsec += periodNs;
        // A loop, since a period can exceed a second: 2.5 s carries twice.
        while (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        // clock_nanosleep returns its error instead of setting errno. The target is absolute, so
        // after a signal the same call simply resumes.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        int px = Band_.X + static_cast<int>(k % width);
        const int py = Band_.Y + static_cast<int>((k / width) % height);
        // The parity of x + y to land on, which decides the colour on a checkered pattern. It
        // holds for two steps and then flips: 0, 0, 1, 1 for k = 0 to 3.
        const int wanted = static_cast<int>((k >> 1) & 1);
        if (((px + py) & 1) != wanted)
            ++px;
        X_.FakeMotion(px, py);
        // Keep the request queue short without waiting at every step.
        if (k % 64 == 63)
            X_.Sync();
        // Stored after the send, so the count covers moves handed to X, though the server may not
        // have processed the latest ones.
        Steps_.store(k + 1);
    }
}

} // namespace prismet::bench
