#include "Sampler.h"

#include "ChangeHold.h"
#include "TickClock.h"

#include <stdexcept>
#include <utility>

namespace prismet {
namespace {

constexpr std::chrono::milliseconds Period = ScreenSource::ReadPeriod;

} // namespace

Sampler::Sampler(std::unique_ptr<ScreenSource> source, std::function<void()> tick, QObject* parent)
    : QObject(parent), Source_(std::move(source)), Hold_(dynamic_cast<ChangeHold*>(Source_.get())),
      Tick_(std::move(tick)) {
}

Sampler::~Sampler() = default;

void Sampler::Start(TickClock& clock) {
    Clock_ = &clock;
    if (Source_ && Source_->UpdateMode() == ScreenSource::Updates::Signalled) {
        // The source says when to look; the clock only keeps the reads a period apart.
        connect(Source_.get(), &ScreenSource::Changed, this, &Sampler::ScreenChanged);
        Next_ = Kind::AtOnce;
        Clock_->Schedule(Period);
        return;
    }
    Clock_->Repeat(Period);
}

void Sampler::ScreenChanged() {
    if (Clock_->Pending()) {
        // The tick that is due reads anyway; a follow-up now has something to find.
        if (Next_ == Kind::FollowUp)
            Next_ = Kind::SignalledFollowUp;
        return;
    }
    using namespace std::chrono;
    const nanoseconds since = LastTick_ ? Clock_->Now() - *LastTick_ : nanoseconds(Period);
    if (since >= Period && Phase_ == Phase::Idle) {
        // The tick itself, now: going round the event loop first would cost a wake-up per
        // change for nothing.
        Next_ = Kind::AtOnce;
        Tick_();
        return;
    }
    // Told during a read (the source takes its events with each reply), the change waits for
    // that read to end: a read inside it would be overwritten by the older colour it returns.
    Next_ = Kind::Deferred;
    Clock_->Schedule(since >= Period ? milliseconds(0) : ceil<milliseconds>(Period - since));
}

std::optional<TColor> Sampler::Tick() {
    const Kind tick = std::exchange(Next_, Kind::Resting);
    // A follow-up that finds nothing new lets the clock rest until the source signals.
    if (tick == Kind::FollowUp && (Hold_ == nullptr || !Hold_->ChangedSinceRead()))
        return std::nullopt;
    LastTick_ = Clock_->Now();
    const Kind previous = std::exchange(LastRead_, tick);
    std::optional<TColor> colour;
    try {
        colour = Read();
        Failure_ = Failure::None;
    } catch (const std::exception& error) {
        // A failure that repeats at every tick is reported once.
        if (Failure_ == Failure::None) {
            Failure_ = Failure::Reported;
            Q_EMIT ReadFailed(QString::fromUtf8(error.what()));
        }
        return std::nullopt;
    }
    // While changes keep coming, one more tick, and the source need not signal meanwhile: after
    // a follow-up that had news, or a put-off read that followed another. A lone put-off read
    // is the end of it: a tick to find nothing would cost a wake-up. A polled source's clock
    // repeats, and a change seen during this read has asked for its tick already.
    const bool keepsComing = tick == Kind::FollowUp || tick == Kind::SignalledFollowUp ||
                             (tick == Kind::Deferred && previous != Kind::AtOnce);
    if (keepsComing && !Clock_->Pending()) {
        if (Hold_ != nullptr)
            Hold_->HoldChanges();
        Next_ = Kind::FollowUp;
        Clock_->Schedule(Period);
    }
    return colour;
}

std::optional<TColor> Sampler::Read() {
    Phase_ = Phase::Reading;
    struct Done {
        Phase& Current;
        ~Done() { Current = Phase::Idle; }
    } done{Phase_};
    const std::optional<ScreenPoint> point = Screen().PointerPosition();
    // Without a pointer position there is nothing to read.
    if (!point)
        return std::nullopt;
    return Screen().ReadPixel(*point);
}

TColor Sampler::ReadPixel(ScreenPoint point) {
    return Screen().ReadPixel(point);
}

ScreenSource& Sampler::Screen() {
    if (!Source_)
        throw std::runtime_error("Canvas does not allow drawing");
    return *Source_;
}

} // namespace prismet
