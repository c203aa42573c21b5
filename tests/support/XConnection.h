#pragma once

#include "Rect.h"
#include "WindowId.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct xcb_connection_t;
struct xcb_screen_t;

namespace prismet::xtest {

// One xcb connection to a display, for what is too frequent or too precise to ask a tool for:
// readiness polling, window lookups, screen grabs, client messages, a client's X resources.
class XConnection {
public:
    // Connects to `display` (":N") with its cookie from the Xauthority file `authority`; with no
    // such file or cookie, libxcb's own choice (this process's XAUTHORITY). Throws
    // std::runtime_error if that fails.
    explicit XConnection(const std::string& display, const std::filesystem::path& authority = {});
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // Whether a connection to `display` can be made right now.
    static bool CanConnect(const std::string& display, const std::filesystem::path& authority = {});

    xcb_connection_t* Raw() const { return Connection_; }
    // The first screen, the one the sessions' clients are on.
    xcb_screen_t* Screen() const { return Screen_; }
    WindowId Root() const;
    // The root of X screen `screen` of the display (0 for the first); throws if it has none.
    WindowId Root(int screen) const;
    Rect ScreenArea() const;

    // Interns `name` (creating the atom if needed).
    std::uint32_t Atom(std::string_view name) const;
    // Round trip: returns once the server has processed everything sent before.
    void Sync() const;
    // Whether the server offers the extension of that name ("DAMAGE", "RECORD", ...).
    bool HasExtension(std::string_view name) const;

    // ---- Windows -------------------------------------------------------------------------

    // The 32-bit items of property `name` on `window` (CARDINAL, WINDOW, ATOM, ...), or nothing
    // when the window lacks it. Throws if the window does not exist.
    std::optional<std::vector<std::uint32_t>> Property32(WindowId window,
                                                         std::string_view name) const;
    // _NET_WM_NAME, or WM_NAME when that is not set.
    std::string Title(WindowId window) const;
    // WM_CLASS as its instance and class halves; both empty when unset or the window is gone.
    std::pair<std::string, std::string> WmClass(WindowId window) const;
    // Whether WM_CLASS names `wmClass` as instance or class (case-insensitive).
    bool HasClass(WindowId window, std::string_view wmClass) const;
    std::vector<WindowId> Children(WindowId window) const;
    bool Viewable(WindowId window) const;
    // Whether `window` is `ancestor` or lies inside it.
    bool IsInside(WindowId window, WindowId ancestor) const;
    // The window's rectangle in root coordinates; empty when it is gone.
    Rect Geometry(WindowId window) const;
    // The window that owns selection `name` ("CLIPBOARD"), or none.
    WindowId SelectionOwner(std::string_view name) const;
    // The window that has the keyboard focus.
    WindowId FocusedWindow() const;
    // Viewable client windows of that class, framed or not.
    std::vector<WindowId> ClientWindows(std::string_view wmClass) const;

    // Asks `window`'s client to close it, as a window manager's close button does
    // (WM_DELETE_WINDOW), and flushes the request.
    void RequestClose(WindowId window) const;
    // Asks the window manager to activate `window`, as a pager would (_NET_ACTIVE_WINDOW).
    void Activate(WindowId window) const;
    // Puts `window` below every other top-level window. A window manager stacks the frames it
    // makes among the windows it manages, which can leave them below an unmanaged one.
    void Lower(WindowId window) const;

    // ---- Waiting for a window to show ------------------------------------------------------

    // Asks for MapNotify of every top-level window, for WaitForMapped().
    void WatchTopLevelMaps() const;
    // Drops every event received so far, so an old MapNotify is not taken for a new one.
    void DrainEvents() const;
    struct Mapped {
        WindowId Window = 0;
        std::chrono::steady_clock::time_point At;
    };
    // Waits for a client window of class `wmClass` to be shown, framed or not: the client and
    // when it became viewable, or nothing at the deadline.
    std::optional<Mapped> WaitForMapped(std::string_view wmClass,
                                        std::chrono::steady_clock::time_point deadline) const;

    // ---- X resources (X-Resource) -----------------------------------------------------------

    struct Resources {
        // Resource type name ("WINDOW", "PIXMAP", "GC", ...) to count.
        std::map<std::string, long long> Counts;
        unsigned long long PixmapBytes = 0;
        int Clients = 0;
        long long Count(const std::string& type) const;
        long long Total() const;
    };
    // The resource-id bases of process `pid`'s clients, one per connection it has open; empty
    // where the server knows no process ids. Throws without the X-Resource extension.
    std::vector<std::uint32_t> ClientsOf(int pid) const;
    // What the server holds for the clients of process `pid` (or, where it knows no PIDs, of
    // the clients that created `windows`); nothing without the X-Resource extension.
    std::optional<Resources> ResourcesOf(int pid, const std::vector<WindowId>& windows) const;

private:
    std::optional<WindowId> ClientInside(WindowId window, std::string_view wmClass,
                                         int depth) const;
    std::string AtomName(std::uint32_t atom) const;

    xcb_connection_t* Connection_ = nullptr;
    xcb_screen_t* Screen_ = nullptr;
    mutable std::map<std::uint32_t, std::string> AtomNames_;
};

} // namespace prismet::xtest
