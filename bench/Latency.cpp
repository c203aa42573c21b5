/*
 * Turns a record of screen changes and one of sightings into latencies, then into table rows.
 * CatchUpMs gives one optional value per change, SamplesOf filters these by kind into latencies
 * and a miss count, and LatencyColumns prints them in the widths of LatencyHeader. Both records
 * must be in time order.
 */
#include "Latency.h"

#include "Figures.h"

#include <algorithm>
#include <cstdio>

namespace prismet::bench {

std::string Describe(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::XtestMove:
        return "pointer moved by XTEST";
    case ChangeKind::Warp:
        return "pointer warped";
    case ChangeKind::Repaint:
        return "repainted under the pointer";
    }
    return "?";
}

std::vector<std::optional<double>> CatchUpMs(const std::vector<Change>& changes,
                                             const std::vector<Sighting>& sightings) {
    std::vector<std::optional<double>> result(changes.size());
    // Changes before this one have been caught up with.
    std::size_t pending = 0;
    for (const Sighting& seen : sightings) {
        // The changes made by the time of the sighting: [0, made).
        const auto made = static_cast<std::size_t>(
            std::upper_bound(changes.begin(), changes.end(), seen.At,
                             [](auto at, const Change& change) { return at < change.At; }) -
            changes.begin());
        // Searching backwards finds the newest match and stops at pending, so a settled change is
        // never timed again. With A made at 0 and B at 10, a sighting of B at 15 has made = 2,
        // matches at j = 2 and gives the two changes 15 and 5 ms.
        for (std::size_t j = made; j > pending; --j) {
            if (changes[j - 1].Rgb != seen.Rgb)
                continue;
            for (std::size_t k = pending; k < j; ++k)
                result[k] =
                    std::chrono::duration<double, std::milli>(seen.At - changes[k].At).count();
            pending = j;
            break;
        }
    }
    return result;
}

void LatencySamples::Add(const std::optional<double>& ms) {
    if (ms)
        Ms.push_back(*ms);
    else
        ++Missed;
}

void LatencySamples::Add(const LatencySamples& other) {
    Ms.insert(Ms.end(), other.Ms.begin(), other.Ms.end());
    Missed += other.Missed;
}

std::string LatencyHeader() {
    char text[80];
    std::snprintf(text, sizeof text, "%8s %7s %8s %8s %8s", "changes", "missed", "p50 ms", "p99 ms",
                  "max ms");
    return text;
}

std::string LatencyColumns(const LatencySamples& samples) {
    using namespace xtest::Figures;
    // Percentile 100 is the maximum. With no latencies the columns read n/a, even if changes were
    // missed.
    const auto ms = [&](double p) {
        return samples.Ms.empty() ? std::string("n/a") : Fixed(Percentile(samples.Ms, p), 2);
    };
    char text[80];
    std::snprintf(text, sizeof text, "%8lld %7lld %8s %8s %8s", samples.Count(), samples.Missed,
                  ms(50).c_str(), ms(99).c_str(), ms(100).c_str());
    return text;
}

LatencySamples SamplesOf(const std::vector<Change>& changes,
                         const std::vector<std::optional<double>>& catchUp,
                         std::optional<ChangeKind> kind) {
    LatencySamples samples;
    // The two vectors run in parallel by index, and the shorter one ends the loop. An empty
    // latency still goes through Add, which counts it as missed.
    for (std::size_t i = 0; i < changes.size() && i < catchUp.size(); ++i)
        if (!kind || changes[i].Kind == *kind)
            samples.Add(catchUp[i]);
    return samples;
}

} // namespace prismet::bench
