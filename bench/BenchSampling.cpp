// What Prismet's sampling costs next to the least any sampler can cost, phase by phase, with
// the latency from a change on screen to its live swatch; then its memory, its start-up time and
// the cost of one tick.
//
//   prismet_bench_sampling [--seconds N] [--warmup N] [--repeats N] [--changes N] [--quick]
//                          [--startup-runs N] [--tick-calls N] [--callgrind-calls N]
//                          [--no-callgrind] [--prismet PATH] [--floor PATH] [--tick PATH]
//                          [--phase WORD]...
//
// Phases: three private X servers (Xvfb 1024x768x24 with openbox, displays chosen by the servers
// through -displayfd) run at once, each covered by a canvas of known colours: one runs Prismet,
// one prismet_sampling_floor (the bare poll loop), one no sampler at all. Each sampler has a
// server of its own, so that server's CPU is its alone and neither's requests queue behind the
// other's; the servers run at the same time, so a burst of load from elsewhere on the machine
// falls on all of them alike. Four phases, each repeated and run in turn:
//
//   rest                         pointer and screen still
//   moving                       50 pointer moves a second, alternately XTEST and warps
//   animation under the pointer  a 64-px square around the pointer repainted 60 times a second
//   animation elsewhere          the same square far from the pointer
//
// Every gap between two changes is drawn at random (0.5 to 1.5 times the mean), so the changes
// never lock to a 10 ms period. A phase run has a cost window and then latency windows. The
// cost window (--seconds, after --warmup) reads, on all three servers together, the sampler's
// CPU (utime+stime of all threads, the process CPU clock), its context switches (voluntary and
// involuntary, all live threads) and its server's CPU beyond that of the server without a
// sampler. The latency windows follow, one sampler at a time: --changes changes under the pointer
// (in rest and animation elsewhere single changes 25 to 75 ms apart, in turn a move by XTEST, a
// warp and a repaint of the pointer's cell; in the other two the phase's own), each timed from
// its request to the first sight of its colour (or a later change's): Prismet's live swatch read
// from outside by one-pixel GetImages back to back, the loop's own read that returned it. The
// load's threads are this program's, so their CPU counts for no sampler.
//
// Then, on an Xvfb of their own without a window manager: Prismet's VmRSS a few seconds after
// exec, the exec-to-mapped time of its window (WM_CLASS "prismet", from just before exec to the
// MapNotify), and prismet_bench_tick natively and under callgrind for microseconds and
// instructions per tick.
//
// --seconds N          cost window of each phase run (default 10); --warmup N before it (2)
// --repeats N          runs of each phase (3); --changes N per sampler and phase run (100)
// --quick              a smoke run: one run of 2 s per phase, 1 s warm-up, 30 changes, fewer
//                      tick and callgrind calls
// --startup-runs N     exec-to-mapped runs for the median (5)
// --tick-calls N       timed Timer1Timer calls per pointer mode (2000); --callgrind-calls N (300)
// --no-callgrind       skip the instruction counts (they need valgrind on PATH)
// --prismet/--floor/--tick PATH   other builds of the three programs (default: this build's)
// --phase WORD         only the phases whose name holds WORD (may be given again), and then
//                      no memory, start-up or tick figures: for comparing builds phase by phase
//
// It prints figures and judges none. Needs Xvfb and openbox on PATH; nothing here touches
// $DISPLAY's desktop.
//
//   cmake --build BUILD --target prismet_bench_sampling && BUILD/bench/prismet_bench_sampling

#include "BenchMain.h"
#include "Latency.h"
#include "SamplerBed.h"
#include "TextFile.h"
#include "XSession.h"

#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace prismet::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* WindowClass = "prismet";
// Time for a latency window's load to settle before its changes count.
constexpr Seconds LatencyWarmup{0.5};

struct Options {
    double MeasureSeconds = 10;
    double WarmupSeconds = 2;
    int Repeats = 3;
    long long Changes = 100;
    double RssAfterSeconds = 3;
    int StartupRuns = 5;
    long TickCalls = 2000;
    long CallgrindCalls = 300;
    bool Callgrind = true;
    QString Prismet;
    QString Floor;
    QString Tick;
    // Words naming the phases to run; empty: all of them, and the figures after them.
    QStringList PhaseWords;

