// What a screen cast costs the whole desktop while Prismet reads it: the compositor's CPU (with
// its XWayland), that of the parts carrying the cast (PipeWire, WirePlumber) and Prismet's own
// with its wake-ups, each without Prismet and with it, in five scenarios; then how long a change
// takes to reach the live swatch. On GNOME the screen comes through the portal's screen cast; in
// headless sway (1.11 or later, where installed) straight from the compositor over
// ext-image-copy-capture.
//
//   prismet_bench_castcost [--seconds N] [--rounds N] [--moves N] [--changes N] [--quick]
//                          [--prismet PATH] [--before PATH] [--desktop gnome|sway]...
//
// One session per desktop runs for all its rounds. Each round measures every scenario without
// Prismet and with it (and with the --before build, when given), the order reversed from one
// round to the next, so that load from elsewhere on the machine falls on all alike; the table
// gives medians of the rounds with their range, and the compositor's extra CPU as a ratio to its
// own without Prismet, worked out round by round.
// Latencies are timed from the request (a pointer move taken by the compositor, a repaint asked
// of the native window) to the first sight of its colour in the swatch, read from outside.

#include "BenchMain.h"
#include "CastDesktop.h"
#include "GnomeCastDesktop.h"
#include "Latency.h"
#include "PixelWatcher.h"
#include "Screenshot.h"
#include "SwayCastDesktop.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace prismet::bench {
namespace {

using xtest::Point;

// The native window's colour, the still area the pointer stays in (two colours side by side),
// and the small animation, far from both that area and Prismet's window.
constexpr std::uint32_t Base = 0x3366CC;
constexpr Rect StillArea{1000, 100, 200, 200};
constexpr Rect StillLeft{1000, 100, 100, 200};
constexpr Rect StillRight{1100, 100, 100, 200};
constexpr std::uint32_t LeftColor = 0x20A040;
constexpr std::uint32_t RightColor = 0xC04020;
constexpr Point OnLeft{1050, 200};
constexpr Point OnRight{1150, 200};
constexpr Rect SmallAnimation{100, 560, 100, 100};
// What the still area under the pointer turns to for the latency of a repaint.
constexpr std::uint32_t RepaintColors[] = {0xE0C010, 0x6010B0};
// A point well inside the live swatch's fill, in the client area (Shape1 is 127x39 at (2, 3)).
constexpr Point SwatchInClient{2 + 60, 3 + 20};

// A build of Prismet measured: its name in the table and its program.
struct Build {
    std::string Name;
    QString Program;
};

struct Options {
    double Seconds = 6;
    int Rounds = 5;
    double MovesPerSecond = 30;
    int Changes = 40;
    // The build under test, after the earlier one when --before is given.
    std::vector<Build> Builds;
    // The desktops to measure; all that can run here when empty.
    QStringList Desktops;
};

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"seconds", "length of each measurement (6)", "N", "6"},
        {"rounds", "rounds of every scenario without and with Prismet (5)", "N", "5"},
        {"moves", "pointer moves per second while moving (30)", "N", "30"},
        {"changes", "changes of each kind timed per round (40)", "N", "40"},
        {"quick", "a smoke run: one round of 2 s measurements and 10 changes of each kind"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
        {"before", "an earlier build measured in the same rounds, for before and after", "PATH"},
        {"desktop", "only this desktop, gnome or sway (repeatable)", "NAME"},
    });
}

Options ParseOptions(const QCommandLineParser& parser) {
    const bool quick = parser.isSet("quick");
    Options options;
    options.Seconds = quick && !parser.isSet("seconds") ? 2 : parser.value("seconds").toDouble();
    options.Rounds = quick && !parser.isSet("rounds") ? 1 : parser.value("rounds").toInt();
    options.Changes = quick && !parser.isSet("changes") ? 10 : parser.value("changes").toInt();
    options.MovesPerSecond = parser.value("moves").toDouble();
    if (parser.isSet("before"))
        options.Builds.push_back({"before", parser.value("before")});
    options.Builds.push_back({parser.isSet("before") ? "now" : "Prismet", parser.value("prismet")});
    options.Desktops = parser.values("desktop");
    for (const QString& desktop : options.Desktops)
        if (desktop != "gnome" && desktop != "sway")
            throw std::invalid_argument("--desktop takes gnome or sway");
    if (options.Seconds <= 0 || options.Rounds < 1 || options.MovesPerSecond <= 0 ||
        options.Changes < 1)
        throw std::invalid_argument("--seconds, --rounds, --moves and --changes must be positive");
    return options;
}

