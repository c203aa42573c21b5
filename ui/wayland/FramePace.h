#pragma once

#include <QObject>
#include <QTimer>
#include <optional>

namespace prismet {

// How many frames a screen cast stream asks the compositor for. A compositor renders each frame
// it sends anew, so an animation anywhere on the monitor costs it as much again while the stream
// takes every frame. While the pointer moves the stream takes every frame, so the swatch follows
// at once; once the pointer has rested a while and the screen still changes, it takes at most
// RestingFramesPerSecond, and a change under the still pointer shows within a resting frame's
// interval. A screen that does not change is left alone: changing the rate takes the compositor
// a moment, in which a pointer move would wait.
class FramePace final : public QObject {
    Q_OBJECT

public:
    enum class Pace {
        // No frame has come yet: every frame.
        Starting,
        // The pointer moved within the last RestAfterMs: every frame.
        Following,
        // The pointer rests and no frame came since: still every frame, none is coming.
        Still,
        // The pointer rests and the screen changes: at most RestingFramesPerSecond.
        Resting,
    };

    static constexpr int RestingFramesPerSecond = 10;
    // How long the pointer stays still before the stream may rest.
    static constexpr int RestAfterMs = 1000;

    // Takes every frame until RestAfterMs after the first: on a loaded machine mutter 43 sent
    // nothing more on a stream renegotiated in its first moments.
    explicit FramePace(QObject* parent = nullptr);

    Pace Current() const { return Pace_; }
    // The most frames per second to ask for now; none: as many as the compositor makes.
    std::optional<int> MaxFramesPerSecond() const;

    // The pointer moved: follow it now, and rest again RestAfterMs after its last move.
    void PointerMoved();
    // A whole frame came.
    void FrameArrived();

Q_SIGNALS:
    // MaxFramesPerSecond() changed.
    void Changed();

private:
    Pace Pace_ = Pace::Starting;
    QTimer Rest_;
};

} // namespace prismet
