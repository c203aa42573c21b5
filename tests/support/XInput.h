#pragma once

#include "Point.h"
#include "XConnection.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace prismet::xtest {

// Input through XTEST straight from libxcb-xtest, on a connection of its own: for the storms
// and long runs where a tool started per event (XTools) would take minutes. Pointer warps, the
// other way programs move the pointer, go on the same connection.
class XInput {
public:
    // Throws std::runtime_error without a connection or the XTEST extension.
    explicit XInput(const std::string& display);
    // Lets go of whatever is still held, so an interrupted run leaves no stuck Ctrl behind.
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // Each sends one request and flushes it, without a round trip. XTEST motion stays on the X
    // screen the pointer is on.
    void Move(Point to);
    // Moves the pointer to each point of `path` in turn, the requests flushed together: a flick
    // of the pointer that reaches the server in one piece.
    void MoveAlong(const std::vector<Point>& path);
    // Moves the pointer with a core WarpPointer request, as xdotool mousemove does: no device
    // motion, so a client that only hears raw device events does not see it.
    void Warp(Point to) { Warp(to, 0); }
    // The same onto X screen `screen` of the display, the one way to take the pointer to another
    // screen of a server that has no layout of screens.
    void Warp(Point to, int screen);
    void Key(std::uint8_t keycode, bool press);
    void Button(std::uint8_t button, bool press);
    // The key carrying `keysym`: unshifted where one carries it so, as a user would reach it.
    // Throws when no key carries it.
    std::uint8_t Keycode(std::uint32_t keysym) const;
    // Returns once the server has processed everything sent; throws on an X error.
    void Sync();

    // Plays a script of one event a line (blank lines and lines starting with # are skipped):
    //   down KEYSYM | up KEYSYM   the key carrying KEYSYM (Return, Control_R, a, ... or 0xHEX)
    //   press N | release N       pointer button N
    //   move X Y                  pointer to root position (X, Y)
    //   sync                      wait until the server has processed everything sent
    //   sleep MS                  sync, then pause for MS milliseconds
    // The whole script is checked first, so a bad one injects nothing (std::invalid_argument).
    // Every `syncEvery` events it syncs and pauses `pause`, so the receiving clients are not
    // buried. Ends with nothing held and everything processed; returns the events injected.
    long Play(std::string_view script, int syncEvery, std::chrono::microseconds pause);

    const XConnection& Connection() const { return X_; }

private:
    void LoadKeyboardMapping();
    // Queues one absolute motion, unflushed.
    void QueueMove(Point to);
    void Fake(std::uint8_t type, std::uint8_t detail, bool press, std::set<std::uint8_t>& held);

    XConnection X_;
    std::vector<std::uint32_t> Keymap_;
    std::uint8_t MinKeycode_ = 0;
    std::size_t PerKeycode_ = 1;
    std::set<std::uint8_t> KeysHeld_;
    std::set<std::uint8_t> ButtonsHeld_;
};

} // namespace prismet::xtest
