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

#include "BenchXcb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace prismet::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int ScreenWidth = 1024;
constexpr int ScreenHeight = 768;
constexpr const char* WindowClass = "prismet";

struct Options {
    double MeasureSeconds = 20;
    double WarmupSeconds = 2;
    double RssAfterSeconds = 3;
    int StartupRuns = 5;
    long TickCalls = 2000;
    long CallgrindCalls = 300;
    bool Callgrind = true;
    std::string Prismet = PRISMET_BENCH_PRISMET;
    std::string Floor = PRISMET_BENCH_FLOOR;
    std::string Tick = PRISMET_BENCH_TICK;
};

void Progress(const std::string& text) {
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
    std::fflush(stderr);
}

void SleepFor(double seconds) {
    std::this_thread::sleep_for(Seconds(seconds));
}

// ---- child processes -------------------------------------------------------------------------

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : Fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : Fd_(std::exchange(other.Fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            Fd_ = std::exchange(other.Fd_, -1);
        }
        return *this;
    }
    int Get() const { return Fd_; }
    void Reset() {
        if (Fd_ >= 0)
            close(Fd_);
        Fd_ = -1;
    }

private:
    int Fd_ = -1;
};

std::pair<Fd, Fd> Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return {Fd(fds[0]), Fd(fds[1])};
}

struct SpawnOptions {
    int StdoutFd = -1;
    int StderrFd = -1;
    // Left open across exec (for Xvfb's -displayfd).
    int KeepFd = -1;
    // Receives the steady-clock time, in ns, taken just before exec.
    int StampFd = -1;
};

class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : Pid_(pid) {}
    ~Child() { Stop(); }
    Child(Child&& other) noexcept : Pid_(std::exchange(other.Pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            Stop();
            Pid_ = std::exchange(other.Pid_, -1);
        }
        return *this;
    }

    pid_t Pid() const { return Pid_; }
    bool Running() {
        if (Pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
            Pid_ = -1;
            Status_ = status;
            return false;
        }
        return true;
    }
    // Waits up to `timeout` for the child to end on its own; the wait status, or nothing.
    std::optional<int> Wait(Seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Running()) {
            if (Clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Status_;
    }
    // SIGTERM, then SIGKILL if it lingers; always reaps.
    void Stop() {
        if (!Running())
            return;
        kill(Pid_, SIGTERM);
        if (Wait(Seconds(5)))
            return;
        kill(Pid_, SIGKILL);
        int status = 0;
        waitpid(Pid_, &status, 0);
        Pid_ = -1;
        Status_ = status;
    }

private:
    pid_t Pid_ = -1;
    int Status_ = 0;
};

Child Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (options.StdoutFd >= 0)
            dup2(options.StdoutFd, STDOUT_FILENO);
        if (options.StderrFd >= 0)
            dup2(options.StderrFd, STDERR_FILENO);
        if (options.KeepFd >= 0)
            fcntl(options.KeepFd, F_SETFD, 0);
        if (options.StampFd >= 0) {
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     Clock::now().time_since_epoch())
                                     .count();
            if (write(options.StampFd, &ns, sizeof ns) != sizeof ns)
                _exit(126);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    return Child(pid);
}

// Reads what a child writes, line by line, with a deadline.
class LineReader {
public:
    explicit LineReader(Fd fd) : Fd_(std::move(fd)) {}

