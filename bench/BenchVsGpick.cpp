// What Prismet costs next to gpick, a GTK colour picker whose main window shows a live magnified
// preview of the pointer's surroundings: the same X server, the same pointer motion, one program
// after the other so neither disturbs the other's figures.
//
//   prismet_bench_vs_gpick [--seconds N] [--warmup N] [--quick] [--startup-runs N]
//                          [--prismet PATH] [--gpick PATH]
//
// It starts Xvfb (1024x768x24, display chosen by the server through -displayfd) with openbox,
// covers the screen with a 1-px checkerboard window and then, for Prismet and for gpick in turn:
// starts it plainly (HOME and the XDG directories point into a scratch directory, so gpick's
// first-run configuration is made there), reads its VmRSS a few seconds after exec, measures its
// CPU (utime+stime of all threads, % of one core) and the X server's with the pointer (a) at
// rest and (b) moved by XTEST every 5 ms over the checkerboard, so the colour under it changes
// at every 10 ms, then closes it by WM_DELETE_WINDOW; then starts it again a few times for the
// exec-to-mapped time of its window (from just before exec to the MapNotify of its frame, the
// moment it shows; median). The mover is a thread of this program, so its CPU counts for
// neither side. Prints one table with both and the ratios gpick / Prismet.
//
// --seconds N        measured seconds per scenario (default 20); --warmup N before each (2)
// --quick            a smoke run: 3 s per scenario, 1 s warm-up, 3 start-up runs
// --startup-runs N   exec-to-mapped runs for the median (5)
// --prismet PATH     another build of Prismet (default: this build's); --gpick PATH (gpick)
//
// Needs Xvfb, openbox and gpick on PATH; nothing here touches $DISPLAY's desktop.
//
//   cmake --build BUILD --target prismet_bench_vs_gpick && BUILD/bench/prismet_bench_vs_gpick

#include "BenchMain.h"
#include "PointerMover.h"
#include "TextFile.h"
#include "XInput.h"
#include "XPattern.h"
#include "XSession.h"

#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace prismet::bench {
namespace {

struct Options {
    double MeasureSeconds = 20;
    double WarmupSeconds = 2;
    double RssAfterSeconds = 3;
    int StartupRuns = 5;
    QString Prismet;
    QString Gpick;
};

struct Program {
    std::string Name;
    QString Path;
    std::string WindowClass;
};

// Closes the window as the window manager's close button would; stops the process if that does
// not end it. How it ended.
std::string Close(const xtest::XSession& session, Started& started) {
    session.Connection().RequestClose(started.Window);
    if (started.Process.Wait(std::chrono::seconds(10)))
        return started.Process.Describe();
    started.Process.Terminate();
    return "killed";
}

struct Scenario {
    double WallSeconds = 0;
    ProcessUsage Program[2];
    ProcessUsage Server[2];
    // CPU % of each one-second slice: a burst of load from elsewhere moves a few slices only.
    std::vector<double> Slices;

