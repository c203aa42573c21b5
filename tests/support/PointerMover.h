#pragma once

#include "Rect.h"
#include "XInput.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace prismet::xtest {

// Moves the pointer through XTEST every `period`, along a raster of `band` one or two pixels
// at a time, so that over a one-pixel checkerboard the parity under it changes every second
// step: any sample at twice the period then sees a colour other than the one before, whatever
// its phase against the moves. A thread with a connection of its own, so its CPU counts for
// none of the programs measured.
class PointerMover {
public:
    // Called on the mover's thread after each move; while it runs the pointer stays put. It
    // must not throw.
    using StepHook = std::function<void(Point)>;

    PointerMover(const std::string& display, Rect band, std::chrono::microseconds period,
                 StepHook onStep = {});
    ~PointerMover();
    PointerMover(const PointerMover&) = delete;
    PointerMover& operator=(const PointerMover&) = delete;

    long long Steps() const { return Steps_.load(); }
    // The input connection, for the hook's own events (on the mover's thread only).
    XInput& Input() { return Input_; }

private:
    void Run(const std::stop_token& stop);

    XInput Input_;
    Rect Band_;
    std::chrono::microseconds Period_;
    StepHook OnStep_;
    std::atomic<long long> Steps_{0};
    std::jthread Thread_;
};

} // namespace prismet::xtest
