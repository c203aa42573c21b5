/*
 * Runs helper programs for the benchmarks and measures a process from its /proc entries and CPU
 * clock. Spawn forks and hands back a Child, whose destructor ends and reaps the process, so
 * ownership of the object decides how long the program lives. StartXvfb combines these pieces: a
 * Pipe carries the display number from the server to a LineReader, and Tail supplies the log when
 * start-up fails. StartOpenbox comes second, since it polls an open connection to a running X
 * server. The readers and the figures after them hold no state between calls.
 */
#include "BenchProcess.h"

#include "BenchXcb.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace prismet::bench {

namespace fs = std::filesystem;

void Progress(const std::string& text) {
    std::fprintf(stderr, "[bench] %s\n", text.c_str());
    std::fflush(stderr);
}

// Closes the descriptor held so far before taking the other's. Without the self check, Reset would
// close the very descriptor being moved.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        Reset();
        Fd_ = std::exchange(other.Fd_, -1);
    }
    return *this;
}

void Fd::Reset() {
    // 0 is a valid descriptor, so just negative values mean empty.
    if (Fd_ >= 0)
        close(Fd_);
    // Forgetting the number makes a second Reset harmless; the kernel may already have given the
    // same number to another file.
    Fd_ = -1;
}

std::pair<Fd, Fd> Pipe() {
    int fds[2];
    // Setting the flag at creation keeps the ends out of other spawned programs. A stray copy of
    // the write end would hold back end-of-file for the reader.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return {Fd(fds[0]), Fd(fds[1])};
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process owned until now is ended first, which can block for about 5 s if it ignores
        // SIGTERM.
        Stop();
        Pid_ = std::exchange(other.Pid_, -1);
        Status_ = other.Status_;
    }
    return *this;
}

bool Child::Running() {
    // The guard also protects the calls below and in Stop: to waitpid and kill, a pid of 0 or -1
    // means a group of processes, not one child.
    if (Pid_ <= 0)
        return false;
    int status = 0;
    // This poll also reaps. Once it succeeds the pid may be reused by the system, so it is dropped
    // at once and the status kept for Status() and Wait.
    if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
        Pid_ = -1;
        Status_ = status;
        return false;
    }
    return true;
}

// Polls every 5 ms, so the end is noticed up to about that much late. Running is asked before the
// clock, so a zero timeout still makes one check. With no child held it returns the stored status
// immediately.
std::optional<int> Child::Wait(Seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Running()) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Status_;
}

void Child::Stop() {
    if (!Running())
        return;
    kill(Pid_, SIGTERM);
    // This tests whether a status came back, not its value, so a child that exits with 0 counts as
    // ended.
    if (Wait(Seconds(5)))
        return;
    kill(Pid_, SIGKILL);
    int status = 0;
    // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
    waitpid(Pid_, &status, 0);
    Pid_ = -1;
    Status_ = status;
}

Child Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // The array is complete before the fork because growing a vector allocates memory, which the
    // child may not do. The pointers refer to the strings in argv, which outlive the call.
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
        // dup2 leaves the new descriptor without the close-on-exec flag, so the output stays
        // connected while the caller's original closes at exec.
        if (options.StdoutFd >= 0)
            dup2(options.StdoutFd, STDOUT_FILENO);
        if (options.StderrFd >= 0)
            dup2(options.StderrFd, STDERR_FILENO);
        // Clearing the flags here affects just the child's copy; in the parent the descriptor
        // still closes on exec.
        if (options.KeepFd >= 0)
            fcntl(options.KeepFd, F_SETFD, 0);
        if (options.StampFd >= 0) {
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     Clock::now().time_since_epoch())
                                     .count();
            if (write(options.StampFd, &ns, sizeof ns) != sizeof ns)
                _exit(126);
        }
        // Comes back only on failure. _exit then skips the parent's exit handlers and buffered
        // output, and 127 tells the caller that the program could not be run.
        execvp(args[0], args.data());
        _exit(127);
    }
    return Child(pid);
}