    double Cpu() const { return Program[1].CpuSeconds - Program[0].CpuSeconds; }
    double ServerCpu() const { return Server[1].CpuSeconds - Server[0].CpuSeconds; }
    double WakesPerSecond() const {
        return WallSeconds > 0
                   ? static_cast<double>(Program[1].Wakeups - Program[0].Wakeups) / WallSeconds
                   : 0;
    }
};

Scenario Measure(const std::string& what, const Options& options, ChildProcess& program,
                 ChildProcess& server) {
    Progress(what + ": warming up " + Fixed(options.WarmupSeconds, 0) + " s, measuring " +
             Fixed(options.MeasureSeconds, 0) + " s");
    std::this_thread::sleep_for(Seconds(options.WarmupSeconds));
    Scenario result;
    const auto t0 = Clock::now();
    result.Program[0] = program.Usage();
    result.Server[0] = server.Usage();
    const auto end =
        t0 + std::chrono::duration_cast<Clock::duration>(Seconds(options.MeasureSeconds));
    double before = result.Program[0].CpuSeconds;
    for (auto slice = t0 + std::chrono::seconds(1); slice <= end;
         slice += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(slice);
        const double now = program.Usage().CpuSeconds;
        result.Slices.push_back(Percent(now - before, 1.0));
        before = now;
    }
    std::this_thread::sleep_until(end);
    result.Program[1] = program.Usage();
    result.Server[1] = server.Usage();
    result.WallSeconds = Seconds(Clock::now() - t0).count();
    if (!program.Running())
        throw std::runtime_error("the program exited during the measurement");
    return result;
}

struct Figures {
    Scenario Rest;
    Scenario Moving;
    double MoverStepsPerSecond = 0;
    double RssMiB = 0;
    double RssAnonMiB = 0;
    double RssFileMiB = 0;
    long long Threads = 0;
    int Fds = 0;
    std::optional<xtest::XConnection::Resources> Resources;
    std::string ClosedBy;
    double FirstStartMs = 0;
    std::vector<double> StartupMs;
    std::vector<double> StartupCpuMs;
};

// The pointer's band: a strip of the checkerboard clear of the window and its frame.
Rect BandAwayFrom(const Rect& window) {
    const int height = 64;
    const int width = 512;
    // Room for a title bar above the client.
    const int top = window.Y - 40;
    const int y = top >= height + 32 ? 16 : window.Y + window.Height + 16;
    return {16, y, width, height};
}

Figures MeasureProgram(xtest::XSession& session, const xtest::XPattern& checker,
                       xtest::XInput& input, const Program& program, const Options& options) {
    const xtest::XConnection& x = session.Connection();
    Figures figures;
    input.Move({24, 24});
    input.Sync();
    Progress("starting " + program.Name);
    Started first = StartAndWaitForWindow(session, program.Path, program.WindowClass);
    figures.FirstStartMs = first.ExecToMappedMs;
    x.Lower(checker.Window());
    const Rect band = BandAwayFrom(x.Geometry(first.Window));
    input.Move({band.X + 8, band.Y + 8});
    input.Sync();

    const Resident rss = ResidentAfter(first.Process, options.RssAfterSeconds);
    figures.RssMiB = rss.Total;
    figures.RssAnonMiB = rss.Anonymous;
    figures.RssFileMiB = rss.FileBacked;
    const pid_t pid = first.Process.Pid();
    figures.Threads = ProcessUsage::StatusField(pid, "Threads");
    figures.Fds = ProcessUsage::OpenFds(pid);
    figures.Resources = x.ResourcesOf(static_cast<int>(pid), {first.Window});

    figures.Rest = Measure(program.Name + " at rest", options, first.Process, session.Server());
    {
        const xtest::PointerMover mover(session.Display(), band, std::chrono::microseconds(5000));
        const long long steps0 = mover.Steps();
        figures.Moving =
            Measure(program.Name + " moving", options, first.Process, session.Server());
        figures.MoverStepsPerSecond = static_cast<double>(mover.Steps() - steps0) /
                                      (figures.Moving.WallSeconds + options.WarmupSeconds);
    }
    input.Move({band.X + 8, band.Y + 8});
    input.Sync();
    figures.ClosedBy = Close(session, first);

    Progress(program.Name + ": start-up time, " + std::to_string(options.StartupRuns) + " runs");
    for (int run = 0; run < options.StartupRuns; ++run) {
        Started started = StartAndWaitForWindow(session, program.Path, program.WindowClass);
        figures.StartupMs.push_back(started.ExecToMappedMs);
        figures.StartupCpuMs.push_back(started.CpuToMappedMs);
        // Let it settle as a person would before closing it, so each start begins alike.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)Close(session, started);
    }
    return figures;
}

// ---- output ----------------------------------------------------------------------------------

void Row(const std::string& label, double prismet, double gpick, int decimals) {
    const std::string ratio = prismet > 0 ? Fixed(gpick / prismet, 1) : std::string("n/a");
    std::printf("%-44s %12s %12s %14s\n", label.c_str(), Fixed(prismet, decimals).c_str(),
                Fixed(gpick, decimals).c_str(), ratio.c_str());
}

std::string Runs(const std::vector<double>& values) {
    std::string text;
    for (const double value : values)
        text += (text.empty() ? "" : ", ") + Fixed(value, 0);
    return text;
}

void Print(const Figures& p, const Figures& g, const Options& options,
           const std::string& loadBefore) {
    std::printf("Prismet and gpick, one after the other: Xvfb %dx%dx24 with openbox, 1-px "
                "checkerboard, %u CPUs\n"
                "load average (1 min) before: %s, after: %s; %s s per scenario after %s s "
                "warm-up; CPU is utime+stime of all threads, %% of one core\n\n",
                ScreenWidth, ScreenHeight, std::thread::hardware_concurrency(), loadBefore.c_str(),
                LoadAverage().c_str(), Fixed(options.MeasureSeconds, 0).c_str(),
                Fixed(options.WarmupSeconds, 0).c_str());
    std::printf("%-44s %12s %12s %14s\n", "", "Prismet", "gpick", "gpick/Prismet");
    const auto cpu = [](const Scenario& s) {
        return Percent(s.Cpu(), s.WallSeconds);
    };
    const auto server = [](const Scenario& s) {
        return Percent(s.ServerCpu(), s.WallSeconds);
    };
    Row("CPU % at rest", cpu(p.Rest), cpu(g.Rest), 3);
    Row("CPU % pointer moving", cpu(p.Moving), cpu(g.Moving), 3);
    Row("  median of 1 s slices, moving", Median(p.Moving.Slices), Median(g.Moving.Slices), 3);
    Row("X server CPU % at rest", server(p.Rest), server(g.Rest), 3);
    Row("X server CPU % pointer moving", server(p.Moving), server(g.Moving), 3);
    Row("program + X server CPU % moving", cpu(p.Moving) + server(p.Moving),
        cpu(g.Moving) + server(g.Moving), 3);
    Row("wake-ups per s at rest", p.Rest.WakesPerSecond(), g.Rest.WakesPerSecond(), 0);
    Row("wake-ups per s pointer moving", p.Moving.WakesPerSecond(), g.Moving.WakesPerSecond(), 0);
    Row("VmRSS MiB " + Fixed(options.RssAfterSeconds, 0) + " s after exec", p.RssMiB, g.RssMiB, 1);
    Row("  anonymous MiB", p.RssAnonMiB, g.RssAnonMiB, 1);
    Row("  file-backed MiB", p.RssFileMiB, g.RssFileMiB, 1);
    Row("threads", static_cast<double>(p.Threads), static_cast<double>(g.Threads), 0);
    Row("open fds", p.Fds, g.Fds, 0);
    if (p.Resources && g.Resources) {
        Row("X windows", static_cast<double>(p.Resources->Count("WINDOW")),
            static_cast<double>(g.Resources->Count("WINDOW")), 0);
        Row("X pixmaps", static_cast<double>(p.Resources->Count("PIXMAP")),
            static_cast<double>(g.Resources->Count("PIXMAP")), 0);
        Row("X pixmap KiB", static_cast<double>(p.Resources->PixmapBytes) / 1024.0,
            static_cast<double>(g.Resources->PixmapBytes) / 1024.0, 0);
        Row("X resources in all", static_cast<double>(p.Resources->Total()),
            static_cast<double>(g.Resources->Total()), 0);
    }
    Row("exec to mapped ms, median of " + std::to_string(p.StartupMs.size()), Median(p.StartupMs),
        Median(g.StartupMs), 1);
    Row("  CPU used by then ms, median", Median(p.StartupCpuMs), Median(g.StartupCpuMs), 1);
    std::printf("\n  exec to mapped runs, ms: Prismet %s; gpick %s (first start on this server, "
                "not counted: %s and %s)\n",
                Runs(p.StartupMs).c_str(), Runs(g.StartupMs).c_str(),
                Fixed(p.FirstStartMs, 0).c_str(), Fixed(g.FirstStartMs, 0).c_str());
    std::printf("  CPU per 1 s slice, moving, p10-p90: Prismet %s-%s, gpick %s-%s; pointer moves "
                "per second: %.0f and %.0f\n",
                Fixed(Percentile(p.Moving.Slices, 10), 2).c_str(),
                Fixed(Percentile(p.Moving.Slices, 90), 2).c_str(),
                Fixed(Percentile(g.Moving.Slices, 10), 2).c_str(),
                Fixed(Percentile(g.Moving.Slices, 90), 2).c_str(), p.MoverStepsPerSecond,
                g.MoverStepsPerSecond);
    std::printf("  closed by WM_DELETE_WINDOW after the measurement: Prismet %s, gpick %s\n",
                p.ClosedBy.c_str(), g.ClosedBy.c_str());
    std::fflush(stdout);
}

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"seconds", "measured seconds per scenario (20)", "N", "20"},
        {"warmup", "seconds before each scenario (2)", "N", "2"},
        {"quick", "a smoke run: 3 s per scenario, 1 s warm-up, 3 start-up runs"},
        {"startup-runs", "exec-to-mapped runs for the median (5)", "N", "5"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_BENCH_PRISMET},
        {"gpick", "another gpick", "PATH", "gpick"},
    });
}

