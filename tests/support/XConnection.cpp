/*
 * Wraps one xcb connection for tests that inspect and steer other clients' windows. Queries send a
 * request and block for its reply, while changes to windows end in Sync() so that the server has
 * handled them on return. Windows belong to other programs and can vanish between two calls, so
 * many queries answer with an empty or false result instead of throwing. To catch a new window,
 * call WatchTopLevelMaps() first, DrainEvents() to forget older maps, and then WaitForMapped().
 */
#include "XConnection.h"

#include "XcbReply.h"

#include <X11/Xauth.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace prismet::xtest {
namespace {

// The four-iterator form of equal() also compares lengths, so a prefix does not match. The casts
// matter because tolower() is undefined for negative char values.
bool SameText(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// A cookie for display ":N" as libxcb takes it.
struct Cookie {
    std::string Name;
    std::string Data;
};

// Returns the first entry whose display number fits; the entry's host is not compared. No file, an
// unreadable one or one without a fitting entry gives none.
std::optional<Cookie> CookieFor(const std::string& display, const std::filesystem::path& file) {
    if (file.empty())
        return std::nullopt;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"),
                                                             &std::fclose);
    if (!in)
        return std::nullopt;
    // ":1" becomes "1". A screen suffix would stay in, and ":1.0" would then not equal an entry
    // for "1".
    const std::string number = display.substr(display.find(':') + 1);
    while (Xauth* entry = XauReadAuth(in.get())) {
        // XauReadAuth() allocates each entry, so it is freed on every round; the text is copied
        // into the Cookie before that happens.
        const std::unique_ptr<Xauth, void (*)(Xauth*)> owned(entry, &XauDisposeAuth);
        // No number: a cookie for every display of the host (as mutter writes them).
        const std::string_view of(entry->number, entry->number_length);
        if (of.empty() || of == number)
            return Cookie{{entry->name, entry->name_length}, {entry->data, entry->data_length}};
    }
    return std::nullopt;
}

// xcb returns a connection object even when connecting failed, so callers must test it with
// xcb_connection_has_error() and disconnect it either way. Without a cookie, xcb looks for
// authorization by its own rules.
xcb_connection_t* Connect(const std::string& display, const std::filesystem::path& authority) {
    std::optional<Cookie> cookie = CookieFor(display, authority);
    if (!cookie)
        return xcb_connect(display.c_str(), nullptr);
    // These pointers lead into `cookie`, which has to live until the call below returns.
    xcb_auth_info_t auth{static_cast<int>(cookie->Name.size()), cookie->Name.data(),
                         static_cast<int>(cookie->Data.size()), cookie->Data.data()};
    return xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
}

} // namespace

XConnection::XConnection(const std::string& display, const std::filesystem::path& authority) {
    Connection_ = Connect(display, authority);
    if (const int error = xcb_connection_has_error(Connection_); error != 0) {
        // The destructor does not run for a constructor that throws, so the failed connection is
        // released here.
        xcb_disconnect(Connection_);
        throw std::runtime_error("cannot connect to X display " + display + " (xcb error " +
                                 std::to_string(error) + ")");
    }
    // The first screen of the display. Its data belongs to the connection and stays valid until
    // the disconnect.
    Screen_ = xcb_setup_roots_iterator(xcb_get_setup(Connection_)).data;
}

XConnection::~XConnection() {
    xcb_disconnect(Connection_);
}

bool XConnection::CanConnect(const std::string& display, const std::filesystem::path& authority) {
    xcb_connection_t* connection = Connect(display, authority);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

WindowId XConnection::Root() const {
    return Screen_->root;
}

// With a single screen, asking for 1 steps once, leaves no screens remaining and throws. A
// negative number takes no step and is refused by the same check.
WindowId XConnection::Root(int screen) const {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(Connection_));
    for (int i = 0; i < screen && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screen < 0 || screens.rem == 0)
        throw std::runtime_error("the display has no X screen " + std::to_string(screen));
    return screens.data->root;
}

Rect XConnection::ScreenArea() const {
    return {0, 0, Screen_->width_in_pixels, Screen_->height_in_pixels};
}

// The zero argument lets the server create the atom when it does not exist, so a missing name is
// no failure. Every call is a round trip, as nothing is cached here.
std::uint32_t XConnection::Atom(std::string_view name) const {
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        Connection_,
        xcb_intern_atom(Connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    if (!reply)
        throw std::runtime_error("cannot intern atom " + std::string(name));
    return reply->atom;
}

// An atom keeps its name as long as the server runs, so each is asked for once. A failed lookup is
// remembered too, as text such as "atom 300".
std::string XConnection::AtomName(std::uint32_t atom) const {
    auto name = AtomNames_.find(atom);
    if (name == AtomNames_.end()) {
        const XcbReply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(Connection_, xcb_get_atom_name(Connection_, atom), nullptr));
        std::string text =
            reply
                ? std::string(xcb_get_atom_name_name(reply.get()),
                              static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())))
                : "atom " + std::to_string(atom);
        name = AtomNames_.emplace(atom, std::move(text)).first;
    }
    return name->second;
}

