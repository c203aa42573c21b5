#pragma once

#include <QObject>
#include <QTimer>
#include <optional>

namespace prismet {

// How many frames a screen cast stream asks the compositor for. While the pointer moves the
// stream takes every frame, so the swatch follows at once; once the pointer has rested a while
// it takes at most RestingFramesPerSecond, since a compositor renders each frame it sends anew:
// an animation anywhere on the monitor would cost it as much again. A change under a still
// pointer then shows within a resting frame's interval.
class FramePace final : public QObject {
    Q_OBJECT

public:
    enum class Pace { Following, Resting };

    static constexpr int RestingFramesPerSecond = 10;
    // How long the pointer stays still before the stream rests.
    static constexpr int RestAfterMs = 1000;

    // Starts resting: a stream starts with the pointer still.
    explicit FramePace(QObject* parent = nullptr);

    Pace Current() const { return Pace_; }
    // The most frames per second to ask for now; none: as many as the compositor makes.
    std::optional<int> MaxFramesPerSecond() const;

    // The pointer moved: follow it now, and rest again RestAfterMs after its last move.
    void PointerMoved();

Q_SIGNALS:
    // Current() changed.
    void Changed();

private:
    Pace Pace_ = Pace::Resting;
    QTimer Rest_;
};

} // namespace prismet
