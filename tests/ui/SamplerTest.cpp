// The sampler's schedule against a stand-in source and a clock moved by hand: for each sequence
// of events, when the screen is read, that no read starts inside another, that the last colour
// shown is the screen's newest, and how often a failure is told.
#include "Sampler.h"

#include "ChangeHold.h"
#include "ScreenSource.h"
#include "TickClock.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace prismet {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock whose time moves only when told; a tick due on the way runs `OnTick`.
class FakeClock final : public TickClock {
public:
    std::function<void()> OnTick;

    nanoseconds Now() const override { return Now_; }
    bool Pending() const override { return Due_.has_value(); }
    void Schedule(milliseconds delay) override {
        Due_ = Now_ + delay;
        Period_.reset();
    }
    void Repeat(milliseconds period) override {
        Due_ = Now_ + period;
        Period_ = period;
    }

    // Time goes by while the program is busy: no tick runs meanwhile.
    void Pass(nanoseconds time) { Now_ += time; }
    // Time goes by with the event loop running: each tick runs when it is due.
    void RunUntil(nanoseconds until) {
        while (Due_ && *Due_ <= until) {
            Now_ = *Due_;
            if (Period_)
                *Due_ += *Period_;
            else
                Due_.reset();
            OnTick();
        }
        Now_ = until;
    }

private:
    nanoseconds Now_{0};
    std::optional<nanoseconds> Due_;
    std::optional<milliseconds> Period_;
};

// A screen whose pixel under the pointer takes a new colour at each change, and that holds its
// signal while asked to, as the X11 source does.
class FakeSource final : public ScreenSource, public ChangeHold {
public:
    FakeSource(Updates mode, FakeClock& clock) : Mode_(mode), Clock_(clock) {}

    std::vector<milliseconds> Reads;
    bool Nested = false;
    bool Failing = false;
    // The next read takes this long, and the screen changes as it ends (the change is told by
    // the events that came with the reply).
    std::optional<milliseconds> SlowRead;
    TColor Colour = 1;

    void Change() {
        ++Colour;
        if (Hold_ == Hold::Held) {
            ChangedSinceRead_ = true;
            return;
        }
        Q_EMIT Changed();
    }

    Updates UpdateMode() const override { return Mode_; }
    std::optional<ScreenPoint> PointerPosition() override {
        if (Failing)
            throw std::runtime_error("the screen went away");
        Nested = Nested || Reading_;
        Reading_ = true;
        ChangedSinceRead_ = false;
        Reads.push_back(std::chrono::duration_cast<milliseconds>(Clock_.Now()));
        return ScreenPoint{5, 5};
    }
    TColor ReadPixel(ScreenPoint) override {
        const TColor read = Colour;
        if (const std::optional<milliseconds> slow = std::exchange(SlowRead, std::nullopt)) {
            Clock_.Pass(*slow);
            Change();
        }
        Reading_ = false;
        return read;
    }
    void HoldChanges() override { Hold_ = Hold::Held; }
    bool ChangedSinceRead() override {
        if (!ChangedSinceRead_)
            Hold_ = Hold::Signalling;
        return ChangedSinceRead_;
    }

private:
    enum class Hold { Signalling, Held };
    Updates Mode_;
    FakeClock& Clock_;
    bool Reading_ = false;
    Hold Hold_ = Hold::Signalling;
    bool ChangedSinceRead_ = false;
};

enum class Event { Change, SlowReadNext, Fail, Recover };
struct Step {
    int AtMs;
    Event What;
    int SlowMs = 0;
};
struct Case {
    const char* Name;
    ScreenSource::Updates Mode;
    std::vector<Step> Steps;
    int UntilMs;
    std::vector<int> ReadsAtMs;
    int FailuresTold = 0;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.Name;
}

std::vector<Step> ChangesEvery2MsFrom50To78() {
    std::vector<Step> steps;
    for (int t = 50; t <= 78; t += 2)
        steps.push_back({t, Event::Change});
    return steps;
}

class SamplerSchedule : public testing::TestWithParam<Case> {};

