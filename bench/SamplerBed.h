#pragma once

#include "Canvas.h"
#include "ChangeMaker.h"
#include "ChildProcess.h"
#include "Latency.h"
#include "Point.h"
#include "XSession.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace prismet::bench {

// One sampler measured from outside, alone on a private X server (Xvfb with openbox) over a
// Canvas: Prismet, the bare poll loop, or none at all, whose server shows what a load costs it
// without a sampler.
class SamplerBed {
public:
    enum class Sampler { None, Loop, Prismet };

    // Starts the session, the canvas and the sampler (`program` is the loop's or Prismet's
    // binary). For Prismet it waits for the window and checks that the live swatch follows the
    // pointer. Throws std::runtime_error when any of that fails.
    SamplerBed(Sampler sampler, const QString& program);

    Sampler Kind() const { return Sampler_; }
    // "no sampler", "loop" or "Prismet".
    std::string Name() const;
    xtest::XSession& Session() { return Session_; }
    // Exec to mapped window of Prismet's start (0 for the others).
    double StartMs() const { return StartMs_; }

    // CPU and context switches of the sampler (zero for none) and of its X server so far.
    xtest::ProcessUsage SamplerUsage() const;
    xtest::ProcessUsage ServerUsage() { return Session_.Server().Usage(); }

    // Samples the loop took, and how many of them a whole period late, since the last call.
    struct LoopCounts {
        long long Samples = 0;
        long long Late = 0;
    };
    LoopCounts CountsOfLoop();

    // Starts `load` on the canvas, reset first, noting nothing: for what it costs. Throws
    // std::runtime_error if the sampler is no longer running.
    std::unique_ptr<ChangeMaker> Start(const Load& load);

    // What the sampler showed of `changes` changes under the pointer made by `load` after
    // `warmup` (with single changes added when the load's own do not reach the pointer): for
    // Prismet its live swatch read from outside as fast as the server answers, for the loop
    // its own reads. Not for none.
    struct Watched {
        std::vector<Change> Changes;
        std::vector<Sighting> Sightings;
        // Reads of the swatch per second (Prismet only).
        double ReadsPerSecond = 0;
    };
    Watched Watch(const Load& load, long long changes, std::chrono::duration<double> warmup);

private:
    void StartPrismet(const QString& program);
    // Throws unless Prismet's live swatch comes to show the colour under the pointer.
    void CheckSwatchFollows();
    // The loop's lines up to "changes-end".
    std::vector<Sighting> LoopSightings();
    void CheckRunning();

    Sampler Sampler_;
    xtest::XSession Session_;
    Canvas Canvas_;
    std::optional<xtest::ChildProcess> Process_;
    double StartMs_ = 0;
    // Where Prismet's live swatch shows its fill.
    xtest::Point Swatch_;
};

} // namespace prismet::bench
