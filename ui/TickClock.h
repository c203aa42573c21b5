#pragma once

#include <chrono>

namespace prismet {

// The time and the one timer that a Sampler schedules its ticks with. The window's is its
// sampling timer; tests use one whose time they move by hand.
class TickClock {
public:
    virtual ~TickClock() = default;

    // Monotonic time since some fixed moment.
    virtual std::chrono::nanoseconds Now() const = 0;
    // Whether a tick is due: the timer runs.
    virtual bool Pending() const = 0;
    // One tick after `delay`, in place of any tick due.
    virtual void Schedule(std::chrono::milliseconds delay) = 0;
    // A tick every `period` from now on.
    virtual void Repeat(std::chrono::milliseconds period) = 0;
};

} // namespace prismet
