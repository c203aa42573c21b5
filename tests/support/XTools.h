#pragma once

#include "Environment.h"
#include "Point.h"
#include "Process.h"
#include "Rect.h"
#include "WindowId.h"
#include "XConnection.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace prismet::xtest {

// Drives and examines one X display the way a person or a desktop would, through the usual
// command-line tools (xdotool, xprop, xwininfo, xclip, xrandr) run without a shell. Every call
// that fails throws std::runtime_error carrying the tool's command line and stderr.
class XTools {
public:
    // How long one tool may take before it counts as hung.
    static constexpr std::chrono::milliseconds kToolTimeout{10000};
    // How long the WaitFor* calls wait by default.
    static constexpr std::chrono::milliseconds kWaitTimeout{10000};

    // Drives `display`; `env` is what the tools run with and must set DISPLAY to it.
    XTools(std::string display, Environment env);
    ~XTools();
    XTools(const XTools&) = delete;
    XTools& operator=(const XTools&) = delete;

    // ---- Pointer -------------------------------------------------------------------------

    // Moves the pointer to root position (x, y) and returns once the server reports it there.
    void MoveMouse(int x, int y);
    void MoveMouse(Point to) { MoveMouse(to.x, to.y); }
    // Where the pointer is now, in root coordinates.
    [[nodiscard]] Point MousePosition() const;
    // Press and release of `button` (1 left, 2 middle, 3 right, 4/5 wheel) where the pointer is.
    void Click(int button = 1);
    void MouseDown(int button = 1);
    void MouseUp(int button = 1);

    // ---- Keyboard (XTEST events to whatever has the focus) ------------------------------------

    // Presses and releases a chord in xdotool notation: "ctrl+Return", "ctrl+KP_Enter", "Escape".
    void Key(std::string_view chord);
    // Only presses / only releases the chord, e.g. to hold Shift across a click.
    void KeyDown(std::string_view chord);
    void KeyUp(std::string_view chord);
    // Types `text` character by character.
    void Type(std::string_view text);

    // ---- Windows -------------------------------------------------------------------------

    // Which windows to look for. Empty criteria are ignored; the rest must all match.
    struct WindowQuery {
        // Regular expression on the title (WM_NAME / _NET_WM_NAME).
        std::string name{};
        // Regular expression on the class half of WM_CLASS (e.g. "Prismet").
        std::string className{};
        // Regular expression on the instance half of WM_CLASS.
        std::string instance{};
        // The owning client's _NET_WM_PID.
        pid_t pid = 0;
        // Only windows that are mapped and viewable.
        bool onlyVisible = true;
        // How deep below the root to look; -1 for any depth. With a reparenting window
        // manager, 2 finds top-level clients and override-redirect windows but not the native
        // child windows inside them.
        int maxDepth = -1;
    };

    // The matching windows now, possibly none.
    [[nodiscard]] std::vector<WindowId> FindWindows(const WindowQuery& query) const;
    // The first matching window; throws if none appears within `timeout`.
    WindowId WaitForWindow(const WindowQuery& query,
                           std::chrono::milliseconds timeout = kWaitTimeout) const;
    // Returns once no window matches; throws if some still does at `timeout`.
    void WaitForNoWindow(const WindowQuery& query,
                         std::chrono::milliseconds timeout = kWaitTimeout) const;

    // Gives `window` the keyboard focus and returns once it has it: through the window
    // manager (_NET_ACTIVE_WINDOW, which also raises it) when one runs, else directly.
    void Activate(WindowId window);
    // The window holding the keyboard focus.
    [[nodiscard]] WindowId FocusedWindow() const;
    // Asks the window's client to close it, as the title bar's close button would.
    void RequestClose(WindowId window) const;

    // The frame a window manager draws around a client: pixels on each side.
    struct FrameExtents {
        int left = 0;
        int right = 0;
        int top = 0;
        int bottom = 0;
        friend bool operator==(const FrameExtents&, const FrameExtents&) = default;
        friend std::ostream& operator<<(std::ostream& out, const FrameExtents& e) {
            return out << "left " << e.left << " right " << e.right << " top " << e.top
                       << " bottom " << e.bottom;
        }
    };
    // Where a window is on the screen.
    struct Geometry {
        // The client area in root coordinates (inside any border).
        Rect client;
        // The client plus the window manager's frame; equals `client` when unframed.
        Rect frame;
        FrameExtents extents;
    };
    [[nodiscard]] Geometry WindowGeometry(WindowId window) const;

    // The value in `xprop -id WINDOW NAME` ("1, 1, 23, 4", "\"Prismet\"",
    // "window id # 0x400001"), or nullopt when the window lacks the property.
    [[nodiscard]] std::optional<std::string> Property(WindowId window, std::string_view name) const;
    // Same for the root window.
    [[nodiscard]] std::optional<std::string> RootProperty(std::string_view name) const;

    // ---- Selections ----------------------------------------------------------------------

    enum class Selection { Clipboard, Primary };
    // The selection's text as its owner gives it (UTF-8), or nullopt when nobody owns it or
    // the owner offers no text.
    [[nodiscard]] std::optional<std::string> ReadSelection(Selection selection) const;
    [[nodiscard]] std::optional<std::string> Clipboard() const {
        return ReadSelection(Selection::Clipboard);
    }
    // Makes a helper own the selection with `text`, and returns once it can be read back.
    // The helper serves it until another client takes the selection or this object goes.
    void SetSelection(Selection selection, std::string_view text);
    void SetClipboard(std::string_view text) { SetSelection(Selection::Clipboard, text); }

    // ---- Monitors (RandR 1.5 monitors on the one screen) -----------------------------------

    struct Monitor {
        std::string name{};
        Rect geometry{};
        bool primary = false;
        friend bool operator==(const Monitor&, const Monitor&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Monitor& m) {
            return out << (m.primary ? "*" : "") << m.name << ' ' << m.geometry;
        }
    };
    // Replaces every monitor with `monitors` (e.g. two side by side), at most one primary.
    // Clients read this at start-up; a window manager or client already running may only
    // notice after its own re-query.
    void SetMonitors(const std::vector<Monitor>& monitors);
    // The monitors the server reports now (`xrandr --listmonitors`).
    [[nodiscard]] std::vector<Monitor> Monitors() const;

    // ---- Plumbing ------------------------------------------------------------------------

    [[nodiscard]] const std::string& Display() const { return display_; }
    [[nodiscard]] const Environment& Env() const { return env_; }
    // Runs another tool on this display; throws unless it exits 0.
    std::string Run(const std::vector<std::string>& argv) const;

private:
    [[nodiscard]] bool HasWindowManager() const;
    [[nodiscard]] std::string XdoSearchArguments(const WindowQuery& query) const;

    std::string display_;
    Environment env_;
    XConnection connection_;
    std::filesystem::path scratch_;
    std::map<Selection, Process> selectionOwners_;
};

} // namespace prismet::xtest
