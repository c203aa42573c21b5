#pragma once

#include "ScreenSource.h"
#include "TColor.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace prismet {

class ChangeHold;
class TickClock;

// When the screen is read, and the reading itself: a polled source every ReadPeriod, a
// signalled one after each change and at most once per ReadPeriod. While changes keep coming a
// read is followed by one more tick, which reads only if the screen changed meanwhile. No read
// ever starts while another runs: a change told during a read asks for a tick after it.
class Sampler : public QObject {
    Q_OBJECT

public:
    // Reads `source`, which may be null (the screen cannot be read at all: every tick fails).
    // `tick` is what a tick of the clock runs, and what the sampler runs itself when a change
    // is to be read at once; it is expected to call Tick().
    Sampler(std::unique_ptr<ScreenSource> source, std::function<void()> tick,
            QObject* parent = nullptr);
    ~Sampler() override;
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // The source read, or null.
    ScreenSource* Source() const { return Source_.get(); }

    // Starts ticking on `clock`, which must outlive the sampler. Once only.
    void Start(TickClock& clock);

    // One tick: the colour of the pixel under the pointer, or nothing when this tick had nothing
    // to read (a follow-up that found no change, no pointer position) or the read failed.
    std::optional<TColor> Tick();

    // The colour of the pixel at `point`; throws when the screen cannot be read at all.
    TColor ReadPixel(ScreenPoint point);

Q_SIGNALS:
    // A tick could not read the screen. Said once, until a tick reads again.
    void ReadFailed(const QString& why);

private:
    // What the next tick of a signalled source is.
    enum class Kind { Resting, AtOnce, Deferred, FollowUp, SignalledFollowUp };
    enum class Phase { Idle, Reading };
    enum class Failure { None, Reported };

    // The source may have changed: a tick at once, or ReadPeriod after the last one.
    void ScreenChanged();
    ScreenSource& Screen();
    // Reads the pixel under the pointer; throws when the screen cannot be read at all.
    std::optional<TColor> Read();

    std::unique_ptr<ScreenSource> Source_;
    // The source's hold of its signal, where it has one.
    ChangeHold* Hold_ = nullptr;
    std::function<void()> Tick_;
    TickClock* Clock_ = nullptr;
    Kind Next_ = Kind::Resting;
    // What the last tick that read was.
    Kind LastRead_ = Kind::Resting;
    // When the last tick that read began, if one has.
    std::optional<std::chrono::nanoseconds> LastTick_;
    Phase Phase_ = Phase::Idle;
    Failure Failure_ = Failure::None;
};

} // namespace prismet
