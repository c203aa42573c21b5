// What Prismet's 10 ms sampling costs next to the least any sampler can cost, on a private X
// server, plus its memory, its start-up time and the cost of one tick.
//
//   prismet_bench_sampling [--seconds N] [--warmup N] [--quick] [--startup-runs N]
//                          [--tick-calls N] [--callgrind-calls N] [--no-callgrind]
//                          [--prismet PATH] [--floor PATH] [--tick PATH]
//
// It starts Xvfb (1024x768x24, display chosen by the server through -displayfd, no window
// manager), covers the screen with a 1-px checkerboard window, and runs Prismet and
// prismet_sampling_floor side by side. Over the same wall-clock seconds it reads the CPU time of
// both (utime+stime of all threads: the process CPU clock in ns, and /proc/PID/stat in clock
// ticks as a cross-check), with the pointer (a) at rest and (b) moved by XTEST every 5 ms so the
// colour under it changes at every 10 ms sample. The mover is a thread of this program, so its
// CPU counts for neither side. Then: Prismet's VmRSS a few seconds after start, exec-to-mapped
// time of its window (WM_CLASS "prismet", from just before exec to the MapNotify), and
// prismet_bench_tick natively and under callgrind for microseconds and instructions per tick.
//
// --seconds N          measured seconds per scenario (default 20); --warmup N before each (2)
// --quick              a smoke run: 2 s per scenario, 1 s warm-up, fewer tick and callgrind calls
// --startup-runs N     exec-to-mapped runs for the median (5)
// --tick-calls N       timed Timer1Timer calls per pointer mode (2000); --callgrind-calls N (300)
// --no-callgrind       skip the instruction counts (they need valgrind on PATH)
// --prismet/--floor/--tick PATH   other builds of the three programs (default: this build's)
//
// The CPU ratio is also given per one-second slice (median and p10-p90), since other load on the
// machine lands in bursts. Needs Xvfb on PATH; nothing here touches $DISPLAY's desktop.
//
//   cmake --build BUILD --target prismet_bench_sampling && BUILD/bench/prismet_bench_sampling

#include "BenchMain.h"
#include "PointerMover.h"
#include "TextFile.h"
#include "XInput.h"
#include "XPattern.h"
#include "XSession.h"

#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

struct Options {
    double MeasureSeconds = 20;
    double WarmupSeconds = 2;
    double RssAfterSeconds = 3;
    int StartupRuns = 5;
    long TickCalls = 2000;
    long CallgrindCalls = 300;
    bool Callgrind = true;
    QString Prismet;
    QString Floor;
    QString Tick;
};

// ---- the two sides ---------------------------------------------------------------------------

struct FloorCounts {
    long long Ticks = 0;
    long long Changes = 0;
    long long Late = 0;
};

// The counts since the previous call (or since start): the floor prints them on SIGUSR1.
FloorCounts CountsOf(ChildProcess& floor) {
    ::kill(floor.Pid(), SIGUSR1);
    const std::optional<std::string> line = floor.ReadLine(std::chrono::seconds(5));
    if (!line)
        throw std::runtime_error("the floor did not report");
    FloorCounts counts;
    std::sscanf(line->c_str(), "ticks=%lld changes=%lld late=%lld", &counts.Ticks, &counts.Changes,
                &counts.Late);
    return counts;
}

// ---- measuring -------------------------------------------------------------------------------

struct Scenario {
    std::string Name;
    double WallSeconds = 0;
    ProcessUsage Prismet[2];
    ProcessUsage Floor[2];
    ProcessUsage Server[2];
    FloorCounts Counts;
    double MoverStepsPerSecond = 0;
    // Prismet / floor CPU over each one-second slice of the window: a burst of load from
    // elsewhere on the machine moves a few slices, not the median.
    std::vector<double> SliceRatios;
};