    bool Runs(const std::string& phase) const {
        return PhaseWords.isEmpty() ||
               std::any_of(PhaseWords.begin(), PhaseWords.end(), [&](const QString& word) {
                   return phase.find(word.toStdString()) != std::string::npos;
               });
    }
};

// ---- phases ----------------------------------------------------------------------------------

struct Phase {
    std::string Name;
    bench::Load Load;
};

const std::vector<Phase>& Phases() {
    static const std::vector<Phase> phases{
        {"rest", {}},
        {"moving", {.MovesPerSecond = 50}},
        {"animation under the pointer", {.FramesPerSecond = 60, .Frames = FrameSpot::UnderPointer}},
        {"animation elsewhere", {.FramesPerSecond = 60, .Frames = FrameSpot::Elsewhere}},
    };
    return phases;
}

// The beds, in this order.
enum Bed { NoSampler, Loop, Prismet, Beds };
constexpr std::array<Bed, 2> Samplers{Loop, Prismet};

const char* NameOf(Bed bed) {
    return bed == Loop ? "loop" : bed == Prismet ? "Prismet" : "no sampler";
}

struct Cost {
    double CpuPercent = 0;
    double WakesPerSecond = 0;
    double ServerPercent = 0;
};

// One run of one phase.
struct PhaseRun {
    std::array<Cost, Beds> Costs{};
    std::array<LatencySamples, Beds> Latency{};
    double SwatchReadsPerSecond = 0;
    SamplerBed::LoopCounts LoopCounts;

    // The sampler's server beyond the server without one, under the same load.
    double ServerExtra(Bed bed) const {
        return Costs[bed].ServerPercent - Costs[NoSampler].ServerPercent;
    }
};

Cost CostOf(const xtest::ProcessUsage (&sampler)[2], const xtest::ProcessUsage (&server)[2],
            double wall) {
    const auto switches = [](const xtest::ProcessUsage& usage) {
        return static_cast<double>(usage.Wakeups + usage.Preemptions);
    };
    return {Percent(sampler[1].CpuSeconds - sampler[0].CpuSeconds, wall),
            (switches(sampler[1]) - switches(sampler[0])) / wall,
            Percent(server[1].CpuSeconds - server[0].CpuSeconds, wall)};
}

PhaseRun MeasurePhase(std::vector<std::unique_ptr<SamplerBed>>& beds, const Phase& phase,
                      const Options& options, int run) {
    const std::string what = phase.Name + " (run " + std::to_string(run + 1) + " of " +
                             std::to_string(options.Repeats) + ")";
    Progress(what + ": warming up " + Fixed(options.WarmupSeconds, 0) + " s, measuring " +
             Fixed(options.MeasureSeconds, 0) + " s");
    PhaseRun result;
    {
        std::vector<std::unique_ptr<ChangeMaker>> loads;
        for (const auto& bed : beds)
            loads.push_back(bed->Start(phase.Load));
        std::this_thread::sleep_for(Seconds(options.WarmupSeconds));
        (void)beds[Loop]->CountsOfLoop();
        xtest::ProcessUsage sampler[Beds][2];
        xtest::ProcessUsage server[Beds][2];
        const auto read = [&](int at) {
            for (int bed = 0; bed < Beds; ++bed) {
                sampler[bed][at] = beds[static_cast<std::size_t>(bed)]->SamplerUsage();
                server[bed][at] = beds[static_cast<std::size_t>(bed)]->ServerUsage();
            }
        };
        const auto t0 = Clock::now();
        read(0);
        std::this_thread::sleep_until(
            t0 + std::chrono::duration_cast<Clock::duration>(Seconds(options.MeasureSeconds)));
        read(1);
        const double wall = Seconds(Clock::now() - t0).count();
        result.LoopCounts = beds[Loop]->CountsOfLoop();
        for (const auto& load : loads)
            load->Stop();
        for (int bed = 0; bed < Beds; ++bed)
            result.Costs[static_cast<std::size_t>(bed)] = CostOf(sampler[bed], server[bed], wall);
    }
    // Alternate which sampler is watched first, so neither always follows the cost window.
    std::array<Bed, 2> order = Samplers;
    if (run % 2 == 1)
        std::reverse(order.begin(), order.end());
    for (const Bed bed : order) {
        Progress(what + ": latency of " + beds[bed]->Name() + ", " +
                 std::to_string(options.Changes) + " changes");
        const SamplerBed::Watched watched =
            beds[bed]->Watch(phase.Load, options.Changes, LatencyWarmup);
        result.Latency[bed] =
            SamplesOf(watched.Changes, CatchUpMs(watched.Changes, watched.Sightings));
        if (bed == Prismet)
            result.SwatchReadsPerSecond = watched.ReadsPerSecond;
    }
    return result;
}

