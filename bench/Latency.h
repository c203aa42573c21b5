#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace prismet::bench {

// How a change reached the pixel under the pointer.
enum class ChangeKind {
    // The pointer moved onto another colour by an XTEST motion event.
    XtestMove,
    // The pointer moved onto another colour by a WarpPointer request.
    Warp,
    // Another client painted a new colour under the still pointer.
    Repaint,
};

// A phrase for tables: "pointer moved by XTEST", ...
std::string Describe(ChangeKind kind);

// A change made on screen: when its request left, and the colour (0xRRGGBB) that a sampler
// must show once it has caught up with it.
struct Change {
    std::chrono::steady_clock::time_point At;
    std::uint32_t Rgb = 0;
    ChangeKind Kind = ChangeKind::XtestMove;
};

// A sampler seen showing a colour it did not show just before, and when that was seen.
struct Sighting {
    std::chrono::steady_clock::time_point At;
    std::uint32_t Rgb = 0;
};

// For each change (in the order made), the milliseconds from it to the first sighting after it
// of its own colour or of a later change's: the moment the sampler had caught up with it, even
// when a later change came first and it never showed this one. Nothing for a change it never
// caught up with. Colours may repeat over a run; a sighting is taken for the latest change of its
// colour made before it.
std::vector<std::optional<double>> CatchUpMs(const std::vector<Change>& changes,
                                             const std::vector<Sighting>& sightings);

// Latencies in ms, and how many changes were never caught up with.
struct LatencySamples {
    std::vector<double> Ms;
    long long Missed = 0;

    void Add(const std::optional<double>& ms);
    void Add(const LatencySamples& other);
    long long Count() const { return static_cast<long long>(Ms.size()) + Missed; }
};

// Table columns for latencies: changes, missed, p50, p99 and the maximum in ms (nearest rank).
std::string LatencyHeader();
std::string LatencyColumns(const LatencySamples& samples);

// The changes' latencies, all of them or only those of `kind`.
LatencySamples SamplesOf(const std::vector<Change>& changes,
                         const std::vector<std::optional<double>>& catchUp,
                         std::optional<ChangeKind> kind = std::nullopt);

} // namespace prismet::bench
