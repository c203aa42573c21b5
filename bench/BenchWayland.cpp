// What Prismet costs on each path of a Linux desktop, in one run: on X11 (an Xvfb with openbox,
// the screen read over xcb), in a headless GNOME Wayland session (its window on XWayland, the
// screen read from the desktop portal's screen cast over PipeWire) and, where sway 1.11 or later
// is installed, in headless sway (the screen read over ext-image-copy-capture). Each path at
// rest and with the pointer moving, over one colour, so that all do the same work: follow the
// pointer. On sway the compositor's own CPU is measured too, without Prismet (before it starts)
// and with it.
//
//   prismet_bench_wayland [--seconds N] [--repeats N] [--moves N] [--quick] [--prismet PATH]
//
// Both sessions run for the whole program; each repeat measures rest and moving on one path
// right after the other path, so that a burst of load from elsewhere falls on both alike.
// Figures: Prismet's CPU (every thread, the process CPU clock) and its wake-ups (voluntary and
// involuntary context switches of the live threads), medians of the repeats with their range.
// On GNOME the pointer is moved the way a remote desktop does, through mutter; on X11 by XTEST.

#include "BenchMain.h"
#include "GnomeSession.h"
#include "SwaySession.h"
#include "XPattern.h"

#include <QUuid>
#include <functional>
#include <map>
#include <vector>

namespace prismet::bench {
namespace {

using xtest::GnomeSession;
using xtest::Point;
using xtest::SwaySession;
using xtest::XPattern;

// The screen under the pointer, on both paths.
constexpr std::uint32_t Color = 0x3366CC;
// The pointer moves back and forth between these two points, away from Prismet's window.
constexpr Point From{900, 150};
constexpr Point To{940, 190};
// The one file Prismet keeps, in a Wayland session only.
const std::filesystem::path TokenFile = "prismet/screencast-restore-token";

struct Options {
    double Seconds = 10;
    int Repeats = 3;
    double MovesPerSecond = 10;
    QString Prismet;
};

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"seconds", "length of each measurement (10)", "N", "10"},
        {"repeats", "measurements of each path and phase (3)", "N", "3"},
        {"moves", "pointer moves per second while moving (10)", "N", "10"},
        {"quick", "a smoke run: one measurement of 2 s each"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
    });
}

Options ParseOptions(const QCommandLineParser& parser) {
    const bool quick = parser.isSet("quick");
    Options options;
    options.Seconds = quick && !parser.isSet("seconds") ? 2 : parser.value("seconds").toDouble();
    options.Repeats = quick && !parser.isSet("repeats") ? 1 : parser.value("repeats").toInt();
    options.MovesPerSecond = parser.value("moves").toDouble();
    options.Prismet = parser.value("prismet");
    if (options.Seconds <= 0 || options.Repeats < 1 || options.MovesPerSecond <= 0)
        throw std::invalid_argument("--seconds, --repeats and --moves must be positive");
    return options;
}

// One path: a session, something of Color under the pointer, and Prismet running in it.
struct Path {
    std::string Name;
    // Shared only so that it ends as what it was made: a session's base cannot end one.
    std::shared_ptr<xtest::DesktopSession> Session;
    std::optional<ChildProcess> Cover;
    std::optional<XPattern> Pattern;
    std::optional<Started> Prismet;
    std::function<void(Point)> MovePointer;
    // The compositor's process, where its cost is measured.
    pid_t Compositor = 0;
};

struct Figure {
    double Cpu = 0;
    double Wakeups = 0;
    double CompositorCpu = 0;
};

// Prismet's use over `seconds` (none while it has not started), and the compositor's where it is
// measured, the pointer moved `movesPerSecond` times a second or not at all.
Figure Measure(Path& path, double seconds, double movesPerSecond) {
    const pid_t pid = path.Prismet ? path.Prismet->Process.Pid() : 0;
    const ProcessUsage before = pid != 0 ? ProcessUsage::Of(pid) : ProcessUsage{};
    const ProcessUsage compositorBefore =
        path.Compositor != 0 ? ProcessUsage::Of(path.Compositor) : ProcessUsage{};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
    if (movesPerSecond > 0) {
        const auto gap = std::chrono::duration_cast<Clock::duration>(Seconds(1 / movesPerSecond));
        bool there = false;
        for (Clock::time_point next = start; next < end; next += gap) {
            std::this_thread::sleep_until(next);
            there = !there;
            path.MovePointer(there ? To : From);
        }
    }
    std::this_thread::sleep_until(end);
    const ProcessUsage after = pid != 0 ? ProcessUsage::Of(pid) : ProcessUsage{};
    const ProcessUsage compositorAfter =
        path.Compositor != 0 ? ProcessUsage::Of(path.Compositor) : ProcessUsage{};
    const double wall = Seconds(Clock::now() - start).count();
    return {Percent(after.CpuSeconds - before.CpuSeconds, wall),
            static_cast<double>(after.Wakeups - before.Wakeups + after.Preemptions -
                                before.Preemptions) /
                wall,
            Percent(compositorAfter.CpuSeconds - compositorBefore.CpuSeconds, wall)};
}

