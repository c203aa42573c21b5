/*
 * Switches a stream between full and limited frame rate, driven by pointer moves, arriving frames
 * and a single-shot timer.
 */
#include "FramePace.h"

#include <utility>

namespace prismet {

FramePace::FramePace(QObject* parent) : QObject(parent) {
    Rest_.setSingleShot(true);
    Rest_.setInterval(RestAfterMs);
    // No signal is needed here: Following and Still both have no limit.
    connect(&Rest_, &QTimer::timeout, this, [this] { Pace_ = Pace::Still; });
}

std::optional<int> FramePace::MaxFramesPerSecond() const {
    if (Pace_ == Pace::Resting)
        return RestingFramesPerSecond;
    return std::nullopt;
}

void FramePace::PointerMoved() {
    // Restarting on each move counts the rest from the last one.
    Rest_.start();
    const Pace was = std::exchange(Pace_, Pace::Following);
    if (was == Pace::Resting)
        Q_EMIT Changed();
}

void FramePace::FrameArrived() {
    if (Pace_ == Pace::Starting) {
        Pace_ = Pace::Following;
        Rest_.start();
        return;
    }
    if (Pace_ != Pace::Still)
        return;
    Pace_ = Pace::Resting;
    Q_EMIT Changed();
}

} // namespace prismet