int Run(const QCommandLineParser& parser) {
    // --quick changes the defaults; options given beside it still count.
    const auto number = [&](const char* name, double quick) {
        return parser.isSet("quick") && !parser.isSet(name) ? quick : parser.value(name).toDouble();
    };
    Options options;
    options.MeasureSeconds = number("seconds", 3);
    options.WarmupSeconds = number("warmup", 1);
    options.StartupRuns = static_cast<int>(number("startup-runs", 3));
    options.Prismet = parser.value("prismet");
    options.Gpick = parser.value("gpick");
    if (options.MeasureSeconds <= 0 || options.WarmupSeconds < 0 || options.StartupRuns <= 0)
        throw std::invalid_argument("the counts and seconds must be positive");
    if (QStandardPaths::findExecutable(options.Gpick).isEmpty() && !options.Gpick.contains('/'))
        throw std::runtime_error("gpick is not on PATH (Debian package gpick)");

    const std::string loadBefore = LoadAverage();
    xtest::XSession session = BenchSession(xtest::XSession::WithWindowManager());
    const xtest::XConnection& x = session.Connection();
    const xtest::XPattern checker(session, xtest::XPattern::Checker(0x000000, 0xFFFFFF),
                                  {.Geometry = x.ScreenArea()});
    xtest::XInput input(session.Display());

    const Figures prismet =
        MeasureProgram(session, checker, input, {"Prismet", options.Prismet, "prismet"}, options);
    const Figures gpick =
        MeasureProgram(session, checker, input, {"gpick", options.Gpick, "gpick"}, options);
    Print(prismet, gpick, options, loadBefore);
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv, "Prismet beside gpick on one Xvfb with openbox.", prismet::bench::Declare,
        prismet::bench::Run);
}
