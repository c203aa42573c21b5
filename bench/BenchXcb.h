#pragma once

// Small xcb helpers shared by the benchmark programs: a connection, a checkerboard to sample,
// XTEST pointer motion and window lookup by WM_CLASS. Plain xcb, no Qt, so the helpers cost the
// measured programs nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

    // The window's rectangle in root coordinates.
    Rect Geometry(std::uint32_t window) const;
    // Whether WM_CLASS of `window` names `wmClass` as instance or class (case-insensitive).
    bool HasClass(std::uint32_t window, const std::string& wmClass) const;

private:
    xcb_connection_t* Connection_ = nullptr;
    std::uint32_t Root_ = 0;
    std::uint8_t RootDepth_ = 0;
    std::uint32_t RootVisual_ = 0;
    int Width_ = 0;
    int Height_ = 0;
    std::uint8_t XtestOpcode_ = 0;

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

private:
    const BenchConnection& Connection_;
    std::uint32_t Window_ = 0;
    Rect Where_;
};

} // namespace prismet::bench