// The server handles a connection's requests in order, so the reply to this harmless query proves
// that everything sent earlier has been processed. It throws when the connection is lost.
void XConnection::Sync() const {
    FocusedWindow();
}

bool XConnection::HasExtension(std::string_view name) const {
    const XcbReply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
        Connection_,
        xcb_query_extension(Connection_, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return reply && reply->present != 0;
}

// Keeps two cases apart: none when the window lacks the property, an exception when it cannot be
// read, for instance because the window is gone. The length limit counts 32-bit units, so at most
// 4096 items are returned.
std::optional<std::vector<std::uint32_t>> XConnection::Property32(WindowId window,
                                                                  std::string_view name) const {
    const auto cookie =
        xcb_get_property(Connection_, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    xcb_generic_error_t* error = nullptr;
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(Connection_, cookie, &error));
    // The error is allocated by xcb and owned here, so its code is saved before it is freed.
    if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        throw std::runtime_error("cannot read " + std::string(name) + " of window " +
                                 std::to_string(window) + " (X error " + std::to_string(code) +
                                 ")");
    }
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    if (reply->format != 32)
        throw std::runtime_error(std::string(name) + " is not a 32-bit property");
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The reply's length is in bytes: 12 bytes make 3 items.
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return std::vector<std::uint32_t>(items, items + count);
}

// Prefers the EWMH title and falls back to the older WM_NAME when that is absent, empty or not
// made of bytes. The limit of 256 units cuts a title at 1024 bytes. A vanished window has an empty
// title.
std::string XConnection::Title(WindowId window) const {
    for (const std::uint32_t property : {Atom("_NET_WM_NAME"), std::uint32_t{XCB_ATOM_WM_NAME}}) {
        const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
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

std::pair<std::string, std::string> XConnection::WmClass(WindowId window) const {
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        Connection_,
        xcb_get_property(Connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        nullptr));
    if (!reply)
        return {};
    // "instance\0class\0"
    const std::string_view value(
        static_cast<const char*>(xcb_get_property_value(reply.get())),
        static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    // For "xterm\0XTerm\0" the split is at 5, giving the instance "xterm" and the class "XTerm"
    // once its closing NUL is dropped. Without any NUL the whole value is the instance and the
    // class is empty.
    const std::size_t split = value.find('\0');
    const std::string_view instance = value.substr(0, split);
    std::string_view cls = split == std::string_view::npos ? "" : value.substr(split + 1);
    if (!cls.empty() && cls.back() == '\0')
        cls.remove_suffix(1);
    return {std::string(instance), std::string(cls)};
}

// An empty `wmClass` matches a window that has no WM_CLASS, because both parts are then empty.
bool XConnection::HasClass(WindowId window, std::string_view wmClass) const {
    const auto [instance, cls] = WmClass(window);
    return SameText(instance, wmClass) || SameText(cls, wmClass);
}

// In stacking order, bottom first. A window that is gone has no children.
std::vector<WindowId> XConnection::Children(WindowId window) const {
    const XcbReply<xcb_query_tree_reply_t> reply(
        xcb_query_tree_reply(Connection_, xcb_query_tree(Connection_, window), nullptr));
    if (!reply)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    return {children, children + xcb_query_tree_children_length(reply.get())};
}

// Viewable means that the window and all its ancestors are mapped, so a mapped client in a hidden
// frame does not count.
bool XConnection::Viewable(WindowId window) const {
    const XcbReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        Connection_, xcb_get_window_attributes(Connection_, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Climbs from parent to parent, one round trip per level. A window is inside itself, and a window
// that vanishes on the way gives false.
bool XConnection::IsInside(WindowId window, WindowId ancestor) const {
    while (window != XCB_NONE && window != Root()) {
        if (window == ancestor)
            return true;
        const XcbReply<xcb_query_tree_reply_t> reply(
            xcb_query_tree_reply(Connection_, xcb_query_tree(Connection_, window), nullptr));
        if (!reply)
            return false;
        window = reply->parent;
    }
    // The climb stops at the root without comparing it, so this is where the root can match as the
    // ancestor.
    return window == ancestor;
}

// The server reports a window's position relative to its parent, which may be a frame, so the
// corner is translated to root coordinates instead. If either reply is missing, the result is a
// default Rect.
Rect XConnection::Geometry(WindowId window) const {
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(Connection_, xcb_get_geometry(Connection_, window), nullptr));
    const XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        Connection_, xcb_translate_coordinates(Connection_, window, Root(), 0, 0), nullptr));
    if (!geometry || !origin)
        return {};
    return {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

// The value need not be a real window: X also uses 0 for no focus and 1 for focus following the
// pointer's root.
WindowId XConnection::FocusedWindow() const {
    const XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(Connection_, xcb_get_input_focus(Connection_), nullptr));
    if (!reply)
        throw std::runtime_error("lost the connection to the X server");
    return reply->focus;
}

// XCB_NONE when nobody owns the selection.
WindowId XConnection::SelectionOwner(std::string_view name) const {
    const XcbReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        Connection_, xcb_get_selection_owner(Connection_, Atom(name)), nullptr));
    if (!reply)
        throw std::runtime_error("lost the connection to the X server");
    return reply->owner;
}

