// The benchmarks' latencies come from matching what was changed on screen with what a sampler
// was seen to show; a slip there would print plausible but wrong figures.
#include "Latency.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace prismet::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::optional<double>;

// Other is the colour of no change in these tests, so a sighting of it must match nothing.
constexpr std::uint32_t A = 0x200001;
constexpr std::uint32_t B = 0x200002;
constexpr std::uint32_t Other = 0x404040;

// Milliseconds from an arbitrary origin.
Clock::time_point At(double ms) {
    // The hour keeps times before the origin, such as -5 ms, positive on the clock. The cast is
    // needed because fractional milliseconds do not convert implicitly to a clock with integer
    // ticks.
    return Clock::time_point(std::chrono::hours(1)) +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double, std::milli>(ms));
}

// Times are in milliseconds and ascend in both lists, as CatchUpMs needs. Expected has one entry
// per change, empty for a miss.
struct Case {
    std::string Name;
    std::vector<std::pair<double, std::uint32_t>> Changes;
    std::vector<std::pair<double, std::uint32_t>> Seen;
    std::vector<Ms> Expected;
};

TEST(CatchUpMs, TimesEachChangeToTheSightThatCaughtUpWithIt) {
    // In the case of the repeat not yet made, the sighting of A at 30 has only the changes at 0
    // and 20 behind it, so it settles the first with 30 ms. B at 35 then gives 15, and A at 41
    // settles the change at 40 with 1.
    const std::vector<Case> cases{
        {"each change seen", {{0, A}, {50, B}}, {{-5, Other}, {4, A}, {57, B}}, {4.0, 7.0}},
        {"a later change seen first catches up the earlier one",
         {{0, A}, {10, B}},
         {{15, B}},
         {15.0, 5.0}},
        {"a colour of no pending change counts for nothing",
         {{0, A}, {30, B}},
         {{5, A}, {32, Other}, {35, A}, {40, B}},
         {5.0, 10.0}},
        {"a change never caught up with is missed", {{0, A}, {30, B}}, {{5, A}}, {5.0, Ms{}}},
        {"a colour seen before its change was made is not its sight",
         {{10, A}},
         {{0, A}, {20, Other}, {25, A}},
         {15.0}},
        {"a colour made twice goes to the latest change made before the sight",
         {{0, A}, {20, B}, {40, A}},
         {{5, A}, {25, B}, {44, A}},
         {5.0, 5.0, 4.0}},
        {"a repeat not yet made leaves the sight to the earlier change",
         {{0, A}, {20, B}, {40, A}},
         {{30, A}, {35, B}, {41, A}},
         {30.0, 15.0, 1.0}},
        {"nothing seen", {{0, A}}, {}, {Ms{}}},
    };
    for (const Case& c : cases) {
        std::vector<Change> changes;
        for (const auto& [ms, rgb] : c.Changes)
            changes.push_back({At(ms), rgb, ChangeKind::XtestMove});
        std::vector<Sighting> seen;
        for (const auto& [ms, rgb] : c.Seen)
            seen.push_back({At(ms), rgb});
        const std::vector<Ms> got = CatchUpMs(changes, seen);
        // A wrong length ends the test here, before the loop indexes Expected by it.
        ASSERT_EQ(got.size(), c.Expected.size()) << c.Name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Presence has to agree before the values are read, since dereferencing an empty
            // optional is undefined.
            ASSERT_EQ(got[i].has_value(), c.Expected[i].has_value()) << c.Name << ", change " << i;
            if (got[i]) {
                EXPECT_NEAR(*got[i], *c.Expected[i], 1e-6) << c.Name << ", change " << i;
            }
        }
    }
}

TEST(SamplesOf, KeepsOnlyTheKindAskedForAndCountsItsMisses) {
    const std::vector<Change> changes{{At(0), A, ChangeKind::XtestMove},
                                      {At(30), B, ChangeKind::Repaint},
                                      {At(60), A, ChangeKind::XtestMove},
                                      {At(90), B, ChangeKind::Warp}};
    // The empty entry belongs to the second XTEST move, so the miss must show up under that kind
    // and in the unfiltered total.
    const std::vector<Ms> catchUp{2.0, 3.0, Ms{}, 5.0};

    const LatencySamples moves = SamplesOf(changes, catchUp, ChangeKind::XtestMove);
    EXPECT_EQ(moves.Ms, std::vector<double>{2.0});
    EXPECT_EQ(moves.Missed, 1);
    // One latency and one miss: a missed change still counts as a change.
    EXPECT_EQ(moves.Count(), 2);

    const LatencySamples all = SamplesOf(changes, catchUp);
    EXPECT_EQ(all.Ms, (std::vector<double>{2.0, 3.0, 5.0}));
    EXPECT_EQ(all.Missed, 1);
}

} // namespace
} // namespace prismet::bench