Path StartX11(const Options& options) {
    Progress("starting Xvfb and openbox");
    Path path;
    path.Name = "X11";
    path.Session = std::make_shared<xtest::XSession>(xtest::XSession::Options{
        .Width = ScreenWidth, .Height = ScreenHeight, .WindowManager = true});
    path.Pattern.emplace(*path.Session, XPattern::Solid(Color),
                         XPattern::Options{.Geometry = {0, 0, ScreenWidth, ScreenHeight}});
    path.Prismet.emplace(StartAndWaitForWindow(*path.Session, options.Prismet, "prismet"));
    xtest::XTools& tools = path.Session->Tools();
    path.MovePointer = [&tools](Point to) {
        tools.MoveMouse(to);
    };
    return path;
}

Path StartGnome(const Options& options) {
    Progress("starting a headless GNOME session");
    auto session = std::make_shared<GnomeSession>();
    GnomeSession& gnome = *session;
    Path path;
    path.Name = "GNOME";
    path.Session = session;
    path.Cover.emplace(gnome.ShowNativeWindow(Color));
    // Allowed beforehand, as a user's earlier answer would: no dialog.
    const std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    gnome.AllowScreenCast(token);
    gnome.WriteAsUser(gnome.StateHome() / TokenFile, token);
    path.Prismet.emplace(StartAndWaitForWindow(gnome, options.Prismet, "prismet"));
    path.MovePointer = [&gnome](Point to) {
        gnome.MovePointer(to);
    };
    return path;
}

// Headless sway with a native window over its output; Prismet starts later, in Run, once the
// compositor's cost without it has been measured.
std::optional<Path> StartSway() {
    const auto installed = SwaySession::Installed();
    if (!installed || *installed < SwaySession::FirstWithCapture) {
        Progress("no sway 1.11 or later here: no sway path");
        return std::nullopt;
    }
    Progress("starting a headless sway session");
    auto session = std::make_shared<SwaySession>();
    SwaySession& sway = *session;
    Path path;
    path.Name = "sway";
    path.Session = session;
    path.Cover.emplace(sway.ShowNativeWindow(Color));
    path.Compositor = sway.CompositorPid();
    path.MovePointer = [&sway](Point to) {
        sway.MovePointer(to);
    };
    return path;
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    const std::string loadBefore = LoadAverage();
    std::vector<Path> paths;
    paths.push_back(StartX11(options));
    paths.push_back(StartGnome(options));
    const std::vector<std::pair<std::string, double>> phases{{"rest", 0},
                                                             {"moving", options.MovesPerSecond}};
    // The compositor's own cost before Prismet runs, phase by phase.
    std::map<std::string, std::vector<double>> compositorAlone;
    if (auto sway = StartSway()) {
        sway->MovePointer(From);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int repeat = 0; repeat < options.Repeats; ++repeat)
            for (const auto& [phase, moves] : phases) {
                Progress("sway without Prismet " + phase + ", run " + std::to_string(repeat + 1));
                compositorAlone[phase].push_back(
                    Measure(*sway, options.Seconds, moves).CompositorCpu);
            }
        sway->Prismet.emplace(StartAndWaitForWindow(*sway->Session, options.Prismet, "prismet"));
        paths.push_back(std::move(*sway));
    }
    // The first picture of the screen cast, and the start's own work, before anything counts.
    for (Path& path : paths)
        path.MovePointer(From);
    std::this_thread::sleep_for(std::chrono::seconds(5));

    std::map<std::pair<std::string, std::string>, std::vector<Figure>> figures;
    for (int repeat = 0; repeat < options.Repeats; ++repeat)
        for (const auto& [phase, moves] : phases)
            for (Path& path : paths) {
                Progress(path.Name + " " + phase + ", run " + std::to_string(repeat + 1));
                path.MovePointer(From);
                figures[{phase, path.Name}].push_back(Measure(path, options.Seconds, moves));
            }

    std::printf("Prismet on X11 (Xvfb %dx%dx24 with openbox) and on GNOME (headless mutter, "
                "1280x720, the screen cast of the desktop portal), %u CPUs\n"
                "load average (1 min) before: %s, after: %s; %d run(s) of %.0f s per path and "
                "phase; moving: %.0f moves/s over one colour\n\n",
                ScreenWidth, ScreenHeight, std::thread::hardware_concurrency(), loadBefore.c_str(),
                LoadAverage().c_str(), options.Repeats, options.Seconds, options.MovesPerSecond);
    std::printf("%-8s %-6s %-26s %-20s %s\n", "phase", "path", "CPU % of a core", "wake-ups/s",
                "compositor CPU %: without Prismet -> with it");
    for (const auto& [phase, moves] : phases)
        for (const Path& path : paths) {
            std::vector<double> cpu;
            std::vector<double> wakeups;
            std::vector<double> compositor;
            for (const Figure& figure : figures[{phase, path.Name}]) {
                cpu.push_back(figure.Cpu);
                wakeups.push_back(figure.Wakeups);
                compositor.push_back(figure.CompositorCpu);
            }
            const std::string compositorCost =
                path.Compositor != 0
                    ? Range(compositorAlone[phase], 2) + " -> " + Range(compositor, 2)
                    : std::string("-");
            std::printf("%-8s %-6s %-26s %-20s %s\n", phase.c_str(), path.Name.c_str(),
                        Range(cpu, 3).c_str(), Range(wakeups, 0).c_str(), compositorCost.c_str());
        }
    std::printf("  median [lowest, highest] of the runs; CPU: utime+stime of all threads; "
                "wake-ups: voluntary and involuntary context switches of all live threads\n");
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv, "Prismet's cost on X11 and in GNOME and sway Wayland sessions, side by side.",
        prismet::bench::Declare, prismet::bench::Run);
}