// ---- output ----------------------------------------------------------------------------------

// "median [lowest, highest]" of the runs, or the one figure of a single run.
std::string Spread(const std::vector<double>& values, int decimals) {
    if (values.size() == 1)
        return Fixed(values.front(), decimals);
    return Fixed(Median(values), decimals) + " [" +
           Fixed(*std::min_element(values.begin(), values.end()), decimals) + ", " +
           Fixed(*std::max_element(values.begin(), values.end()), decimals) + "]";
}

// Prismet / loop of one figure, run by run; runs where the loop's figure is 0 are left out.
std::vector<double> Ratios(const std::vector<PhaseRun>& runs,
                           double (*figure)(const PhaseRun&, Bed)) {
    std::vector<double> ratios;
    for (const PhaseRun& run : runs)
        if (const double loop = figure(run, Loop); loop > 0)
            ratios.push_back(figure(run, Prismet) / loop);
    return ratios;
}

void PrintPhases(const std::vector<std::vector<PhaseRun>>& runs, const Options& options) {
    std::printf("\nCost per phase: %s of %d run%s, %.0f s each after %.0f s warm-up; ratio: "
                "Prismet / loop, run by run\n",
                options.Repeats > 1 ? "median [lowest, highest]" : "one figure", options.Repeats,
                options.Repeats > 1 ? "s" : "", options.MeasureSeconds, options.WarmupSeconds);
    std::printf("%-28s %-8s %-26s %-22s %-24s\n", "phase", "sampler", "CPU % of a core",
                "wake-ups/s", "Xvfb extra CPU %");
    using Figure = double (*)(const PhaseRun&, Bed);
    const Figure cpu = [](const PhaseRun& run, Bed bed) {
        return run.Costs[bed].CpuPercent;
    };
    const Figure wakes = [](const PhaseRun& run, Bed bed) {
        return run.Costs[bed].WakesPerSecond;
    };
    const Figure extra = [](const PhaseRun& run, Bed bed) {
        return run.ServerExtra(bed);
    };
    const auto column = [](const std::vector<PhaseRun>& phaseRuns, Figure figure, Bed bed) {
        std::vector<double> values;
        for (const PhaseRun& run : phaseRuns)
            values.push_back(figure(run, bed));
        return values;
    };
    const auto ratio = [](const std::vector<double>& values) {
        return values.empty() ? std::string("n/a") : Spread(values, 2);
    };
    for (std::size_t p = 0; p < Phases().size(); ++p) {
        const std::vector<PhaseRun>& phaseRuns = runs[p];
        if (phaseRuns.empty())
            continue;
        for (const Bed bed : Samplers)
            std::printf("%-28s %-8s %-26s %-22s %-24s\n",
                        bed == Loop ? Phases()[p].Name.c_str() : "", NameOf(bed),
                        Spread(column(phaseRuns, cpu, bed), 3).c_str(),
                        Spread(column(phaseRuns, wakes, bed), 0).c_str(),
                        Spread(column(phaseRuns, extra, bed), 2).c_str());
        std::printf("%-28s %-8s %-26s %-22s %-24s\n", "", "ratio",
                    ratio(Ratios(phaseRuns, cpu)).c_str(), ratio(Ratios(phaseRuns, wakes)).c_str(),
                    ratio(Ratios(phaseRuns, extra)).c_str());
        const Figure server = [](const PhaseRun& run, Bed bed) {
            return run.Costs[bed].ServerPercent;
        };
        std::printf("%-28s %-8s Xvfb without a sampler: %s %%\n", "", "",
                    Spread(column(phaseRuns, server, NoSampler), 2).c_str());
    }

    std::printf("\nLatency per phase, change on screen to the sampler showing it, all runs "
                "pooled (%lld changes per sampler and run)\n",
                options.Changes);
    std::printf("%-28s %-8s %s   %s\n", "phase", "sampler", LatencyHeader().c_str(),
                options.Repeats > 1 ? "p50 of each run" : "");
    double reads = 0;
    long long samples = 0;
    long long late = 0;
    for (std::size_t p = 0; p < Phases().size(); ++p) {
        if (runs[p].empty())
            continue;
        for (const Bed bed : Samplers) {
            LatencySamples pooled;
            std::string perRun;
            for (const PhaseRun& run : runs[p]) {
                pooled.Add(run.Latency[bed]);
                perRun +=
                    (perRun.empty() ? "" : ", ") +
                    (run.Latency[bed].Ms.empty() ? std::string("n/a")
                                                 : Fixed(Percentile(run.Latency[bed].Ms, 50), 2));
            }
            std::printf("%-28s %-8s %s   %s\n", bed == Loop ? Phases()[p].Name.c_str() : "",
                        NameOf(bed), LatencyColumns(pooled).c_str(),
                        options.Repeats > 1 ? perRun.c_str() : "");
        }
        for (const PhaseRun& run : runs[p]) {
            reads = std::max(reads, run.SwatchReadsPerSecond);
            samples += run.LoopCounts.Samples;
            late += run.LoopCounts.Late;
        }
    }
    std::printf(
        "  CPU: utime+stime of all threads; wake-ups: voluntary and involuntary context switches "
        "of all live threads; Xvfb extra: the sampler's server minus the server without a "
        "sampler under the same load.\n"
        "  Latency: from the request that made a change to the first sight of its colour: "
        "Prismet's live swatch read from outside by one-pixel GetImages back to back (up to %.0f "
        "reads/s), the loop's own read that returned it (it has no swatch). missed: changes it "
        "never caught up with.\n"
        "  The loop took %lld samples in the cost windows, %lld of them a whole period late.\n",
        reads, samples, late);
}