Scenario Measure(const std::string& name, const Options& options, ChildProcess& prismet,
                 ChildProcess& floor, ChildProcess& server, const xtest::PointerMover* mover) {
    Progress(name + ": warming up " + std::to_string(options.WarmupSeconds) + " s");
    std::this_thread::sleep_for(Seconds(options.WarmupSeconds));
    Scenario result;
    result.Name = name;
    (void)CountsOf(floor);
    const long long steps0 = mover != nullptr ? mover->Steps() : 0;
    const auto t0 = Clock::now();
    result.Prismet[0] = prismet.Usage();
    result.Floor[0] = floor.Usage();
    result.Server[0] = server.Usage();
    Progress(name + ": measuring " + std::to_string(options.MeasureSeconds) + " s");
    const auto end =
        t0 + std::chrono::duration_cast<Clock::duration>(Seconds(options.MeasureSeconds));
    double prismetBefore = result.Prismet[0].CpuSeconds;
    double floorBefore = result.Floor[0].CpuSeconds;
    for (auto sliceEnd = t0 + std::chrono::seconds(1); sliceEnd <= end;
         sliceEnd += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(sliceEnd);
        const double prismetNow = prismet.Usage().CpuSeconds;
        const double floorNow = floor.Usage().CpuSeconds;
        if (floorNow > floorBefore)
            result.SliceRatios.push_back((prismetNow - prismetBefore) / (floorNow - floorBefore));
        prismetBefore = prismetNow;
        floorBefore = floorNow;
    }
    std::this_thread::sleep_until(end);
    result.Prismet[1] = prismet.Usage();
    result.Floor[1] = floor.Usage();
    result.Server[1] = server.Usage();
    const auto t1 = Clock::now();
    result.Counts = CountsOf(floor);
    result.WallSeconds = Seconds(t1 - t0).count();
    if (mover != nullptr)
        result.MoverStepsPerSecond =
            static_cast<double>(mover->Steps() - steps0) / result.WallSeconds;
    if (!prismet.Running())
        throw std::runtime_error("Prismet exited during the measurement");
    if (!floor.Running())
        throw std::runtime_error("the floor exited during the measurement");
    return result;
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

// ---- output ----------------------------------------------------------------------------------

std::string OrNa(const std::optional<double>& value, int decimals) {
    return value ? Fixed(*value, decimals) : std::string("n/a");
}

void PrintScenarios(const std::vector<Scenario>& scenarios, const Options& options) {
    std::printf(
        "\nCPU while sampling: %.0f s per scenario after %.0f s warm-up, both side by side; "
        "utime+stime of all threads, %% of one core\n",
        options.MeasureSeconds, options.WarmupSeconds);
    std::printf("%-9s %14s %12s %7s %17s %15s   %s\n", "scenario", "Prismet CPU %", "floor CPU %",
                "ratio", "Prismet us/tick", "floor us/tick",
                "ratio per 1 s slice: median [p10, p90]");
    const auto delta = [](const ProcessUsage(&r)[2]) {
        return r[1].CpuSeconds - r[0].CpuSeconds;
    };
    // Per 10 ms period of wall time, so both sides are divided alike.
    const auto perTickUs = [](double cpu, double wall) {
        return cpu / (wall / 0.010) * 1e6;
    };
    for (const Scenario& s : scenarios) {
        const double prismet = delta(s.Prismet);
        const double floor = delta(s.Floor);
        std::printf("%-9s %14s %12s %7s %17s %15s   %s [%s, %s]\n", s.Name.c_str(),
                    Fixed(Percent(prismet, s.WallSeconds), 3).c_str(),
                    Fixed(Percent(floor, s.WallSeconds), 3).c_str(),
                    floor > 0 ? Fixed(prismet / floor, 2).c_str() : "n/a",
                    Fixed(perTickUs(prismet, s.WallSeconds), 1).c_str(),
                    Fixed(perTickUs(floor, s.WallSeconds), 1).c_str(),
                    Fixed(Percentile(s.SliceRatios, 50), 2).c_str(),
                    Fixed(Percentile(s.SliceRatios, 10), 2).c_str(),
                    Fixed(Percentile(s.SliceRatios, 90), 2).c_str());
    }

    std::printf("\n%-9s %16s %14s %18s %16s %11s %13s %11s\n", "scenario", "Prismet wakes/s",
                "floor wakes/s", "Prismet usr+sys %", "floor usr+sys %", "Xvfb CPU %",
                "floor samples", "new colour");
    for (const Scenario& s : scenarios) {
        const auto perSecond = [&s](const ProcessUsage(&r)[2]) {
            return static_cast<double>(r[1].Wakeups - r[0].Wakeups) / s.WallSeconds;
        };
        const auto userSystem = [&s](const ProcessUsage(&r)[2]) {
            return Fixed(Percent(r[1].UserSeconds - r[0].UserSeconds, s.WallSeconds), 2) + "+" +
                   Fixed(Percent(r[1].SystemSeconds - r[0].SystemSeconds, s.WallSeconds), 2);
        };
        const double changed = s.Counts.Ticks > 0 ? 100.0 * static_cast<double>(s.Counts.Changes) /
                                                        static_cast<double>(s.Counts.Ticks)
                                                  : 0;
        std::printf("%-9s %16s %14s %18s %16s %11s %13lld %10s%%\n", s.Name.c_str(),
                    Fixed(perSecond(s.Prismet), 0).c_str(), Fixed(perSecond(s.Floor), 0).c_str(),
                    userSystem(s.Prismet).c_str(), userSystem(s.Floor).c_str(),
                    Fixed(Percent(delta(s.Server), s.WallSeconds), 2).c_str(), s.Counts.Ticks,
                    Fixed(changed, 1).c_str());
    }
    std::printf(
        "  wakes/s: voluntary context switches of all threads per second; usr+sys: utime and "
        "stime from /proc/PID/stat (10 ms ticks);\n"
        "  floor samples: taken in the window (late ones:");
    for (const Scenario& s : scenarios)
        std::printf(" %lld", s.Counts.Late);
    std::printf("); new colour: samples that differed from the one before");
    for (const Scenario& s : scenarios)
        if (s.MoverStepsPerSecond > 0)
            std::printf("; pointer moves per second: %.0f", s.MoverStepsPerSecond);
    std::printf("\n");
}

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"seconds", "measured seconds per scenario (20)", "N", "20"},
        {"warmup", "seconds before each scenario (2)", "N", "2"},
        {"quick", "a smoke run: 2 s per scenario, 1 s warm-up, fewer tick and callgrind calls"},
        {"startup-runs", "exec-to-mapped runs for the median (5)", "N", "5"},
        {"tick-calls", "timed Timer1Timer calls per pointer mode (2000)", "N", "2000"},
        {"callgrind-calls", "Timer1Timer calls under callgrind (300)", "N", "300"},
        {"no-callgrind", "skip the instruction counts"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
        {"floor", "another build of the floor", "PATH", PRISMET_BENCH_FLOOR},
        {"tick", "another build of prismet_bench_tick", "PATH", PRISMET_BENCH_TICK},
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
    options.StartupRuns = static_cast<int>(number("startup-runs", 5));
    options.TickCalls = static_cast<long>(number("tick-calls", 300));
    options.CallgrindCalls = static_cast<long>(number("callgrind-calls", 50));
    options.Callgrind = !parser.isSet("no-callgrind");
    options.Prismet = parser.value("prismet");
    options.Floor = parser.value("floor");
    options.Tick = parser.value("tick");
    if (options.MeasureSeconds <= 0 || options.WarmupSeconds < 0 || options.StartupRuns <= 0 ||
        options.TickCalls <= 0 || options.CallgrindCalls <= 0)
        throw std::invalid_argument("the counts and seconds must be positive");
    return options;
}