TEST_P(SamplerSchedule, ReadsWhenExpectedAndShowsTheNewestColour) {
    const Case& c = GetParam();
    FakeClock clock;
    auto owned = std::make_unique<FakeSource>(c.Mode, clock);
    FakeSource& source = *owned;
    std::optional<TColor> shown;
    // What the window's timer handler does with each tick.
    std::function<void()> tick;
    Sampler sampler(std::move(owned), [&] { tick(); });
    tick = [&] {
        if (const std::optional<TColor> colour = sampler.Tick())
            shown = *colour;
    };
    clock.OnTick = tick;
    int told = 0;
    QObject::connect(&sampler, &Sampler::ReadFailed, [&] { ++told; });
    sampler.Start(clock);

    for (const Step& step : c.Steps) {
        clock.RunUntil(milliseconds(step.AtMs));
        switch (step.What) {
        case Event::Change:
            source.Change();
            break;
        case Event::SlowReadNext:
            source.SlowRead = milliseconds(step.SlowMs);
            break;
        case Event::Fail:
            source.Failing = true;
            break;
        case Event::Recover:
            source.Failing = false;
            break;
        }
    }
    clock.RunUntil(milliseconds(c.UntilMs));

    std::vector<int> reads;
    for (const milliseconds read : source.Reads)
        reads.push_back(static_cast<int>(read.count()));
    EXPECT_EQ(reads, c.ReadsAtMs);
    EXPECT_FALSE(source.Nested) << "a read started inside another";
    if (c.FailuresTold == 0) {
        EXPECT_EQ(shown, source.Colour) << "the colour shown is not the screen's newest";
    }
    EXPECT_EQ(told, c.FailuresTold);
}

using Updates = ScreenSource::Updates;
INSTANTIATE_TEST_SUITE_P(
    Sequences, SamplerSchedule,
    testing::Values(
        // The first tick comes a period after the start; a lone change is read at once, and
        // nothing follows it.
        Case{"ChangeAtRest", Updates::Signalled, {{50, Event::Change}}, 200, {10, 50}},
        // Changes every 2 ms: read at once, then a period apart; once they keep coming the
        // source holds its signal, and the follow-ups read while it had news, until one finds
        // none.
        Case{"BurstOfChanges",
             Updates::Signalled,
             ChangesEvery2MsFrom50To78(),
             200,
             {10, 50, 60, 70, 80}},
        // The follow-up after two put-off reads finds nothing: the clock rests, and the next
        // change is read at once again.
        Case{"FollowUpFindsNothing",
             Updates::Signalled,
             {{50, Event::Change}, {52, Event::Change}, {62, Event::Change}, {100, Event::Change}},
             200,
             {10, 50, 60, 70, 100}},
        // A read at 50 takes 12 ms, and the screen changes as its reply comes: the change is
        // read after that read ends, not inside it.
        Case{"ChangeDuringASlowRead",
             Updates::Signalled,
             {{49, Event::SlowReadNext, 12}, {50, Event::Change}},
             200,
             {10, 50, 62}},
        // The same during a quick read: the change waits for the rest of the period.
        Case{"ChangeDuringAQuickRead",
             Updates::Signalled,
             {{49, Event::SlowReadNext, 1}, {50, Event::Change}},
             200,
             {10, 50, 60}},
        // A polled source is read every period, changes or not.
        Case{"Polled", Updates::Polled, {{23, Event::Change}}, 45, {10, 20, 30, 40}},
        // A failure is told once however many ticks fail, and again after a read succeeded.
        Case{"FailingSource",
             Updates::Polled,
             {{5, Event::Fail}, {35, Event::Recover}, {45, Event::Fail}},
             75,
             {40},
             2}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.Name); });

TEST(Sampler, WithoutASourceEveryTickFailsAndTheFailureIsToldOnce) {
    FakeClock clock;
    std::function<void()> tick;
    Sampler sampler(nullptr, [&] { tick(); });
    tick = [&] {
        EXPECT_EQ(sampler.Tick(), std::nullopt);
    };
    clock.OnTick = tick;
    std::vector<QString> told;
    QObject::connect(&sampler, &Sampler::ReadFailed,
                     [&](const QString& why) { told.push_back(why); });
    sampler.Start(clock);
    clock.RunUntil(100ms);
    EXPECT_EQ(told, std::vector<QString>{"Canvas does not allow drawing"});
    EXPECT_THROW(sampler.ReadPixel({0, 0}), std::runtime_error);
}

} // namespace
} // namespace prismet