// Takes the raw wait status, not an exit code: on Linux 32512 is 127 * 256 and gives "exit 127",
// which is what Spawn's child reports when exec fails.
std::string DescribeStatus(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    return "status " + std::to_string(status);
}

// Serves buffered text before looking at end-of-file or the deadline, so a line that has already
// arrived is returned even when time is up. Several lines from one read come out over several
// calls. Nothing is returned on timeout or at end-of-file, and text without a final newline is not
// handed out.
std::optional<std::string> LineReader::ReadLine(Seconds timeout) {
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
        // Less than 1 ms left truncates to 0 and ends the wait. The check also keeps negative
        // values from poll, which would take them as no time limit.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{Fd_.Get(), POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        // A timeout or a signal leads back to the top, where the remaining time is worked out
        // afresh.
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

// Loads the whole file and cuts from the end, possibly in mid-line. A file that cannot be opened
// gives an empty string, so error messages can use it without a check.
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
    // Empty entries, which a shell would read as the current directory, are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

ScratchDir::ScratchDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X's inside the string itself, so pattern holds the real name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a scratch directory");
    Path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code error;
    // The overload with an error code keeps failures from throwing out of the destructor. Children
    // that write here should be stopped first, so declare them after the directory.
    fs::remove_all(Path_, error);
}

// Changes this process's own environment, which Spawn passes on, so it must run before the
// programs it should affect are started.
void IsolateEnvironment(const fs::path& dir) {
    const fs::path home = dir / "home";
    for (const char* sub : {"", ".config", ".cache", ".local/share"})
        fs::create_directories(home / sub);
    fs::create_directory(dir / "runtime");
    // The XDG rules require a runtime directory that its owner alone can access.
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("XDG_SESSION_TYPE", "x11", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus to look for: there is no session bus here.
    setenv("NO_AT_BRIDGE", "1", 1);
    for (const char* name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
                             "SESSION_MANAGER", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                             "QT_AUTO_SCREEN_SCALE_FACTOR", "GDK_SCALE", "GDK_DPI_SCALE"})
        unsetenv(name);
}

XServer StartXvfb(const fs::path& dir, int width, int height) {
    auto [readEnd, writeEnd] = Pipe();
    const fs::path log = dir / "xvfb.log";
    const Fd logFd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    XServer server;
    server.Process = Spawn({"Xvfb", "-displayfd", std::to_string(writeEnd.Get()), "-screen", "0",
                            screen, "-nolisten", "tcp", "-noreset"},
                           {.StdoutFd = logFd.Get(),
                            .StderrFd = logFd.Get(),
                            .KeepFd = writeEnd.Get(),
                            .StampFd = -1});
    // With the parent's copy closed, the server holds the last write end. If it dies early the
    // reader sees end-of-file at once instead of waiting out the 15 s.
    writeEnd.Reset();
    LineReader reader(std::move(readEnd));
    const std::optional<std::string> number = reader.ReadLine(Seconds(15));
    // Covers both a timeout and an early exit. Throwing destroys server, which stops an Xvfb that
    // is still running.
    if (!number || number->empty())
        throw std::runtime_error("Xvfb did not start:\n" + Tail(log, 2000));
    server.Display = ":" + *number;
    return server;
}

