#include "PointerMover.h"

#include <algorithm>

namespace prismet::xtest {

PointerMover::PointerMover(const std::string& display, Rect band, std::chrono::microseconds period,
                           StepHook onStep)
    : Input_(display), Band_(band), Period_(period), OnStep_(std::move(onStep)),
      Thread_([this](std::stop_token stop) { Run(stop); }) {
}

PointerMover::~PointerMover() {
    Thread_.request_stop();
    Thread_.join();
}

void PointerMover::Run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const long long width = std::max(1, Band_.Width - 1);
    const long long height = std::max(1, Band_.Height);
    auto next = Clock::now();
    for (long long k = 0; !stop.stop_requested(); ++k) {
        // An absolute schedule keeps the period exact however long a step took.
        next += Period_;
        std::this_thread::sleep_until(next);
        Point at{Band_.X + static_cast<int>(k % width),
                 Band_.Y + static_cast<int>((k / width) % height)};
        if (((at.X + at.Y) & 1) != static_cast<int>((k >> 1) & 1))
            ++at.X;
        Input_.Move(at);
        // Keep the request queue short without waiting at every step.
        if (k % 64 == 63)
            Input_.Sync();
        Steps_.store(k + 1);
        if (OnStep_) {
            OnStep_(at);
            // A hook that held the pointer still starts the schedule afresh, not in a burst.
            if (Clock::now() > next + Period_)
                next = Clock::now();
        }
    }
}

} // namespace prismet::xtest