    std::optional<std::string> ReadLine(Seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const std::size_t end = Buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = Buffer_.substr(0, end);
                Buffer_.erase(0, end + 1);
                return line;
            }
            if (Eof_)
                return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{Fd_.Get(), POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = read(Fd_.Get(), chunk, sizeof chunk);
            if (got <= 0)
                Eof_ = true;
            else
                Buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    Fd Fd_;
    std::string Buffer_;
    bool Eof_ = false;
};

std::string Tail(const fs::path& file, std::size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// ---- the X server ----------------------------------------------------------------------------

struct XServer {
    Child Process;
    std::string Display;
};

XServer StartXvfb(const fs::path& dir) {
    auto [readEnd, writeEnd] = Pipe();
    const fs::path log = dir / "xvfb.log";
    const Fd logFd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string screen =
        std::to_string(ScreenWidth) + "x" + std::to_string(ScreenHeight) + "x24";
    XServer server;
    server.Process = Spawn({"Xvfb", "-displayfd", std::to_string(writeEnd.Get()), "-screen", "0",
                            screen, "-nolisten", "tcp", "-noreset"},
                           {.StdoutFd = logFd.Get(),
                            .StderrFd = logFd.Get(),
                            .KeepFd = writeEnd.Get(),
                            .StampFd = -1});
    writeEnd.Reset();
    LineReader reader(std::move(readEnd));
    const std::optional<std::string> number = reader.ReadLine(Seconds(15));
    if (!number || number->empty())
        throw std::runtime_error("Xvfb did not start:\n" + Tail(log, 2000));
    server.Display = ":" + *number;
    return server;
}

// ---- CPU, memory -----------------------------------------------------------------------------

struct CpuReading {
    // The process CPU clock: utime+stime of every thread, dead ones included, in ns.
    double ClockSeconds = 0;
    // utime and stime from /proc/PID/stat, in clock ticks.
    double StatUserSeconds = 0;
    double StatSystemSeconds = 0;
    // Voluntary context switches of the live threads: how often it slept and woke.
    long long Wakeups = 0;
};

// utime and stime of all threads, in seconds.
std::pair<double, double> StatCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const std::size_t paren = all.rfind(')');
    if (paren == std::string::npos)
        return {};
    std::istringstream fields(all.substr(paren + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // After the command come the fields from 3 (state) on; utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoll(field);
        if (index == 15)
            stime = std::stoll(field);
    }
    const auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / hz, static_cast<double>(stime) / hz};
}

long long StatusField(const fs::path& status, const std::string& name) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stoll(line.substr(name.size() + 1));
    return 0;
}

CpuReading ReadCpu(pid_t pid) {
    CpuReading reading;
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        reading.ClockSeconds =
            static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    std::tie(reading.StatUserSeconds, reading.StatSystemSeconds) = StatCpuSeconds(pid);
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        reading.Wakeups += StatusField(task.path() / "status", "voluntary_ctxt_switches");
    return reading;
}

// The machine's 1-minute load average: figures taken on a busy machine are noisier.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? std::string("n/a") : first;
}

// One of the VmRSS, RssAnon, RssFile... lines of /proc/PID/status, in MiB.
double ResidentMiB(pid_t pid, const std::string& field = "VmRSS") {
    return static_cast<double>(StatusField("/proc/" + std::to_string(pid) + "/status", field)) /
           1024.0;
}

// ---- the two sides ---------------------------------------------------------------------------

struct FloorCounts {
    long long Ticks = 0;
    long long Changes = 0;
    long long Late = 0;
};

FloorCounts ParseFloorCounts(const std::string& line) {
    FloorCounts counts;
    std::sscanf(line.c_str(), "ticks=%lld changes=%lld late=%lld", &counts.Ticks, &counts.Changes,
                &counts.Late);
    return counts;
}

class FloorProcess {
public:
    explicit FloorProcess(const std::string& program) {
        auto [readEnd, writeEnd] = Pipe();
        Process_ = Spawn({program}, {.StdoutFd = writeEnd.Get()});
        writeEnd.Reset();
        Reader_.emplace(std::move(readEnd));
    }
    pid_t Pid() const { return Process_.Pid(); }
    bool Running() { return Process_.Running(); }
    // The counts since the previous call (or since start).
    FloorCounts Counts() {
        kill(Process_.Pid(), SIGUSR1);
        const std::optional<std::string> line = Reader_->ReadLine(Seconds(5));
        if (!line)
            throw std::runtime_error("the floor did not report");
        return ParseFloorCounts(*line);
    }
    void Stop() { Process_.Stop(); }

private:
    Child Process_;
    std::optional<LineReader> Reader_;
};

// Starts Prismet and waits for its window to be mapped; the time from just before exec.
struct Started {
    Child Process;
    double ExecToMappedMs = 0;
    // CPU Prismet had used by then: what the start costs whatever else the machine is doing.
    double CpuToMappedMs = 0;
    std::uint32_t Window = 0;
    Clock::time_point ExecAt;
};

Started StartPrismet(const BenchConnection& x, const Options& options) {
    x.DrainEvents();
    auto [readEnd, writeEnd] = Pipe();
    Started started;
    started.Process = Spawn({options.Prismet}, {.StampFd = writeEnd.Get()});
    writeEnd.Reset();
    long long execNs = 0;
    if (read(readEnd.Get(), &execNs, sizeof execNs) != sizeof execNs)
        throw std::runtime_error("Prismet could not be started");
    started.ExecAt = Clock::time_point(std::chrono::nanoseconds(execNs));
    const std::optional<BenchConnection::Mapped> mapped =
        x.WaitForMappedClass(WindowClass, Clock::now() + std::chrono::seconds(20));
    if (!mapped)
        throw std::runtime_error("Prismet's window was not mapped within 20 s");
    started.CpuToMappedMs = ReadCpu(started.Process.Pid()).ClockSeconds * 1000.0;
    started.Window = mapped->Window;
    started.ExecToMappedMs =
        std::chrono::duration<double, std::milli>(mapped->At - started.ExecAt).count();
    return started;
}

