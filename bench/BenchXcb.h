#pragma once

// Small xcb helpers shared by the benchmark programs: a connection, a checkerboard to sample,
// XTEST pointer motion and keys, window lookup by WM_CLASS, and the X resources a client holds.
// Plain xcb, no Qt, so the helpers cost the measured programs nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;
struct xcb_screen_t;

namespace prismet::bench {

struct Rect {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
};

class BenchConnection {
public:
    // Connects to `displayName` (null: $DISPLAY); throws std::runtime_error when it cannot.
    explicit BenchConnection(const char* displayName = nullptr);
    ~BenchConnection();
    BenchConnection(const BenchConnection&) = delete;
    BenchConnection& operator=(const BenchConnection&) = delete;

    xcb_connection_t* Get() const { return Connection_; }
    std::uint32_t Root() const { return Root_; }
    int ScreenWidth() const { return Width_; }
    int ScreenHeight() const { return Height_; }

    // One round trip, so every request sent before it has been carried out by the server.
    void Sync() const;

    // Moves the pointer to root (x, y) through XTEST, as a real device would; no round trip.
    void FakeMotion(int x, int y) const;
    // Presses or releases a key through XTEST; no round trip.
    void FakeKey(std::uint8_t keycode, bool press) const;
    // The keycode the server's keyboard mapping gives `keysym` (without modifiers); throws when
    // no key carries it.
    std::uint8_t Keycode(std::uint32_t keysym) const;

    std::uint32_t Atom(const std::string& name) const;
    // The first 32-bit value of a property of any type, or nothing when it is not set.
    std::optional<std::uint32_t> Property32(std::uint32_t window, const std::string& name) const;
    // _NET_WM_NAME, or WM_NAME when that is not set.
    std::string Title(std::uint32_t window) const;
    std::vector<std::uint32_t> Children(std::uint32_t window) const;
    bool Viewable(std::uint32_t window) const;
    // Whether `window` is `ancestor` or lies inside it.
    bool IsInside(std::uint32_t window, std::uint32_t ancestor) const;
    // The window that has the keyboard focus (0: none, 1: PointerRoot).
    std::uint32_t FocusWindow() const;
    // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, as a pager would).
    void Activate(std::uint32_t window) const;
    // Asks `window` to close the way a window manager's close button does (WM_DELETE_WINDOW).
    void Close(std::uint32_t window) const;
    // The colour of one screen pixel as 0xRRGGBB, read from the root window.
    std::optional<std::uint32_t> PixelAt(int x, int y) const;

    // Asks for MapNotify of every top-level window, for WaitForMappedClass.
    void WatchTopLevelMaps() const;
    // Drops every event received so far, so an old MapNotify is not taken for a new one.
    void DrainEvents() const;
    // Waits for a top-level window whose WM_CLASS instance or class is `wmClass` to be mapped;
    // returns the window and when its MapNotify was read, or nothing at the deadline.
    struct Mapped {
        std::uint32_t Window = 0;
        std::chrono::steady_clock::time_point At;
    };
    std::optional<Mapped> WaitForMappedClass(const std::string& wmClass,
                                             std::chrono::steady_clock::time_point deadline) const;
    // The same under a window manager, where the top-level window that is mapped is the frame:
    // the window returned is the client inside it whose WM_CLASS names `wmClass`.
    std::optional<Mapped> WaitForMappedClient(const std::string& wmClass,
                                              std::chrono::steady_clock::time_point deadline) const;
    // Viewable client windows of that class, framed or not (root's children and grandchildren).
    std::vector<std::uint32_t> ClientWindows(const std::string& wmClass) const;

    // The window's rectangle in root coordinates.
    Rect Geometry(std::uint32_t window) const;
    // Whether WM_CLASS of `window` names `wmClass` as instance or class (case-insensitive).
    bool HasClass(std::uint32_t window, const std::string& wmClass) const;

    // What the X-Resource extension counts for the clients of one process (by their PID, or,
    // where the server knows no PIDs, by the clients that created `windows`).
    struct Resources {
        // Resource type name ("WINDOW", "PIXMAP", "GC", "FONT", "PICTURE"...) to count.
        std::map<std::string, long long> Counts;
        unsigned long long PixmapBytes = 0;
        int Clients = 0;
        long long Count(const std::string& type) const;
        long long Total() const;
    };
    // Nothing when the server has no X-Resource extension.
    std::optional<Resources> ResourcesOf(int pid, const std::vector<std::uint32_t>& windows) const;

    std::uint8_t RootDepth() const { return RootDepth_; }
    std::uint32_t RootVisual() const { return RootVisual_; }

private:
    std::optional<std::uint32_t> ClientInside(std::uint32_t window, const std::string& wmClass,
                                              int depth) const;

    xcb_connection_t* Connection_ = nullptr;
    std::uint32_t Root_ = 0;
    std::uint8_t RootDepth_ = 0;
    std::uint32_t RootVisual_ = 0;
    int Width_ = 0;
    int Height_ = 0;
    std::uint8_t XtestOpcode_ = 0;
    std::uint8_t ResOpcode_ = 0;
    // Masks of the root visual and bits per pixel of its depth, for PixelAt.
    std::uint32_t RedMask_ = 0;
    std::uint32_t GreenMask_ = 0;
    std::uint32_t BlueMask_ = 0;
    int BitsPerPixel_ = 0;
    bool MsbFirst_ = false;
    mutable std::map<std::uint32_t, std::string> AtomNames_;

    friend class CheckerWindow;
};

// An override-redirect window tiled with a one-pixel black and white checkerboard, so that any
// one-pixel move of the pointer over it changes the colour under it. Black where the offset from
// the window's origin has an even x + y.
class CheckerWindow {
public:
    CheckerWindow(const BenchConnection& connection, Rect where);
    ~CheckerWindow();
    CheckerWindow(const CheckerWindow&) = delete;
    CheckerWindow& operator=(const CheckerWindow&) = delete;

    const Rect& Where() const { return Where_; }
    // Puts it below every other top-level window. A window manager stacks the frames it makes
    // among the windows it manages, which can leave them below this unmanaged one.
    void Lower() const;

private:
    const BenchConnection& Connection_;
    std::uint32_t Window_ = 0;
    Rect Where_;
};

// Moves the pointer over a 1-px checkerboard every `period`, one or two pixels along a raster of
// `band`, so that the square under it changes colour every second step: any 10 ms sample then
// sees a colour different from the one before, whatever its phase against the moves. A thread
// with its own connection, so its CPU counts for none of the measured programs.
class PointerMover {
public:
    PointerMover(Rect band, std::chrono::microseconds period);
    ~PointerMover();
    PointerMover(const PointerMover&) = delete;
    PointerMover& operator=(const PointerMover&) = delete;

    long long Steps() const { return Steps_.load(); }

private:
    void Run(const std::stop_token& stop);

    BenchConnection X_;
    Rect Band_;
    std::chrono::microseconds Period_;
    std::atomic<long long> Steps_{0};
    std::jthread Thread_;
};

} // namespace prismet::bench
