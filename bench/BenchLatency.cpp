// How long a change on screen takes to reach Prismet's live swatch, beside the bare poll loop:
// the pointer moved onto another colour (by XTEST, or warped as xdotool does) and the colour
// under a still pointer repainted by another client.
//
//   prismet_bench_latency [--changes N] [--warmup N] [--quick] [--prismet PATH] [--floor PATH]
//
// Two private X servers (Xvfb 1024x768x24 with openbox, displays chosen by the servers through
// -displayfd), each covered by a canvas of known colours: one runs Prismet, the other
// prismet_sampling_floor, each alone so neither's requests queue behind the other's. A thread of
// this program makes single changes under the pointer 25 to 75 ms apart (drawn at random, so they
// never lock to a 10 ms period), in turn: a move by XTEST to the next cell of the canvas, a warp
// to the next, and a repaint of the pointer's cell with a colour never shown before. Each is
// timed from its request to the first sight of its colour: Prismet's live swatch read from
// outside by one-pixel GetImages back to back on a connection of this program's own, the loop's
// own read that returned it (the loop has no swatch; it prints when a read returned a new
// colour). The loop is measured first, then Prismet.
//
// --changes N   changes of each kind per sampler (default 200)
// --warmup N    seconds of changes before they count (1)
// --quick       a smoke run: 20 changes of each kind
// --prismet PATH, --floor PATH   other builds of the two programs (default: this build's)
//
// Prints p50, p99 and the maximum per kind and sampler; judges nothing. Needs Xvfb and openbox on
// PATH; nothing here touches $DISPLAY's desktop.
//
//   cmake --build BUILD --target prismet_bench_latency && BUILD/bench/prismet_bench_latency

#include "BenchMain.h"
#include "Latency.h"
#include "SamplerBed.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace prismet::bench {
namespace {

constexpr ChangeKind Kinds[] = {ChangeKind::XtestMove, ChangeKind::Warp, ChangeKind::Repaint};

struct Options {
    long long Changes = 200;
    double WarmupSeconds = 1;
    QString Prismet;
    QString Floor;
};

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"changes", "changes of each kind per sampler (200)", "N", "200"},
        {"warmup", "seconds of changes before they count (1)", "N", "1"},
        {"quick", "a smoke run: 20 changes of each kind"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
        {"floor", "another build of the floor", "PATH", PRISMET_BENCH_FLOOR},
    });
}

Options ParseOptions(const QCommandLineParser& parser) {
    Options options;
    options.Changes = parser.isSet("quick") && !parser.isSet("changes")
                          ? 20
                          : parser.value("changes").toLongLong();
    options.WarmupSeconds = parser.value("warmup").toDouble();
    options.Prismet = parser.value("prismet");
    options.Floor = parser.value("floor");
    if (options.Changes <= 0 || options.WarmupSeconds < 0)
        throw std::invalid_argument("the changes must be positive and the warm-up not negative");
    return options;
}

struct Measured {
    std::string Sampler;
    std::vector<Change> Changes;
    std::vector<std::optional<double>> CatchUp;
    double ReadsPerSecond = 0;
};

Measured Measure(SamplerBed::Sampler sampler, const QString& program, const Options& options) {
    SamplerBed bed(sampler, program);
    const long long changes = options.Changes * static_cast<long long>(std::size(Kinds));
    Progress(bed.Name() + ": " + std::to_string(changes) + " changes");
    // At rest: only the single changes, every one from a still screen.
    const SamplerBed::Watched watched = bed.Watch(Load{}, changes, Seconds(options.WarmupSeconds));
    return {bed.Name(), watched.Changes, CatchUpMs(watched.Changes, watched.Sightings),
            watched.ReadsPerSecond};
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    const std::string loadBefore = LoadAverage();
    const std::vector<Measured> measured{
        Measure(SamplerBed::Sampler::Loop, options.Floor, options),
        Measure(SamplerBed::Sampler::Prismet, options.Prismet, options),
    };

    std::printf("Latency from a change on screen to the sampler showing it: each sampler alone on "
                "an Xvfb %dx%dx24 of its own with openbox, %u CPUs\n"
                "load average (1 min) before: %s, after: %s; single changes 25-75 ms apart, "
                "%lld of each kind per sampler\n\n",
                ScreenWidth, ScreenHeight, std::thread::hardware_concurrency(), loadBefore.c_str(),
                LoadAverage().c_str(), options.Changes);
    std::printf("%-28s %-8s %s\n", "change", "sampler", LatencyHeader().c_str());
    const auto rows = [&](const std::string& label, std::optional<ChangeKind> kind) {
        for (const Measured& m : measured)
            std::printf("%-28s %-8s %s\n", &m == &measured.front() ? label.c_str() : "",
                        m.Sampler.c_str(),
                        LatencyColumns(SamplesOf(m.Changes, m.CatchUp, kind)).c_str());
    };
    for (const ChangeKind kind : Kinds)
        rows(Describe(kind), kind);
    rows("all kinds", std::nullopt);
    std::printf(
        "  From the request that made the change to the first sight of its colour: Prismet's live "
        "swatch read from outside (%.0f reads/s), the loop's own read that returned it.\n"
        "  A loop reading every 10 ms would see a change after 0 to 10 ms, evenly spread (p50 5, "
        "p99 9.9), plus one round trip. missed: changes never caught up with.\n",
        measured.back().ReadsPerSecond);
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv, "Latency from a change on screen to Prismet's live swatch, beside the loop.",
        prismet::bench::Declare, prismet::bench::Run);
}
