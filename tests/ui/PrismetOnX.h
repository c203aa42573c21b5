#pragma once

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Rect.h"
#include "Screenshot.h"
#include "XConnection.h"
#include "XSession.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace prismet::test {

// Prismet running on a session's X server (Xvfb, or XWayland in a Wayland session), seen and
// driven from outside as a user would: its window found by class, positions given in the
// window's own 96-dpi layout pixels.
class PrismetOnX {
public:
    struct Options {
        // QT_SCALE_FACTOR for the program.
        std::string Scale = "1";
        // Its environment; empty: the session's.
        QProcessEnvironment Env{};
        // Its command-line arguments.
        QStringList Args{};
    };

    // Starts Prismet and waits until its window is mapped.
    PrismetOnX(xtest::DesktopSession& session, Options options);
    explicit PrismetOnX(xtest::DesktopSession& session) : PrismetOnX(session, Options{}) {}
    // After a failure, saves the screen while Prismet still shows, and prints its log.
    ~PrismetOnX();
    PrismetOnX(const PrismetOnX&) = delete;
    PrismetOnX& operator=(const PrismetOnX&) = delete;

    xtest::ChildProcess& Proc() { return Process_; }
    xtest::WindowId Window() const { return Window_; }
    xtest::XTools::Geometry Geometry() const;
    double Scale() const { return Scale_; }
    // What it has written to stdout and stderr so far.
    std::string Log() const;

    // The root position of layout pixel (x, y) of the client area, at the program's scale.
    xtest::Point At(int x, int y) const;
    // The screen colour (0xRRGGBB) at layout pixel (x, y).
    std::uint32_t PixelAt(int x, int y) const;
    // The client area as it is on screen now.
    xtest::Screenshot Grab() const;

    // What the live swatch shows now (0xRRGGBB).
    std::uint32_t LiveColor() const;
    // Waits until the live swatch shows `rgb`; false if it does not within `timeout`.
    bool WaitForLiveColor(std::uint32_t rgb,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Gives the window the focus and presses `chord` (xdotool notation).
    void PressInWindow(const std::string& chord);
    // Returns once Prismet has handled every X event that reached it before the call.
    void WaitUntilCaughtUp();
    // The text of a field as a user takes it: click into it, select all, copy, read the
    // clipboard. An empty field leaves the clipboard as it was, so it is set to "" first.
    std::string FieldText(const std::string& name);

    // Layout rectangles of the components a test looks at.
    static constexpr xtest::Rect Shape1{2, 3, 127, 39};
    static constexpr xtest::Rect Shape2{144, 82, 33, 47};
    static constexpr xtest::Rect DelphiColor{43, 83, 94, 21};
    static constexpr xtest::Rect HTMLColor{43, 107, 94, 21};
    static constexpr xtest::Rect SpeedButton1{136, 4, 38, 38};

private:
    xtest::DesktopSession& Session_;
    double Scale_;
    xtest::ChildProcess Process_;
    xtest::WindowId Window_ = 0;
    // Hears Prismet's answers to pings, on the root window.
    std::optional<xtest::XConnection> Pinger_;
    std::uint32_t Pings_ = 0;
};

// 0xRRGGBB as "#RRGGBB", for failure messages.
std::string Hex(std::uint32_t rgb);

// After a failed test, saves what the screen showed, named after the test, and says where;
// once per test, so the first picture (the one with Prismet still up) is the one kept.
void SaveScreenOnFailure(const xtest::DesktopSession& session);

} // namespace prismet::test
