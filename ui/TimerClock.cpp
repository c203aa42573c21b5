/*
 * Runs one QTimer as a single shot or as a steady tick, each start replacing the one before, and
 * counts time from construction.
 */
#include "TimerClock.h"

#include <QTimer>

namespace prismet {

TimerClock::TimerClock(QTimer& timer) : Timer_(timer) {
    Timer_.setTimerType(Qt::PreciseTimer);
    Started_.start();
}

std::chrono::nanoseconds TimerClock::Now() const {
    return std::chrono::nanoseconds(Started_.nsecsElapsed());
}

bool TimerClock::Pending() const {
    return Timer_.isActive();
}

void TimerClock::Schedule(std::chrono::milliseconds delay) {
    // The mode stays on the timer between starts, so both methods set it.
    Timer_.setSingleShot(true);
    Timer_.start(delay);
}

void TimerClock::Repeat(std::chrono::milliseconds period) {
    Timer_.setSingleShot(false);
    Timer_.start(period);
}

} // namespace prismet