std::string Command(const Rect& area) {
    return std::to_string(area.X) + " " + std::to_string(area.Y) + " " +
           std::to_string(area.Width) + " " + std::to_string(area.Height);
}

std::string PaintCommand(std::uint32_t rgb, const Rect& area) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06X", rgb & 0xFFFFFFU);
    return std::string("paint ") + hex + " " + Command(area);
}

// Sends one command to the native window and waits for its answer.
void Tell(xtest::ChildProcess& canvas, const std::string& command) {
    canvas.Write(command + "\n");
    const std::optional<std::string> answer = canvas.ReadLine(std::chrono::seconds(10));
    if (answer != "ok")
        throw std::runtime_error("the native window did not take \"" + command + "\": " +
                                 answer.value_or("no answer") + " (" + canvas.Describe() + ")");
}

// One way the screen and the pointer behave while CPU is measured.
struct Scenario {
    std::string Name;
    // What the native window does meanwhile: a command, or none for "still".
    std::string Animation;
    // The pointer moves between OnLeft and OnRight, or stays on OnLeft.
    bool Moving = false;
};

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios{
        {"at rest", "", false},
        {"pointer moving, still content", "", true},
        {"animation under the pointer", "blink 0 0 1280 720", false},
        {"animation elsewhere, whole screen", "blink-outside " + Command(StillArea), false},
        {"animation elsewhere, 100x100", "blink " + Command(SmallAnimation), false},
    };
    return scenarios;
}

// CPU in % of one core over one measurement: each part of the desktop, then Prismet, with
// Prismet's wake-ups per second.
struct Usage {
    std::vector<double> Parts;
    double Prismet = 0;
    double PrismetWakeups = 0;
};

// Which build of Prismet runs in one measurement, as an index of Options::Builds; none for a
// measurement without Prismet.
using With = std::optional<std::size_t>;

// A build's latencies: all rounds' samples, and each round's p99.
struct Latencies {
    LatencySamples Moves;
    LatencySamples Repaints;
    // Repaints while the small animation runs far from the pointer, so that frames keep coming.
    LatencySamples RepaintsAnimated;
    std::vector<double> MoveP99;
    std::vector<double> RepaintP99;
    std::vector<double> RepaintAnimatedP99;
};

class Bench {
public:
    Bench(CastDesktop& desktop, const Options& options)
        : Desktop_(desktop), Options_(options), Latencies_(options.Builds.size()) {
        for (const CastDesktop::Part& part : Desktop_.Parts())
            PartNames_.push_back(part.Name);
    }

