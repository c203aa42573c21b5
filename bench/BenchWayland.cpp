// What Prismet costs on each path of a Linux desktop, in one run: on X11 (an Xvfb with openbox,
// the screen read over xcb) and in a headless GNOME Wayland session (its window on XWayland, the
// screen read from the desktop portal's screen cast over PipeWire). Each path at rest and with
// the pointer moving, over one colour, so that both do the same work: follow the pointer.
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
#include "XPattern.h"

#include <QUuid>
#include <functional>
#include <map>
#include <vector>

namespace prismet::bench {
namespace {

using xtest::GnomeSession;
using xtest::Point;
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
};

struct Figure {
    double Cpu = 0;
    double Wakeups = 0;
};

// Prismet's use over `seconds`, the pointer moved `movesPerSecond` times a second or not at all.
Figure Measure(Path& path, double seconds, double movesPerSecond) {
    const pid_t pid = path.Prismet->Process.Pid();
    const ProcessUsage before = ProcessUsage::Of(pid);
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
    const ProcessUsage after = ProcessUsage::Of(pid);
    const double wall = Seconds(Clock::now() - start).count();
    return {Percent(after.CpuSeconds - before.CpuSeconds, wall),
            static_cast<double>(after.Wakeups - before.Wakeups + after.Preemptions -
                                before.Preemptions) /
                wall};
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

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    const std::string loadBefore = LoadAverage();
    std::vector<Path> paths;
    paths.push_back(StartX11(options));
    paths.push_back(StartGnome(options));
    // The first picture of the screen cast, and the start's own work, before anything counts.
    for (Path& path : paths)
        path.MovePointer(From);
    std::this_thread::sleep_for(std::chrono::seconds(5));

    const std::vector<std::pair<std::string, double>> phases{{"rest", 0},
                                                             {"moving", options.MovesPerSecond}};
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
    std::printf("%-8s %-6s %-26s %s\n", "phase", "path", "CPU % of a core", "wake-ups/s");
    for (const auto& [phase, moves] : phases)
        for (const Path& path : paths) {
            std::vector<double> cpu;
            std::vector<double> wakeups;
            for (const Figure& figure : figures[{phase, path.Name}]) {
                cpu.push_back(figure.Cpu);
                wakeups.push_back(figure.Wakeups);
            }
            std::printf("%-8s %-6s %-26s %s\n", phase.c_str(), path.Name.c_str(),
                        Range(cpu, 3).c_str(), Range(wakeups, 0).c_str());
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
        argc, argv, "Prismet's cost on X11 and in a GNOME Wayland session, side by side.",
        prismet::bench::Declare, prismet::bench::Run);
}