// ---- per-tick cost ---------------------------------------------------------------------------

struct TickFigures {
    std::map<std::string, std::string> Fields;
    double Number(const std::string& key) const {
        const auto it = Fields.find(key);
        return it == Fields.end() ? -1 : std::atof(it->second.c_str());
    }
};

std::optional<TickFigures> RunTick(const xtest::XSession& session, const QStringList& argv,
                                   const fs::path& log) {
    ChildProcess tick(argv,
                      {.Env = session.Env(), .StderrFile = QString::fromStdString(log.string())});
    std::optional<TickFigures> figures;
    while (const std::optional<std::string> line = tick.ReadLine(std::chrono::seconds(900))) {
        if (line->rfind("mode=", 0) != 0)
            continue;
        std::istringstream words(*line);
        figures.emplace();
        for (std::string word; words >> word;)
            if (const std::size_t eq = word.find('='); eq != std::string::npos)
                figures->Fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (!tick.Wait(std::chrono::seconds(30)) || !tick.ExitedWith(0) || !figures) {
        Progress("tick run failed (" + tick.Describe() + "); its log:\n" +
                 xtest::ReadTextFile(log).value_or("(none)"));
        return std::nullopt;
    }
    return figures;
}

// Instructions per call of the function matched by `pattern`, from a callgrind run that
// collects only inside it.
std::optional<double> CallgrindPerCall(const xtest::XSession& session, const Options& options,
                                       const std::string& mode, const std::string& pattern,
                                       const std::string& tag) {
    const fs::path out = session.Dir() / ("callgrind." + mode + "." + tag);
    const std::optional<TickFigures> figures =
        RunTick(session,
                {"valgrind", "--tool=callgrind",
                 QString::fromStdString("--callgrind-out-file=" + out.string()),
                 "--collect-atstart=no", QString::fromStdString("--toggle-collect=" + pattern),
                 options.Tick, "--mode", QString::fromStdString(mode), "--calls",
                 QString::number(options.CallgrindCalls), "--warmup", "20"},
                session.Dir() / ("callgrind." + mode + "." + tag + ".log"));
    if (!figures)
        return std::nullopt;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
            return std::atof(line.substr(line.find(':') + 1).c_str()) / figures->Number("calls");
    return std::nullopt;
}

struct TickRow {
    std::string Mode;
    std::optional<TickFigures> Native;
    std::optional<double> TickInstructions;
    std::optional<double> EventsInstructions;
};

std::string OrNa(const std::optional<double>& value, int decimals) {
    return value ? Fixed(*value, decimals) : std::string("n/a");
}

void PrintTicks(const std::vector<TickRow>& ticks, const Options& options, bool callgrind) {
    std::printf("\nPer tick (prismet_bench_tick: %ld calls timed, %ld under callgrind; "
                "instructions are user space only)\n",
                options.TickCalls, options.CallgrindCalls);
    std::printf("%-7s %14s %17s %12s %15s %9s %7s\n", "pointer", "Timer1Timer us",
                "Timer1Timer instr", "events us", "events instr", "changes", "paints");
    for (const TickRow& row : ticks) {
        const auto native = [&](const char* key, int decimals) {
            return row.Native ? Fixed(row.Native->Number(key), decimals) : std::string("n/a");
        };
        std::printf("%-7s %14s %17s %12s %15s %9s %7s\n", row.Mode.c_str(),
                    native("tick_us", 2).c_str(), OrNa(row.TickInstructions, 0).c_str(),
                    native("events_us", 2).c_str(), OrNa(row.EventsInstructions, 0).c_str(),
                    native("changes", 0).c_str(), native("paints", 0).c_str());
    }
    std::printf("  events: the event pass right after the tick (processEvents), where the live "
                "swatch repaints when the colour changed\n");
    if (!callgrind)
        std::printf("  (instructions: valgrind not run)\n");
}

void PrintHeading(const std::string& loadBefore, const std::string& loadAfterPhases) {
    std::printf("Prismet sampling benchmark, %u CPUs; load average (1 min) before: %s, after the "
                "phases: %s, at the end: %s\n",
                std::thread::hardware_concurrency(), loadBefore.c_str(), loadAfterPhases.c_str(),
                LoadAverage().c_str());
    std::printf("Phases: Prismet, the bare poll loop (prismet_sampling_floor) and no sampler, "
                "each alone on an Xvfb %dx%dx24 of its own with openbox, the three at once\n",
                ScreenWidth, ScreenHeight);
    std::printf("  rest: nothing moves; moving: 50 pointer moves/s, XTEST and warps in turn; "
                "animation: a 64-px square repainted 60 times/s, under the pointer or far from "
                "it;\n  every gap between two changes drawn at random from 0.5 to 1.5 times "
                "the mean\n");
}

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"seconds", "cost window of each phase run (10)", "N", "10"},
        {"warmup", "seconds before each cost window (2)", "N", "2"},
        {"repeats", "runs of each phase (3)", "N", "3"},
        {"changes", "changes watched per sampler and phase run (100)", "N", "100"},
        {"quick", "a smoke run: one run of 2 s per phase, 1 s warm-up, 30 changes, fewer tick "
                  "and callgrind calls"},
        {"startup-runs", "exec-to-mapped runs for the median (5)", "N", "5"},
        {"tick-calls", "timed Timer1Timer calls per pointer mode (2000)", "N", "2000"},
        {"callgrind-calls", "Timer1Timer calls under callgrind (300)", "N", "300"},
        {"no-callgrind", "skip the instruction counts"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
        {"floor", "another build of the floor", "PATH", PRISMET_BENCH_FLOOR},
        {"tick", "another build of prismet_bench_tick", "PATH", PRISMET_BENCH_TICK},
        {"phase",
         "only the phases whose name holds WORD (again for more), without the figures "
         "after them",
         "WORD"},
    });
}

