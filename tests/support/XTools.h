#pragma once

#include "ChildProcess.h"
#include "Point.h"
#include "Rect.h"
#include "WindowId.h"
#include "XConnection.h"

#include <QTemporaryDir>
#include <chrono>
#include <functional>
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
    static constexpr std::chrono::milliseconds ToolTimeout{10000};

    // Drives `display`; `tools` is how the tools start: its environment must set DISPLAY to it
    // (and XAUTHORITY where the server wants a cookie).
    XTools(std::string display, ChildProcess::Options tools);
    XTools(const XTools&) = delete;
    XTools& operator=(const XTools&) = delete;

    // ---- Pointer -------------------------------------------------------------------------

    // Moves the pointer to root position (x, y) and returns once the server reports it there.
    void MoveMouse(int x, int y);
    void MoveMouse(Point to) { MoveMouse(to.X, to.Y); }
    // Where the pointer is now, in root coordinates.
    Point MousePosition() const;
    // Press and release of `button` (1 left, 2 middle, 3 right, 4/5 wheel) where the pointer is.
    void Click(int button = 1);
    // Two clicks of `button` quick enough to make a double-click.
    void DoubleClick(int button = 1);
    void MouseDown(int button = 1);
    void MouseUp(int button = 1);

    // ---- Keyboard (XTEST events to whatever has the focus) ------------------------------------

    // Presses and releases a chord in xdotool notation: "ctrl+Return", "ctrl+KP_Enter", "Escape".
    void Key(std::string_view chord);
    // Types `text` character by character.
    void Type(std::string_view text);

    // ---- Windows -------------------------------------------------------------------------

    // Which windows to look for. Empty criteria are ignored; the rest must all match.
    struct WindowQuery {
        // Regular expression on the title (WM_NAME / _NET_WM_NAME).
        std::string Name{};
        // Regular expression on the class half of WM_CLASS (e.g. "Prismet").
        std::string ClassName{};
        // The owning client's _NET_WM_PID.
        pid_t Pid = 0;
        // Only windows that are mapped and viewable.
        bool OnlyVisible = true;
        // How deep below the root to look; -1 for any depth. With a reparenting window
        // manager, 2 finds top-level clients and override-redirect windows but not the native
        // child windows inside them.
        int MaxDepth = -1;
    };
    // The matching windows now, possibly none.
    std::vector<WindowId> FindWindows(const WindowQuery& query) const;

    // Gives `window` the keyboard focus and returns once it has it: through the window
    // manager (_NET_ACTIVE_WINDOW, which also raises it) when one runs, else directly.
    void Activate(WindowId window);
    // The window holding the keyboard focus.
    WindowId FocusedWindow() const { return Connection_.FocusedWindow(); }
    // Asks the window's client to close it, as the title bar's close button would.
    void RequestClose(WindowId window) const { Connection_.RequestClose(window); }

    // The frame a window manager draws around a client: pixels on each side.
    struct FrameExtents {
        int Left = 0;
        int Right = 0;
        int Top = 0;
        int Bottom = 0;
        friend bool operator==(const FrameExtents&, const FrameExtents&) = default;
        friend std::ostream& operator<<(std::ostream& out, const FrameExtents& e) {
            return out << "left " << e.Left << " right " << e.Right << " top " << e.Top
                       << " bottom " << e.Bottom;
        }
    };
    // Where a window is on the screen.
    struct Geometry {
        // The client area in root coordinates (inside any border).
        Rect Client;
        // The client plus the window manager's frame; equals `Client` when unframed.
        Rect Frame;
        FrameExtents Extents;
    };
    Geometry WindowGeometry(WindowId window) const;

    // The value in `xprop -id WINDOW NAME` ("1, 1, 23, 4", "\"Prismet\"",
    // "window id # 0x400001"), or nothing when the window lacks the property.
    std::optional<std::string> Property(WindowId window, std::string_view name) const;

    // ---- The clipboard -------------------------------------------------------------------

    // The clipboard's text as its owner gives it (UTF-8), or nothing when nobody owns it or
    // the owner offers no text.
    std::optional<std::string> Clipboard() const;
    // Makes a helper own the clipboard with `text`, and returns once it can be read back.
    // The helper serves it until another client takes the clipboard or this object goes.
    void SetClipboard(std::string_view text);
    // A text as a user takes it: a click at root position `at`, select all, copy, and the
    // clipboard read back. An empty text would leave the clipboard as it was, so it is emptied
    // first. `caughtUp`, when given, returns once the text's owner has handled those keys;
    // without it the copy is awaited only briefly, and "" is what did not come.
    std::string CopyText(Point at, const std::function<void()>& caughtUp = {});

    // ---- Monitors (RandR 1.5 monitors on the one screen) -----------------------------------

    struct Monitor {
        std::string Name{};
        Rect Geometry{};
        bool Primary = false;
        friend bool operator==(const Monitor&, const Monitor&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Monitor& m) {
            return out << (m.Primary ? "*" : "") << m.Name << ' ' << m.Geometry;
        }
    };
    // Replaces every monitor with `monitors` (e.g. two side by side), at most one primary.
    // Clients read this at start-up; a window manager or client already running may only
    // notice after its own re-query.
    void SetMonitors(const std::vector<Monitor>& monitors);

    // ---- Plumbing ------------------------------------------------------------------------

    // Runs another tool on this display; throws unless it exits 0. Returns its stdout.
    std::string Run(const std::vector<std::string>& argv) const;

private:
    ChildProcess Tool(const std::vector<std::string>& argv) const;
    // Returns once no client holds the pointer, or false after `timeout`. A window manager
    // that binds clicks on windows (openbox, to focus and raise) takes each such click with a
    // synchronous grab and passes it on only once it has acted; keys typed meanwhile reach the
    // window first.
    bool WaitUntilPointerFree(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool HasWindowManager() const;

    std::string Display_;
    ChildProcess::Options Options_;
    XConnection Connection_;
    QTemporaryDir Scratch_;
    std::optional<ChildProcess> ClipboardOwner_;
};

} // namespace prismet::xtest