// Looks at top-level windows and one level below them, which covers both unmanaged windows and
// clients directly inside a frame.
std::vector<WindowId> XConnection::ClientWindows(std::string_view wmClass) const {
    std::vector<WindowId> found;
    for (const WindowId top : Children(Root())) {
        if (!Viewable(top))
            continue;
        // A matching top-level window is taken whole; its children are skipped so that one client
        // is not listed twice.
        if (HasClass(top, wmClass)) {
            found.push_back(top);
            continue;
        }
        for (const WindowId inner : Children(top))
            if (HasClass(inner, wmClass) && Viewable(inner))
                found.push_back(inner);
    }
    return found;
}

// With an empty event mask, the server delivers the message to the client that created the window.
// That client decides whether to close, so the window may well still exist on return.
void XConnection::RequestClose(WindowId window) const {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(Connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    Sync();
}

// On return the server has passed the request on, but the window manager acts on it in its own
// time, so callers must still wait for the focus to change.
void XConnection::Activate(WindowId window) const {
    xcb_ewmh_connection_t ewmh{};
    if (xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(Connection_, &ewmh), nullptr) == 0)
        throw std::runtime_error("cannot intern the EWMH atoms");
    // A pager's request, which the window manager obeys without focus-stealing checks.
    xcb_ewmh_request_change_active_window(&ewmh, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                          XCB_CURRENT_TIME, XCB_NONE);
    // Frees what the atom setup allocated inside `ewmh`; the connection itself stays open.
    xcb_ewmh_connection_wipe(&ewmh);
    Sync();
}

// Without a sibling named, "below" means the bottom of the stack.
void XConnection::Lower(WindowId window) const {
    const std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(Connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    Sync();
}

// Selecting this on the root reports maps of its direct children only, hence frames rather than
// the clients within. The mask replaces whatever this connection had selected on the root before.
// After the Sync(), no later map is missed.
void XConnection::WatchTopLevelMaps() const {
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(Connection_, Root(), XCB_CW_EVENT_MASK, &mask);
    Sync();
}

// The round trip comes first: events the server sent before its reply are then already in the
// queue and get discarded with the rest.
void XConnection::DrainEvents() const {
    Sync();
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(Connection_)}) {
    }
}

// Searches depth first and tests `window` itself even at depth 0. A depth of 2 reaches its
// grandchildren.
std::optional<WindowId> XConnection::ClientInside(WindowId window, std::string_view wmClass,
                                                  int depth) const {
    if (HasClass(window, wmClass))
        return window;
    if (depth <= 0)
        return std::nullopt;
    for (const WindowId child : Children(window))
        if (const std::optional<WindowId> found = ClientInside(child, wmClass, depth - 1))
            return found;
    return std::nullopt;
}