// ---- the pointer -----------------------------------------------------------------------------

// Moves the pointer over the checkerboard every 5 ms, one or two pixels along a raster of
// `band`, so that the square under it changes colour every second step: any 10 ms sample then
// sees a colour different from the one before, whatever its phase against the moves.
class PointerMover {
public:
    PointerMover(Rect band, std::chrono::microseconds period)
        : Band_(band), Period_(period), Thread_([this](std::stop_token stop) { Run(stop); }) {}
    ~PointerMover() {
        Thread_.request_stop();
        Thread_.join();
    }
    PointerMover(const PointerMover&) = delete;
    PointerMover& operator=(const PointerMover&) = delete;

    long long Steps() const { return Steps_.load(); }

private:
    void Run(const std::stop_token& stop) {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long periodNs = static_cast<long>(Period_.count()) * 1000L;
        const long width = std::max(1, Band_.Width - 1);
        const long height = std::max(1, Band_.Height);
        for (long long k = 0; !stop.stop_requested(); ++k) {
            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1'000'000'000L) {
                next.tv_nsec -= 1'000'000'000L;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            int px = Band_.X + static_cast<int>(k % width);
            const int py = Band_.Y + static_cast<int>((k / width) % height);
            const int wanted = static_cast<int>((k >> 1) & 1);
            if (((px + py) & 1) != wanted)
                ++px;
            X_.FakeMotion(px, py);
            // Keep the request queue short without waiting at every step.
            if (k % 64 == 63)
                X_.Sync();
            Steps_.store(k + 1);
        }
    }

    BenchConnection X_;
    Rect Band_;
    std::chrono::microseconds Period_;
    std::atomic<long long> Steps_{0};
    std::jthread Thread_;
};

// ---- measuring -------------------------------------------------------------------------------

struct Scenario {
    std::string Name;
    double WallSeconds = 0;
    CpuReading Prismet[2];
    CpuReading Floor[2];
    CpuReading Server[2];
    FloorCounts Counts;
    double MoverStepsPerSecond = 0;
    // Prismet / floor CPU over each one-second slice of the window: a burst of load from
    // elsewhere on the machine moves a few slices, not the median.
    std::vector<double> SliceRatios;
};

double Percent(double cpuSeconds, double wallSeconds) {
    return wallSeconds > 0 ? 100.0 * cpuSeconds / wallSeconds : 0;
}

Scenario Measure(const std::string& name, const Options& options, Child& prismet,
                 FloorProcess& floor, pid_t server, const PointerMover* mover) {
    Progress(name + ": warming up " + std::to_string(options.WarmupSeconds) + " s");
    SleepFor(options.WarmupSeconds);
    Scenario result;
    result.Name = name;
    (void)floor.Counts();
    const long long steps0 = mover != nullptr ? mover->Steps() : 0;
    const auto t0 = Clock::now();
    result.Prismet[0] = ReadCpu(prismet.Pid());
    result.Floor[0] = ReadCpu(floor.Pid());
    result.Server[0] = ReadCpu(server);
    Progress(name + ": measuring " + std::to_string(options.MeasureSeconds) + " s");
    const auto end =
        t0 + std::chrono::duration_cast<Clock::duration>(Seconds(options.MeasureSeconds));
    double prismetBefore = result.Prismet[0].ClockSeconds;
    double floorBefore = result.Floor[0].ClockSeconds;
    for (auto sliceEnd = t0 + std::chrono::seconds(1); sliceEnd <= end;
         sliceEnd += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(sliceEnd);
        const double prismetNow = ReadCpu(prismet.Pid()).ClockSeconds;
        const double floorNow = ReadCpu(floor.Pid()).ClockSeconds;
        if (floorNow > floorBefore)
            result.SliceRatios.push_back((prismetNow - prismetBefore) / (floorNow - floorBefore));
        prismetBefore = prismetNow;
        floorBefore = floorNow;
    }
    std::this_thread::sleep_until(end);
    result.Prismet[1] = ReadCpu(prismet.Pid());
    result.Floor[1] = ReadCpu(floor.Pid());
    result.Server[1] = ReadCpu(server);
    const auto t1 = Clock::now();
    result.Counts = floor.Counts();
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

TickFigures ParseTickLine(const std::string& line) {
    TickFigures figures;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos)
            figures.Fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return figures;
}

