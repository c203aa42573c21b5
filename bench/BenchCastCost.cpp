// What a screen cast costs the whole desktop while Prismet reads it: the compositor's CPU (with
// its XWayland), that of the parts carrying the cast (PipeWire, WirePlumber) and Prismet's own,
// each without Prismet and with it, in five scenarios; then how long a change takes to reach the
// live swatch.
//
//   prismet_bench_castcost [--seconds N] [--rounds N] [--moves N] [--changes N] [--quick]
//                          [--prismet PATH]
//
// One session runs for the whole program. Each round measures every scenario without Prismet and
// with it, the order swapped from one round to the next, so that load from elsewhere on the
// machine falls on both alike; the table gives medians of the rounds with their range, and the
// compositor's extra CPU as a ratio to its own without Prismet, worked out round by round.
// Latencies are timed from the request (a pointer move taken by the compositor, a repaint asked
// of the native window) to the first sight of its colour in the swatch, read from outside.

#include "BenchMain.h"
#include "CastDesktop.h"
#include "GnomeCastDesktop.h"
#include "Latency.h"
#include "PixelWatcher.h"
#include "Screenshot.h"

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

struct Options {
    double Seconds = 6;
    int Rounds = 5;
    double MovesPerSecond = 30;
    int Changes = 40;
    QString Prismet;
};

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"seconds", "length of each measurement (6)", "N", "6"},
        {"rounds", "rounds of every scenario without and with Prismet (5)", "N", "5"},
        {"moves", "pointer moves per second while moving (30)", "N", "30"},
        {"changes", "changes of each kind timed per round (40)", "N", "40"},
        {"quick", "a smoke run: one round of 2 s measurements and 10 changes of each kind"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
    });
}