// Events already queued count as well, so a map between WatchTopLevelMaps() and this call is
// found. The time returned is when the client was seen to be viewable, not when the server mapped
// it. None is returned once the deadline has passed.
std::optional<XConnection::Mapped>
XConnection::WaitForMapped(std::string_view wmClass,
                           std::chrono::steady_clock::time_point deadline) const {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // Empties the queue before sleeping, because poll() watches only the socket and cannot see
        // events that xcb read earlier along with a reply.
        while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(Connection_)}) {
            // The top bit marks events sent by another client. Masking it makes 147 count as 19,
            // MapNotify, too.
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY)
                continue;
            // Taken before the search below, whose round trips would otherwise add to the measured
            // time.
            auto at = Clock::now();
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            // A frame holds the client one or two levels down (openbox: frame, then client).
            const std::optional<WindowId> client = ClientInside(map->window, wmClass, 2);
            if (!client)
                continue;
            // A frame may be shown before the client in it; it shows once both are.
            const auto shownBy = at + std::chrono::seconds(2);
            bool shown = Viewable(*client);
            // Bounded by its own two seconds and not by `deadline`. A client that stays hidden
            // that long is passed over, and the next event is examined.
            while (!shown && Clock::now() < shownBy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                shown = Viewable(*client);
                // Moves the time along with each check, so that it belongs to the check that found
                // the client shown.
                at = Clock::now();
            }
            if (shown)
                return Mapped{*client, at};
        }
        // A broken connection also yields no events, so without this test it would look like a
        // quiet one until the deadline.
        if (xcb_connection_has_error(Connection_) != 0)
            throw std::runtime_error("lost the connection to the X server");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // The cast above rounds down, so one millisecond is added to avoid waking just short of
        // the deadline: 5.7 ms left sleeps for 6. Sleeps are capped at a second, after which the
        // connection is tested again.
        pollfd fd{xcb_get_file_descriptor(Connection_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
}

// A type the server did not report counts as 0 and is not added to the map.
long long XConnection::Resources::Count(const std::string& type) const {
    const auto it = Counts.find(type);
    return it == Counts.end() ? 0 : it->second;
}

// Adds up objects of every type; PixmapBytes is a separate measure and is not part of it.
long long XConnection::Resources::Total() const {
    long long total = 0;
    for (const auto& [type, count] : Counts)
        total += count;
    return total;
}

// Client 0 in the request stands for all clients, whose PIDs are then compared here. A process
// with several connections yields one resource base for each.
std::vector<std::uint32_t> XConnection::ClientsOf(int pid) const {
    const xcb_res_client_id_spec_t byPid{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const XcbReply<xcb_res_query_client_ids_reply_t> ids(xcb_res_query_client_ids_reply(
        Connection_, xcb_res_query_client_ids(Connection_, 1, &byPid), nullptr));
    if (!ids)
        throw std::runtime_error("X-Resource did not list the clients");
    std::vector<std::uint32_t> bases;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it))
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1 &&
            static_cast<int>(*xcb_res_client_id_value_value(it.data)) == pid)
            bases.push_back(it.data->spec.client);
    return bases;
}

// None means the server lacks X-Resource. When the extension is there but no client fits, the
// result is a Resources with zero clients, so callers should tell the two apart.
std::optional<XConnection::Resources>
XConnection::ResourcesOf(int pid, const std::vector<WindowId>& windows) const {
    // This reply is cached by xcb and owned by the connection, so it must not be freed like the
    // others.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(Connection_, &xcb_res_id);
    if (extension == nullptr || extension->present == 0)
        return std::nullopt;

    // The clients, by resource base: those with that PID, else those owning `windows`.
    std::vector<std::uint32_t> bases = ClientsOf(pid);
    if (bases.empty() && !windows.empty()) {
        const XcbReply<xcb_res_query_clients_reply_t> clients(
            xcb_res_query_clients_reply(Connection_, xcb_res_query_clients(Connection_), nullptr));
        for (auto it = clients ? xcb_res_query_clients_clients_iterator(clients.get())
                               : xcb_res_client_iterator_t{};
             it.rem > 0; xcb_res_client_next(&it))
            if (std::any_of(windows.begin(), windows.end(), [&](WindowId w) {
                    // An id is the client's base plus bits within its mask: with mask 0x1fffff,
                    // window 0x0400000a leaves 0x04000000, the owner's base. A client owning
                    // several of the windows is still added once.
                    return (w & ~it.data->resource_mask) == it.data->resource_base;
                }))
                bases.push_back(it.data->resource_base);
    }

    Resources resources;
    for (const std::uint32_t base : bases) {
        const XcbReply<xcb_res_query_client_resources_reply_t> types(
            xcb_res_query_client_resources_reply(
                Connection_, xcb_res_query_client_resources(Connection_, base), nullptr));
        // A missing reply, as from a client that has just left, becomes an iterator with nothing
        // remaining, so the loop is skipped. Counts of one type add up over all connections: 3 and
        // 2 give 5.
        for (auto it = types ? xcb_res_query_client_resources_types_iterator(types.get())
                             : xcb_res_type_iterator_t{};
             it.rem > 0; xcb_res_type_next(&it))
            resources.Counts[AtomName(it.data->resource_type)] += it.data->count;
        const XcbReply<xcb_res_query_client_pixmap_bytes_reply_t> bytes(
            xcb_res_query_client_pixmap_bytes_reply(
                Connection_, xcb_res_query_client_pixmap_bytes(Connection_, base), nullptr));
        // The size arrives as two 32-bit halves, and the upper one is widened before the shift so
        // that its bits survive: an overflow of 1 with 16 bytes is 4294967312.
        if (bytes)
            resources.PixmapBytes +=
                static_cast<unsigned long long>(bytes->bytes_overflow) << 32 | bytes->bytes;
        ++resources.Clients;
    }
    return resources;
}

} // namespace prismet::xtest
