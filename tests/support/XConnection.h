#pragma once

#include "WindowId.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;
struct xcb_screen_t;

namespace prismet::xtest {

// One xcb connection to a display, for the queries that are too frequent or too precise to
// shell out for (readiness polling, screen grabs, client messages).
class XConnection {
public:
    // Connects to `display` (":N"); throws std::runtime_error if that fails.
    explicit XConnection(const std::string& display);
    ~XConnection();
    XConnection(XConnection&& other) noexcept;
    XConnection& operator=(XConnection&& other) noexcept;
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // True if a connection to `display` can be made right now.
    [[nodiscard]] static bool CanConnect(const std::string& display);

    [[nodiscard]] xcb_connection_t* Raw() const { return connection_; }
    // The first screen; the sessions here only ever have one.
    [[nodiscard]] xcb_screen_t* Screen() const { return screen_; }
    [[nodiscard]] WindowId Root() const;

    // Interns `name` (creating the atom if needed).
    [[nodiscard]] std::uint32_t Atom(std::string_view name) const;

    // The 32-bit items of property `name` on `window` (CARDINAL, WINDOW, ATOM, ...), or
    // nullopt when the window lacks it. Throws if the window does not exist.
    [[nodiscard]] std::optional<std::vector<std::uint32_t>> Property32(WindowId window,
                                                                       std::string_view name) const;

    // Asks `window`'s client to close it politely, as a window manager's close button does
    // (WM_DELETE_WINDOW), and flushes the request.
    void RequestClose(WindowId window) const;

    // Round trip: returns once the server has processed everything sent before.
    void Sync() const;

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

} // namespace prismet::xtest
