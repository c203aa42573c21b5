#pragma once

#include "TickClock.h"

#include <QElapsedTimer>

class QTimer;

namespace prismet {

// A TickClock over a QTimer, whose timeout is the tick, and the monotonic clock.
class TimerClock final : public TickClock {
public:
    // `timer` must outlive this.
    explicit TimerClock(QTimer& timer);

    std::chrono::nanoseconds Now() const override;
    bool Pending() const override;
    void Schedule(std::chrono::milliseconds delay) override;
    void Repeat(std::chrono::milliseconds period) override;

private:
    QTimer& Timer_;
    QElapsedTimer Started_;
};

} // namespace prismet