    void Round(int round) {
        std::vector<With> order{std::nullopt};
        for (std::size_t build = 0; build < Options_.Builds.size(); ++build)
            order.push_back(build);
        if (round % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (const With with : order) {
            const std::string who =
                with ? ", with " + Options_.Builds[*with].Name : ", without Prismet";
            if (with)
                StartPrismet(Options_.Builds[*with]);
            for (const Scenario& scenario : Scenarios()) {
                Progress(scenario.Name + who + ", round " + std::to_string(round + 1));
                Usages_[{scenario.Name, with}].push_back(Measure(scenario));
            }
            if (with) {
                Progress("latency" + who + ", round " + std::to_string(round + 1));
                TimeChanges(Latencies_[*with]);
                Prismet_->Process.Terminate();
                Prismet_.reset();
                // The cast ends with Prismet; let the compositor settle back.
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
        }
    }

    void Print() const;

private:
    void StartPrismet(const Build& build);
    Usage Measure(const Scenario& scenario);
    void TimeChanges(Latencies& latencies);
    // Waits until the swatch shows `rgb`; throws with Prismet's log when it does not.
    void WaitForSwatch(std::uint32_t rgb, std::chrono::seconds timeout) const;

    CastDesktop& Desktop_;
    const Options& Options_;
    std::vector<std::string> PartNames_;
    std::optional<Started> Prismet_;
    Point Swatch_;
    std::map<std::pair<std::string, With>, std::vector<Usage>> Usages_;
    // One per build.
    std::vector<Latencies> Latencies_;
    std::mt19937 Random_{22};
};

void Bench::StartPrismet(const Build& build) {
    Progress("starting Prismet (" + build.Name + ")");
    Desktop_.MovePointer(OnLeft);
    Desktop_.AllowCapture();
    Prismet_.emplace(StartAndWaitForWindow(Desktop_.Session(), build.Program, "prismet"));
    const xtest::XTools::Geometry geometry =
        Desktop_.Session().Tools().WindowGeometry(Prismet_->Window);
    if (geometry.Frame.Overlaps(StillArea) || geometry.Frame.Overlaps(SmallAnimation))
        throw std::runtime_error("Prismet's window lies over the still area or the animation");
    Swatch_ = {geometry.Client.X + SwatchInClient.X, geometry.Client.Y + SwatchInClient.Y};
    // The figures mean something only once the swatch shows what lies under the pointer.
    WaitForSwatch(LeftColor, std::chrono::seconds(30));
    // The start's own work done, and the pointer long still.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

void Bench::WaitForSwatch(std::uint32_t rgb, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::uint32_t shown = 0;
    while ((shown = xtest::Screenshot::Grab(Desktop_.Session().Connection(),
                                            {Swatch_.X, Swatch_.Y, 1, 1})
                        .Pixel(0, 0)) != rgb) {
        if (Clock::now() > deadline) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "the live swatch shows #%06X, not #%06X under the pointer; its log:\n",
                          shown, rgb);
            throw std::runtime_error(
                text +
                xtest::ReadTextFile(Desktop_.Session().Dir() / "prismet.log").value_or("(none)"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Usage Bench::Measure(const Scenario& scenario) {
    xtest::ChildProcess& canvas = Desktop_.Canvas();
    Desktop_.MovePointer(OnLeft);
    if (!scenario.Animation.empty())
        Tell(canvas, scenario.Animation);
    // The change of scenario itself does not count.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::vector<CastDesktop::Part> parts = Desktop_.Parts();
    const auto cpu = [&] {
        std::vector<double> seconds;
        for (const CastDesktop::Part& part : parts) {
            double sum = 0;
            for (const pid_t pid : part.Pids)
                sum += ProcessUsage::Of(pid).CpuSeconds;
            seconds.push_back(sum);
        }
        const ProcessUsage prismet = Prismet_ ? Prismet_->Process.Usage() : ProcessUsage{};
        seconds.push_back(prismet.CpuSeconds);
        seconds.push_back(static_cast<double>(prismet.Wakeups + prismet.Preemptions));
        return seconds;
    };
    const std::vector<double> before = cpu();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(Seconds(Options_.Seconds));
    if (scenario.Moving) {
        const auto gap =
            std::chrono::duration_cast<Clock::duration>(Seconds(1 / Options_.MovesPerSecond));
        bool right = false;
        for (Clock::time_point next = start; next < end; next += gap) {
            std::this_thread::sleep_until(next);
            right = !right;
            Desktop_.MovePointer(right ? OnRight : OnLeft);
        }
    }
    std::this_thread::sleep_until(end);
    const std::vector<double> after = cpu();
    const double wall = Seconds(Clock::now() - start).count();

    if (!scenario.Animation.empty())
        Tell(canvas, "still");
    Usage usage;
    for (std::size_t i = 0; i < parts.size(); ++i)
        usage.Parts.push_back(Percent(after[i] - before[i], wall));
    usage.Prismet = Percent(after[parts.size()] - before[parts.size()], wall);
    usage.PrismetWakeups = (after.back() - before.back()) / wall;
    return usage;
}

void Bench::TimeChanges(Latencies& latencies) {
    xtest::ChildProcess& canvas = Desktop_.Canvas();
    // Sometimes soon after the last change, sometimes after a long rest, as a hand does.
    std::uniform_int_distribution<int> gapMs(60, 1500);
    const auto run = [&](const std::function<Change(int)>& make, LatencySamples& all,
                         std::vector<double>& p99s) {
        PixelWatcher watcher(Desktop_.Session().Display(), Swatch_,
                             Desktop_.Session().Env().value("XAUTHORITY").toStdString());
        std::vector<Change> changes;
        for (int i = 0; i < Options_.Changes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(Random_)));
            changes.push_back(make(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const LatencySamples samples = SamplesOf(changes, CatchUpMs(changes, watcher.Stop()));
        all.Add(samples);
        if (!samples.Ms.empty())
            p99s.push_back(Percentile(samples.Ms, 99));
    };

    Desktop_.MovePointer(OnLeft);
    WaitForSwatch(LeftColor, std::chrono::seconds(10));
    run(
        [&](int i) {
            const bool right = i % 2 == 0;
            const Change change{Clock::now(), right ? RightColor : LeftColor};
            Desktop_.MovePointer(right ? OnRight : OnLeft);
            return change;
        },
        latencies.Moves, latencies.MoveP99);

    const auto repaint = [&](int i) {
        const std::uint32_t rgb = RepaintColors[i % 2];
        const Change change{Clock::now(), rgb};
        Tell(canvas, PaintCommand(rgb, StillLeft));
        return change;
    };
    Desktop_.MovePointer(OnLeft);
    WaitForSwatch(LeftColor, std::chrono::seconds(10));
    run(repaint, latencies.Repaints, latencies.RepaintP99);

    // With frames coming all the while, a capped stream shows a change only at its next frame.
    Tell(canvas, "blink " + Command(SmallAnimation));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run(repaint, latencies.RepaintsAnimated, latencies.RepaintAnimatedP99);
    Tell(canvas, "still");
    Tell(canvas, PaintCommand(LeftColor, StillLeft));
}

void Bench::Print() const {
    const std::vector<Build>& builds = Options_.Builds;
    const auto name = [&](std::size_t build) {
        return builds.size() > 1 ? " (" + builds[build].Name + ")" : std::string();
    };
    std::printf("%-34s %-24s", "scenario", (PartNames_.front() + " without").c_str());
    for (std::size_t build = 0; build < builds.size(); ++build)
        std::printf(" %-24s %-22s", (PartNames_.front() + " with" + name(build)).c_str(),
                    ("extra / own" + name(build)).c_str());
    for (std::size_t part = 1; part < PartNames_.size(); ++part) {
        std::printf(" %-24s", (PartNames_[part] + " without").c_str());
        for (std::size_t build = 0; build < builds.size(); ++build)
            std::printf(" %-24s", (PartNames_[part] + " with" + name(build)).c_str());
    }
    for (std::size_t build = 0; build < builds.size(); ++build)
        std::printf(" %-22s %-22s", ("Prismet" + name(build)).c_str(),
                    ("wake-ups/s" + name(build)).c_str());
    std::printf("\n");
    for (const Scenario& scenario : Scenarios()) {
        const std::vector<Usage>& without = Usages_.at({scenario.Name, std::nullopt});
        // The part's CPU, Prismet's for PartNames_.size(), its wake-ups past that.
        const auto column = [&](const std::vector<Usage>& usages, std::size_t part) {
            std::vector<double> values;
            for (const Usage& usage : usages)
                values.push_back(part < usage.Parts.size()    ? usage.Parts[part]
                                 : part == usage.Parts.size() ? usage.Prismet
                                                              : usage.PrismetWakeups);
            return values;
        };
        const auto with = [&](std::size_t build) -> const std::vector<Usage>& {
            return Usages_.at({scenario.Name, build});
        };
        std::printf("%-34s %-24s", scenario.Name.c_str(), Range(column(without, 0), 2).c_str());
        for (std::size_t build = 0; build < builds.size(); ++build) {
            // Round by round: each round's with and without were taken side by side.
            std::vector<double> extra;
            for (std::size_t round = 0; round < std::min(with(build).size(), without.size());
                 ++round)
                if (without[round].Parts.front() > 0)
                    extra.push_back(
                        (with(build)[round].Parts.front() - without[round].Parts.front()) /
                        without[round].Parts.front());
            std::printf(" %-24s %-22s", Range(column(with(build), 0), 2).c_str(),
                        Range(extra, 2).c_str());
        }
        for (std::size_t part = 1; part < PartNames_.size(); ++part) {
            std::printf(" %-24s", Range(column(without, part), 2).c_str());
            for (std::size_t build = 0; build < builds.size(); ++build)
                std::printf(" %-24s", Range(column(with(build), part), 2).c_str());
        }
        for (std::size_t build = 0; build < builds.size(); ++build)
            std::printf(" %-22s %-22s", Range(column(with(build), PartNames_.size()), 2).c_str(),
                        Range(column(with(build), PartNames_.size() + 1), 0).c_str());
        std::printf("\n");
    }
    std::printf("  CPU in %% of one core, median [lowest, highest] of the rounds; extra / own: "
                "(with - without) / without of %s, round by round; wake-ups: Prismet's "
                "voluntary and involuntary context switches\n\n",
                PartNames_.front().c_str());

    std::printf("Latency to the live swatch, all rounds together\n%-48s %s %s\n", "change",
                LatencyHeader().c_str(), "  p99 per round");
    for (std::size_t build = 0; build < builds.size(); ++build) {
        const Latencies& latencies = Latencies_[build];
        std::printf("%-48s %s   %s\n", ("pointer moved over still content" + name(build)).c_str(),
                    LatencyColumns(latencies.Moves).c_str(), Range(latencies.MoveP99, 1).c_str());
        std::printf("%-48s %s   %s\n", ("repainted under the still pointer" + name(build)).c_str(),
                    LatencyColumns(latencies.Repaints).c_str(),
                    Range(latencies.RepaintP99, 1).c_str());
        std::printf("%-48s %s   %s\n", ("  the same, an animation elsewhere" + name(build)).c_str(),
                    LatencyColumns(latencies.RepaintsAnimated).c_str(),
                    Range(latencies.RepaintAnimatedP99, 1).c_str());
    }
    std::printf("  from the request (the move taken by the compositor, the repaint asked of the "
                "native window) to the first sight of its colour in the swatch\n");
}

// A desktop that can be measured: its name on the command line, what it is, whether it can run
// here, and how it starts. Each is started when its turn comes and stopped after it.
struct Desktop {
    QString Key;
    std::string What;
    std::function<bool()> Available;
    std::function<std::unique_ptr<CastDesktop>()> Start;
};

const std::vector<Desktop>& Desktops() {
    static const std::vector<Desktop> desktops{
        {"gnome", "a headless GNOME session", [] { return true; },
         [] {
             return std::make_unique<GnomeCastDesktop>(Base);
         }},
        {"sway", "a headless sway session", SwayCastDesktop::Available,
         [] {
             return std::make_unique<SwayCastDesktop>(Base);
         }},
    };
    return desktops;
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    for (const Desktop& wanted : Desktops()) {
        if (!options.Desktops.isEmpty() ? !options.Desktops.contains(wanted.Key)
                                        : !wanted.Available()) {
            Progress("not measuring " + wanted.What + (wanted.Available() ? "" : ": not here"));
            continue;
        }
        const std::string loadBefore = LoadAverage();
        Progress("starting " + wanted.What);
        const std::unique_ptr<CastDesktop> desktop = wanted.Start();
        Tell(desktop->Canvas(), PaintCommand(LeftColor, StillLeft));
        Tell(desktop->Canvas(), PaintCommand(RightColor, StillRight));
        Bench bench(*desktop, options);
        for (int round = 0; round < options.Rounds; ++round)
            bench.Round(round);
        std::printf("%s: one 1280x720 monitor, %u CPUs; load average (1 min) before: %s, after: "
                    "%s; %d round(s) of %.0f s per scenario; moving: %.0f moves/s; "
                    "animations: 60 Hz\n\n",
                    desktop->Name().c_str(), std::thread::hardware_concurrency(),
                    loadBefore.c_str(), LoadAverage().c_str(), options.Rounds, options.Seconds,
                    options.MovesPerSecond);
        bench.Print();
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv,
        "What a screen cast costs the compositor, PipeWire and Prismet, without Prismet and "
        "with it.",
        prismet::bench::Declare, prismet::bench::Run);
}