Options ParseOptions(const QCommandLineParser& parser) {
    // --quick changes the defaults; options given beside it still count.
    const auto number = [&](const char* name, double quick) {
        return parser.isSet("quick") && !parser.isSet(name) ? quick : parser.value(name).toDouble();
    };
    Options options;
    options.MeasureSeconds = number("seconds", 2);
    options.WarmupSeconds = number("warmup", 1);
    options.Repeats = static_cast<int>(number("repeats", 1));
    options.Changes = static_cast<long long>(number("changes", 30));
    options.StartupRuns = static_cast<int>(number("startup-runs", 5));
    options.TickCalls = static_cast<long>(number("tick-calls", 300));
    options.CallgrindCalls = static_cast<long>(number("callgrind-calls", 50));
    options.Callgrind = !parser.isSet("no-callgrind");
    options.Prismet = parser.value("prismet");
    options.Floor = parser.value("floor");
    options.Tick = parser.value("tick");
    options.PhaseWords = parser.values("phase");
    if (options.MeasureSeconds <= 0 || options.WarmupSeconds < 0 || options.Repeats <= 0 ||
        options.Changes <= 0 || options.StartupRuns <= 0 || options.TickCalls <= 0 ||
        options.CallgrindCalls <= 0)
        throw std::invalid_argument("the counts and seconds must be positive");
    return options;
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    const std::string loadBefore = LoadAverage();

    std::vector<std::vector<PhaseRun>> runs(Phases().size());
    {
        std::vector<std::unique_ptr<SamplerBed>> beds;
        beds.push_back(std::make_unique<SamplerBed>(SamplerBed::Sampler::None, QString()));
        beds.push_back(std::make_unique<SamplerBed>(SamplerBed::Sampler::Loop, options.Floor));
        beds.push_back(std::make_unique<SamplerBed>(SamplerBed::Sampler::Prismet, options.Prismet));
        for (int run = 0; run < options.Repeats; ++run)
            for (std::size_t p = 0; p < Phases().size(); ++p)
                if (options.Runs(Phases()[p].Name))
                    runs[p].push_back(MeasurePhase(beds, Phases()[p], options, run));
    }
    const std::string loadAfterPhases = LoadAverage();
    if (!options.PhaseWords.isEmpty()) {
        PrintHeading(loadBefore, loadAfterPhases);
        PrintPhases(runs, options);
        std::fflush(stdout);
        return 0;
    }

    xtest::XSession session = BenchSession({});
    Progress("Xvfb on display " + session.Display() + " for memory, start-up and ticks");
    Progress("starting Prismet");
    Started first = StartAndWaitForWindow(session, options.Prismet, WindowClass);
    const Resident rss = ResidentAfter(first.Process, options.RssAfterSeconds);
    first.Process.Terminate();

    Progress("start-up time, " + std::to_string(options.StartupRuns) + " runs");
    std::vector<double> startups;
    std::vector<double> startupCpu;
    for (int run = 0; run < options.StartupRuns; ++run) {
        Started started = StartAndWaitForWindow(session, options.Prismet, WindowClass);
        startups.push_back(started.ExecToMappedMs);
        startupCpu.push_back(started.CpuToMappedMs);
        started.Process.Terminate();
    }

    std::vector<TickRow> ticks;
    const bool callgrind =
        options.Callgrind && !QStandardPaths::findExecutable("valgrind").isEmpty();
    for (const char* modeName : {"rest", "moving"}) {
        const std::string mode = modeName;
        TickRow row;
        row.Mode = mode;
        Progress("tick cost, pointer " + mode);
        row.Native = RunTick(
            session,
            {options.Tick, "--mode", modeName, "--calls", QString::number(options.TickCalls)},
            session.Dir() / ("tick." + mode + ".log"));
        if (callgrind) {
            Progress("tick instructions under callgrind, pointer " + mode);
            row.TickInstructions =
                CallgrindPerCall(session, options, mode, "prismet::bench::MeasuredTick*", "tick");
            row.EventsInstructions = CallgrindPerCall(session, options, mode,
                                                      "prismet::bench::MeasuredEvents*", "events");
        }
        ticks.push_back(std::move(row));
    }

    PrintHeading(loadBefore, loadAfterPhases);
    PrintPhases(runs, options);

    std::printf("\nOn an Xvfb %dx%dx24 of their own, no window manager:\n", ScreenWidth,
                ScreenHeight);
    std::printf("Memory: Prismet VmRSS %.0f s after exec: %.1f MiB (anonymous %.1f, file-backed "
                "%.1f, shared memory %.1f)\n",
                options.RssAfterSeconds, rss.Total, rss.Anonymous, rss.FileBacked, rss.Shared);
    std::string startupRuns;
    for (const double ms : startups)
        startupRuns += (startupRuns.empty() ? "" : ", ") + Fixed(ms, 1);
    std::printf("Start-up: exec to mapped window (WM_CLASS %s), median of %zu: %.1f ms "
                "(runs: %s; first start on this server, not counted: %.1f)\n",
                WindowClass, startups.size(), Median(startups), startupRuns.c_str(),
                first.ExecToMappedMs);
    std::printf("          CPU Prismet had used when its window was mapped, median: %.1f ms\n",
                Median(startupCpu));
    PrintTicks(ticks, options, callgrind);
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv, "Prismet's sampling cost and latency beside the least any sampler can cost.",
        prismet::bench::Declare, prismet::bench::Run);
}