Child StartOpenbox(const fs::path& dir, const BenchConnection& x) {
    const fs::path config = dir / "openbox-rc.xml";
    {
        // The inner scope closes the file, and so flushes it, before openbox is started to read
        // it.
        std::ofstream out(config);
        out << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse><focusLast>yes</focusLast>
    <underMouse>no</underMouse><focusDelay>0</focusDelay><raiseOnFocus>no</raiseOnFocus></focus>
  <desktops><number>1</number><popupTime>0</popupTime></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse></mouse>
  <applications></applications>
</openbox_config>
)";
        if (!out)
            throw std::runtime_error("cannot write " + config.string());
    }
    const fs::path log = dir / "openbox.log";
    const Fd logFd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Child openbox =
        Spawn({"openbox", "--config-file", config.string()},
              {.StdoutFd = logFd.Get(), .StderrFd = logFd.Get(), .KeepFd = -1, .StampFd = -1});
    const auto deadline = Clock::now() + Seconds(20);
    for (;;) {
        const std::optional<std::uint32_t> check =
            x.Property32(x.Root(), "_NET_SUPPORTING_WM_CHECK");
        // The root property alone could be left over from a window manager that has gone; a live
        // one has a window that repeats its own id.
        if (check && x.Property32(*check, "_NET_SUPPORTING_WM_CHECK") == check)
            return openbox;
        // Running has to come before Status, because it is what reaps the process and stores the
        // status.
        if (!openbox.Running())
            throw std::runtime_error("openbox exited during start-up (" +
                                     DescribeStatus(openbox.Status()) + "):\n" + Tail(log, 2000));
        if (Clock::now() >= deadline)
            throw std::runtime_error("openbox did not claim the screen within 20 s:\n" +
                                     Tail(log, 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- CPU, memory, descriptors ---------------------------------------------------------------

namespace {

// utime and stime of all threads, in seconds.
std::pair<double, double> StatCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    // The command name sits in parentheses and may itself contain spaces or ')', so counting
    // starts after the last one.
    const std::size_t paren = all.rfind(')');
    if (paren == std::string::npos || paren + 2 > all.size())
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
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks become 2.5 s.
    return {static_cast<double>(utime) / hz, static_cast<double>(stime) / hz};
}

long long FieldOf(const fs::path& status, const std::string& name) {
    std::ifstream in(status);
    std::string line;
    // Matching from the start of the line through the colon keeps "voluntary_ctxt_switches" from
    // matching the "nonvoluntary_ctxt_switches" line. atoll skips the padding and stops before a
    // unit such as kB.
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atoll(line.c_str() + name.size() + 1);
    return 0;
}

} // namespace

CpuReading ReadCpu(pid_t pid) {
    CpuReading reading;
    clockid_t clock{};
    timespec ts{};
    // If either call fails, ClockSeconds stays 0.
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        reading.ClockSeconds =
            static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    const auto [user, system] = StatCpuSeconds(pid);
    reading.StatUserSeconds = user;
    reading.StatSystemSeconds = system;
    std::error_code error;
    // The total can fall between two readings, since a thread that ends takes its count with it.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        reading.Wakeups += FieldOf(task.path() / "status", "voluntary_ctxt_switches");
    return reading;
}

long long StatusField(pid_t pid, const std::string& name) {
    return FieldOf("/proc/" + std::to_string(pid) + "/status", name);
}

double ResidentMiB(pid_t pid, const std::string& field) {
    // The field is in kB, so 2048 gives 2.0.
    return static_cast<double>(StatusField(pid, field)) / 1024.0;
}

int OpenFds(pid_t pid) {
    std::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    int count = 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return -1;
        ++count;
    }
    return count;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? std::string("n/a") : first;
}

double Percent(double amount, double whole) {
    // A zero or negative whole gives 0 rather than a division by zero.
    return whole > 0 ? 100.0 * amount / whole : 0;
}

// ---- figures ---------------------------------------------------------------------------------

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Takes a copy, so sorting leaves the caller's order alone. For 1, 2, 3, 10 mid is 2 and the
// result is (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks run from 0 to size - 1: with 100 values and p = 95, 0.95 * 99 = 94.05 rounds to index
    // 94. No interpolation takes place, so the result is one of the values given.
    const auto rank =
        static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(values.size() - 1)));
    return values[std::min(rank, values.size() - 1)];
}

} // namespace prismet::bench