std::optional<TickFigures> RunTick(std::vector<std::string> argv, const fs::path& log) {
    auto [readEnd, writeEnd] = Pipe();
    const Fd logFd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Child child = Spawn(argv, {.StdoutFd = writeEnd.Get(), .StderrFd = logFd.Get()});
    writeEnd.Reset();
    LineReader reader(std::move(readEnd));
    std::optional<TickFigures> figures;
    while (const std::optional<std::string> line = reader.ReadLine(Seconds(900)))
        if (line->rfind("mode=", 0) == 0)
            figures = ParseTickLine(*line);
    const std::optional<int> status = child.Wait(Seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !figures) {
        Progress("tick run failed; its log:\n" + Tail(log, 2000));
        return std::nullopt;
    }
    return figures;
}

// Instructions per call of the function matched by `pattern`, from a callgrind run that
// collects only inside it.
std::optional<double> CallgrindPerCall(const Options& options, const fs::path& dir,
                                       const std::string& mode, const std::string& pattern,
                                       const std::string& tag) {
    const fs::path out = dir / ("callgrind." + mode + "." + tag);
    const std::optional<TickFigures> figures =
        RunTick({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.string(),
                 "--collect-atstart=no", "--toggle-collect=" + pattern, options.Tick, "--mode",
                 mode, "--calls", std::to_string(options.CallgrindCalls), "--warmup", "20"},
                dir / ("callgrind." + mode + "." + tag + ".log"));
    if (!figures)
        return std::nullopt;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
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

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string OrNa(const std::optional<double>& value, int decimals) {
    return value ? Fixed(*value, decimals) : std::string("n/a");
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The p-th percentile (0-100) by nearest rank.
double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(values.size() - 1)));
    return values[std::min(rank, values.size() - 1)];
}

void PrintScenarios(const std::vector<Scenario>& scenarios, const Options& options) {
    std::printf(
        "\nCPU while sampling: %.0f s per scenario after %.0f s warm-up, both side by side; "
        "utime+stime of all threads, %% of one core\n",
        options.MeasureSeconds, options.WarmupSeconds);
    std::printf("%-9s %14s %12s %7s %17s %15s   %s\n", "scenario", "Prismet CPU %", "floor CPU %",
                "ratio", "Prismet us/tick", "floor us/tick",
                "ratio per 1 s slice: median [p10, p90]");
    const auto delta = [](const CpuReading(&r)[2]) {
        return r[1].ClockSeconds - r[0].ClockSeconds;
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
        const auto perSecond = [&s](const CpuReading(&r)[2]) {
            return static_cast<double>(r[1].Wakeups - r[0].Wakeups) / s.WallSeconds;
        };
        const auto userSystem = [&s](const CpuReading(&r)[2]) {
            return Fixed(Percent(r[1].StatUserSeconds - r[0].StatUserSeconds, s.WallSeconds), 2) +
                   "+" +
                   Fixed(Percent(r[1].StatSystemSeconds - r[0].StatSystemSeconds, s.WallSeconds),
                         2);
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

int Usage() {
    std::fprintf(stderr,
                 "usage: prismet_bench_sampling [--seconds N] [--warmup N] [--quick]\n"
                 "         [--startup-runs N] [--tick-calls N] [--callgrind-calls N]\n"
                 "         [--no-callgrind] [--prismet PATH] [--floor PATH] [--tick PATH]\n");
    return 2;
}

std::optional<Options> ParseOptions(int argc, char* argv[]) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--quick") {
            options.MeasureSeconds = 2;
            options.WarmupSeconds = 1;
            options.TickCalls = 300;
            options.CallgrindCalls = 50;
        } else if (arg == "--no-callgrind") {
            options.Callgrind = false;
        } else if (arg == "--seconds" || arg == "--warmup" || arg == "--startup-runs" ||
                   arg == "--tick-calls" || arg == "--callgrind-calls" || arg == "--prismet" ||
                   arg == "--floor" || arg == "--tick") {
            const std::optional<std::string> v = value();
            if (!v)
                return std::nullopt;
            if (arg == "--seconds")
                options.MeasureSeconds = std::atof(v->c_str());
            else if (arg == "--warmup")
                options.WarmupSeconds = std::atof(v->c_str());
            else if (arg == "--startup-runs")
                options.StartupRuns = std::atoi(v->c_str());
            else if (arg == "--tick-calls")
                options.TickCalls = std::atol(v->c_str());
            else if (arg == "--callgrind-calls")
                options.CallgrindCalls = std::atol(v->c_str());
            else if (arg == "--prismet")
                options.Prismet = *v;
            else if (arg == "--floor")
                options.Floor = *v;
            else
                options.Tick = *v;
        } else {
            return std::nullopt;
        }
    }
    if (options.MeasureSeconds <= 0 || options.WarmupSeconds < 0 || options.StartupRuns <= 0 ||
        options.TickCalls <= 0 || options.CallgrindCalls <= 0)
        return std::nullopt;
    return options;
}

