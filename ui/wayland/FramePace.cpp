#include "FramePace.h"

namespace prismet {

FramePace::FramePace(QObject* parent) : QObject(parent) {
    Rest_.setSingleShot(true);
    Rest_.setInterval(RestAfterMs);
    connect(&Rest_, &QTimer::timeout, this, [this] {
        Pace_ = Pace::Resting;
        Q_EMIT Changed();
    });
}

std::optional<int> FramePace::MaxFramesPerSecond() const {
    if (Pace_ == Pace::Resting)
        return RestingFramesPerSecond;
    return std::nullopt;
}

void FramePace::PointerMoved() {
    Rest_.start();
    if (Pace_ == Pace::Following)
        return;
    Pace_ = Pace::Following;
    Q_EMIT Changed();
}

} // namespace prismet