Options ParseOptions(const QCommandLineParser& parser) {
    const bool quick = parser.isSet("quick");
    Options options;
    options.Seconds = quick && !parser.isSet("seconds") ? 2 : parser.value("seconds").toDouble();
    options.Rounds = quick && !parser.isSet("rounds") ? 1 : parser.value("rounds").toInt();
    options.Changes = quick && !parser.isSet("changes") ? 10 : parser.value("changes").toInt();
    options.MovesPerSecond = parser.value("moves").toDouble();
    options.Prismet = parser.value("prismet");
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

// CPU in % of one core over one measurement: each part of the desktop, then Prismet.
struct Usage {
    std::vector<double> Parts;
    double Prismet = 0;
};

enum class With { Without, Prismet };

class Bench {
public:
    Bench(CastDesktop& desktop, const Options& options) : Desktop_(desktop), Options_(options) {
        for (const CastDesktop::Part& part : Desktop_.Parts())
            PartNames_.push_back(part.Name);
    }

    void Round(int round) {
        const With first = round % 2 == 0 ? With::Without : With::Prismet;
        for (const With with : {first, first == With::Prismet ? With::Without : With::Prismet}) {
            if (with == With::Prismet)
                StartPrismet();
            for (const Scenario& scenario : Scenarios()) {
                Progress(scenario.Name + (with == With::Prismet ? ", with" : ", without") +
                         " Prismet, round " + std::to_string(round + 1));
                Usages_[{scenario.Name, with}].push_back(Measure(scenario));
            }
            if (with == With::Prismet) {
                Progress("latency, round " + std::to_string(round + 1));
                TimeChanges();
                Prismet_->Process.Terminate();
                Prismet_.reset();
                // The cast ends with Prismet; let the compositor settle back.
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
        }
    }

    void Print() const;

private:
    void StartPrismet();
    Usage Measure(const Scenario& scenario);
    void TimeChanges();
    // Waits until the swatch shows `rgb`; throws with Prismet's log when it does not.
    void WaitForSwatch(std::uint32_t rgb, std::chrono::seconds timeout) const;

    CastDesktop& Desktop_;
    const Options& Options_;
    std::vector<std::string> PartNames_;
    std::optional<Started> Prismet_;
    Point Swatch_;
    std::map<std::pair<std::string, With>, std::vector<Usage>> Usages_;
    LatencySamples Moves_;
    LatencySamples Repaints_;
    // Repaints while the small animation runs far from the pointer, so that frames keep coming.
    LatencySamples RepaintsAnimated_;
    std::vector<double> MoveP99_;
    std::vector<double> RepaintP99_;
    std::vector<double> RepaintAnimatedP99_;
    std::mt19937 Random_{22};
};

void Bench::StartPrismet() {
    Progress("starting Prismet");
    Desktop_.MovePointer(OnLeft);
    Desktop_.AllowCapture();
    Prismet_.emplace(StartAndWaitForWindow(Desktop_.Session(), Options_.Prismet, "prismet"));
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
        seconds.push_back(Prismet_ ? Prismet_->Process.Usage().CpuSeconds : 0);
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
    for (std::size_t i = 0; i + 1 < after.size(); ++i)
        usage.Parts.push_back(Percent(after[i] - before[i], wall));
    usage.Prismet = Percent(after.back() - before.back(), wall);
    return usage;
}

void Bench::TimeChanges() {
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
        Moves_, MoveP99_);

    const auto repaint = [&](int i) {
        const std::uint32_t rgb = RepaintColors[i % 2];
        const Change change{Clock::now(), rgb};
        Tell(canvas, PaintCommand(rgb, StillLeft));
        return change;
    };
    Desktop_.MovePointer(OnLeft);
    WaitForSwatch(LeftColor, std::chrono::seconds(10));
    run(repaint, Repaints_, RepaintP99_);

    // With frames coming all the while, a capped stream shows a change only at its next frame.
    Tell(canvas, "blink " + Command(SmallAnimation));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run(repaint, RepaintsAnimated_, RepaintAnimatedP99_);
    Tell(canvas, "still");
    Tell(canvas, PaintCommand(LeftColor, StillLeft));
}

void Bench::Print() const {
    std::printf("%-34s %-26s %-26s %-24s", "scenario", (PartNames_.front() + " without").c_str(),
                (PartNames_.front() + " with").c_str(), "extra / own");
    for (std::size_t part = 1; part < PartNames_.size(); ++part)
        std::printf(" %-24s %-24s", (PartNames_[part] + " without").c_str(),
                    (PartNames_[part] + " with").c_str());
    std::printf(" %s\n", "Prismet");
    for (const Scenario& scenario : Scenarios()) {
        const std::vector<Usage>& without = Usages_.at({scenario.Name, With::Without});
        const std::vector<Usage>& with = Usages_.at({scenario.Name, With::Prismet});
        const auto column = [](const std::vector<Usage>& usages, std::size_t part) {
            std::vector<double> values;
            for (const Usage& usage : usages)
                values.push_back(part < usage.Parts.size() ? usage.Parts[part] : usage.Prismet);
            return values;
        };
        // Round by round: each round's with and without were taken side by side.
        std::vector<double> extra;
        for (std::size_t round = 0; round < std::min(with.size(), without.size()); ++round)
            if (without[round].Parts.front() > 0)
                extra.push_back((with[round].Parts.front() - without[round].Parts.front()) /
                                without[round].Parts.front());
        std::printf("%-34s %-26s %-26s %-24s", scenario.Name.c_str(),
                    Range(column(without, 0), 2).c_str(), Range(column(with, 0), 2).c_str(),
                    Range(extra, 2).c_str());
        for (std::size_t part = 1; part < PartNames_.size(); ++part)
            std::printf(" %-24s %-24s", Range(column(without, part), 2).c_str(),
                        Range(column(with, part), 2).c_str());
        std::printf(" %s\n", Range(column(with, PartNames_.size()), 2).c_str());
    }
    std::printf("  CPU in %% of one core, median [lowest, highest] of the rounds; extra / own: "
                "(with - without) / without of %s, round by round\n\n",
                PartNames_.front().c_str());

    std::printf("Latency to the live swatch, all rounds together\n%-40s %s %s\n", "change",
                LatencyHeader().c_str(), "  p99 per round");
    std::printf("%-40s %s   %s\n", "pointer moved over still content",
                LatencyColumns(Moves_).c_str(), Range(MoveP99_, 1).c_str());
    std::printf("%-40s %s   %s\n", "repainted under the still pointer",
                LatencyColumns(Repaints_).c_str(), Range(RepaintP99_, 1).c_str());
    std::printf("%-40s %s   %s\n", "  the same, an animation elsewhere",
                LatencyColumns(RepaintsAnimated_).c_str(), Range(RepaintAnimatedP99_, 1).c_str());
    std::printf("  from the request (the move taken by the compositor, the repaint asked of the "
                "native window) to the first sight of its colour in the swatch\n");
}

// The desktops measured, each started when its turn comes and stopped after it.
const std::vector<std::pair<std::string, std::function<std::unique_ptr<CastDesktop>()>>>&
Desktops() {
    static const std::vector<std::pair<std::string, std::function<std::unique_ptr<CastDesktop>()>>>
        desktops{
            {"a headless GNOME session",
             [] {
                 return std::make_unique<GnomeCastDesktop>(Base);
             }},
        };
    return desktops;
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    for (const auto& [what, start] : Desktops()) {
        const std::string loadBefore = LoadAverage();
        Progress("starting " + what);
        const std::unique_ptr<CastDesktop> desktop = start();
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