// The pointer's band: a strip of the checkerboard well clear of Prismet's window.
Rect BandAwayFrom(const Rect& window) {
    const int height = 64;
    const int width = std::min(512, ScreenWidth - 32);
    const int y = window.Y >= height + 32 ? 16 : window.Y + window.Height + 16;
    return {16, y, width, height};
}

int Run(const Options& options) {
    std::string pattern = (fs::temp_directory_path() / "prismet-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a scratch directory");
    const fs::path dir = pattern;
    struct RemoveDir {
        fs::path Dir;
        ~RemoveDir() {
            std::error_code error;
            fs::remove_all(Dir, error);
        }
    } removeDir{dir};

    // Children of this run talk to its own server only, and keep out of the desktop session.
    fs::create_directory(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    const std::string loadBefore = LoadAverage();
    Progress("starting Xvfb");
    XServer server = StartXvfb(dir);
    setenv("DISPLAY", server.Display.c_str(), 1);
    Progress("Xvfb on display " + server.Display);

    const BenchConnection x;
    x.WatchTopLevelMaps();
    const CheckerWindow checker(x, {0, 0, x.ScreenWidth(), x.ScreenHeight()});
    // Off the centre of the screen, where Prismet's window will be.
    x.FakeMotion(24, 24);
    x.Sync();

    FloorProcess floor(options.Floor);
    Progress("starting Prismet");
    Started first = StartPrismet(x, options);
    const Rect window = x.Geometry(first.Window);
    const Rect band = BandAwayFrom(window);
    x.FakeMotion(band.X + 8, band.Y + 8);
    x.Sync();

    const auto rssAt = first.ExecAt + Seconds(options.RssAfterSeconds);
    std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(rssAt));
    const double rss = ResidentMiB(first.Process.Pid());
    const double rssAnon = ResidentMiB(first.Process.Pid(), "RssAnon");
    const double rssFile = ResidentMiB(first.Process.Pid(), "RssFile");
    const double rssShmem = ResidentMiB(first.Process.Pid(), "RssShmem");
    const double floorRss = ResidentMiB(floor.Pid());

    std::vector<Scenario> scenarios;
    scenarios.push_back(
        Measure("at rest", options, first.Process, floor, server.Process.Pid(), nullptr));
    {
        const PointerMover mover(band, std::chrono::microseconds(5000));
        scenarios.push_back(
            Measure("moving", options, first.Process, floor, server.Process.Pid(), &mover));
    }
    x.FakeMotion(band.X + 8, band.Y + 8);
    x.Sync();
    first.Process.Stop();
    floor.Stop();

    Progress("start-up time, " + std::to_string(options.StartupRuns) + " runs");
    std::vector<double> startups;
    std::vector<double> startupCpu;
    for (int run = 0; run < options.StartupRuns; ++run) {
        Started started = StartPrismet(x, options);
        startups.push_back(started.ExecToMappedMs);
        startupCpu.push_back(started.CpuToMappedMs);
        started.Process.Stop();
    }

    std::vector<TickRow> ticks;
    const bool callgrind = options.Callgrind && OnPath("valgrind");
    for (const char* modeName : {"rest", "moving"}) {
        const std::string mode = modeName;
        TickRow row;
        row.Mode = mode;
        Progress("tick cost, pointer " + mode);
        row.Native =
            RunTick({options.Tick, "--mode", mode, "--calls", std::to_string(options.TickCalls)},
                    dir / ("tick." + mode + ".log"));
        if (callgrind) {
            Progress("tick instructions under callgrind, pointer " + mode);
            row.TickInstructions =
                CallgrindPerCall(options, dir, mode, "prismet::bench::MeasuredTick*", "tick");
            row.EventsInstructions =
                CallgrindPerCall(options, dir, mode, "prismet::bench::MeasuredEvents*", "events");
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
                options.RssAfterSeconds, rss, rssAnon, rssFile, rssShmem, floorRss);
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
    const std::optional<prismet::bench::Options> options = prismet::bench::ParseOptions(argc, argv);
    if (!options)
        return prismet::bench::Usage();
    try {
        return prismet::bench::Run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "prismet_bench_sampling: %s\n", error.what());
        return 1;
    }
}