// The pointer's band: a strip of the checkerboard well clear of Prismet's window.
Rect BandAwayFrom(const Rect& window) {
    const int height = 64;
    const int width = std::min(512, ScreenWidth - 32);
    const int y = window.Y >= height + 32 ? 16 : window.Y + window.Height + 16;
    return {16, y, width, height};
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    const std::string loadBefore = LoadAverage();
    xtest::XSession session = BenchSession({});
    Progress("Xvfb on display " + session.Display());
    const xtest::XConnection& x = session.Connection();
    // Black where x + y is even, over the whole screen.
    const xtest::XPattern checker(session, xtest::XPattern::Checker(0x000000, 0xFFFFFF),
                                  {.Geometry = x.ScreenArea()});
    // Off the centre of the screen, where Prismet's window will be.
    xtest::XInput input(session.Display());
    input.Move({24, 24});
    input.Sync();

    ChildProcess floor = session.Launch({options.Floor});
    Progress("starting Prismet");
    Started first = StartAndWaitForWindow(session, options.Prismet, WindowClass);
    const Rect band = BandAwayFrom(x.Geometry(first.Window));
    input.Move({band.X + 8, band.Y + 8});
    input.Sync();

    const Resident rss = ResidentAfter(first.Process, options.RssAfterSeconds);
    const double floorRss = ProcessUsage::ResidentMiB(floor.Pid());

    std::vector<Scenario> scenarios;
    scenarios.push_back(
        Measure("at rest", options, first.Process, floor, session.Server(), nullptr));
    {
        const xtest::PointerMover mover(session.Display(), band, std::chrono::microseconds(5000));
        scenarios.push_back(
            Measure("moving", options, first.Process, floor, session.Server(), &mover));
    }
    input.Move({band.X + 8, band.Y + 8});
    input.Sync();
    first.Process.Terminate();
    floor.Terminate();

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

    std::printf("Prismet sampling benchmark: Xvfb %dx%dx24 on its own display, no window "
                "manager, 1-px checkerboard, %u CPUs\n"
                "load average (1 min) before: %s, after: %s\n",
                ScreenWidth, ScreenHeight, std::thread::hardware_concurrency(), loadBefore.c_str(),
                LoadAverage().c_str());
    PrintScenarios(scenarios, options);

    std::printf("\nMemory: Prismet VmRSS %.0f s after exec: %.1f MiB (anonymous %.1f, file-backed "
                "%.1f, shared memory %.1f; floor: %.1f MiB)\n",
                options.RssAfterSeconds, rss.Total, rss.Anonymous, rss.FileBacked, rss.Shared,
                floorRss);
    std::string runs;
    for (const double ms : startups)
        runs += (runs.empty() ? "" : ", ") + Fixed(ms, 1);
    std::printf("Start-up: exec to mapped window (WM_CLASS %s), median of %zu: %.1f ms "
                "(runs: %s; first start on this server, not counted: %.1f)\n",
                WindowClass, startups.size(), Median(startups), runs.c_str(), first.ExecToMappedMs);
    std::printf("          CPU Prismet had used when its window was mapped, median: %.1f ms\n",
                Median(startupCpu));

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
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv, "Prismet's sampling cost beside the least any sampler can cost.",
        prismet::bench::Declare, prismet::bench::Run);
}
