#pragma once

// Process helpers shared by the benchmark drivers: child processes with a deadline, a private
// Xvfb and window manager, CPU and memory read from /proc, and a few figures for the tables.
// Plain POSIX and the standard library, so the drivers cost the measured programs nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace prismet::bench {

class BenchConnection;

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One line on stderr, so progress never mixes with the table on stdout.
void Progress(const std::string& text);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : Fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : Fd_(std::exchange(other.Fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return Fd_; }
    void Reset();

private:
    int Fd_ = -1;
};

// Both ends close on exec.
std::pair<Fd, Fd> Pipe();

struct SpawnOptions {
    int StdoutFd = -1;
    int StderrFd = -1;
    // Left open across exec (for Xvfb's -displayfd).
    int KeepFd = -1;
    // Receives the steady-clock time, in ns, taken just before exec.
    int StampFd = -1;
};

// A child process that is stopped and reaped when it goes out of scope.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : Pid_(pid) {}
    ~Child() { Stop(); }
    Child(Child&& other) noexcept : Pid_(std::exchange(other.Pid_, -1)), Status_(other.Status_) {}
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return Pid_; }
    bool Running();
    // Waits up to `timeout` for the child to end on its own; the wait status, or nothing.
    std::optional<int> Wait(Seconds timeout);
    // SIGTERM, then SIGKILL if it lingers; always reaps.
    void Stop();
    // The wait status once it has ended.
    int Status() const { return Status_; }

private:
    pid_t Pid_ = -1;
    int Status_ = 0;
};

// fork and exec with the current environment; the child gets SIGTERM when this process dies.
Child Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// "exit 0", "signal 11 (Segmentation fault)".
std::string DescribeStatus(int status);

// Reads what a child writes, line by line, with a deadline.
class LineReader {
public:
    explicit LineReader(Fd fd) : Fd_(std::move(fd)) {}
    std::optional<std::string> ReadLine(Seconds timeout);

private:
    Fd Fd_;
    std::string Buffer_;
    bool Eof_ = false;
};

// The last `bytes` of a log file, for an error message.
std::string Tail(const std::filesystem::path& file, std::size_t bytes);
bool OnPath(const std::string& program);

// A fresh directory under the temporary directory, removed with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& Path() const { return Path_; }

private:
    std::filesystem::path Path_;
};

// Points HOME, the XDG directories and the runtime directory into `dir`, and keeps the children
// off the desktop session (no Wayland, no session bus), so nothing outside `dir` is read or
// written by the programs measured.
void IsolateEnvironment(const std::filesystem::path& dir);

struct XServer {
    Child Process;
    std::string Display;
};

// Xvfb at width x height x 24 on a display number the server picks (-displayfd); logs to `dir`.
XServer StartXvfb(const std::filesystem::path& dir, int width, int height);

// openbox with a minimal configuration: no key bindings (every chord reaches the client), new
// windows take the focus, the focus does not follow the pointer. Returns once it has claimed
// the screen (_NET_SUPPORTING_WM_CHECK names a window that names itself).
Child StartOpenbox(const std::filesystem::path& dir, const BenchConnection& x);

// ---- CPU, memory, descriptors ---------------------------------------------------------------

struct CpuReading {
    // The process CPU clock: utime+stime of every thread, dead ones included, in s.
    double ClockSeconds = 0;
    // utime and stime from /proc/PID/stat, in clock ticks turned into s.
    double StatUserSeconds = 0;
    double StatSystemSeconds = 0;
    // Voluntary context switches of the live threads: how often it slept and woke.
    long long Wakeups = 0;
};
CpuReading ReadCpu(pid_t pid);

// A "Name:   value" field of /proc/PID/status (kB fields in kB); 0 when missing.
long long StatusField(pid_t pid, const std::string& name);
// VmRSS (or RssAnon, RssFile...) in MiB.
double ResidentMiB(pid_t pid, const std::string& field = "VmRSS");
// Entries of /proc/PID/fd; -1 when it cannot be read.
int OpenFds(pid_t pid);
// The machine's 1-minute load average: figures taken on a busy machine are noisier.
std::string LoadAverage();

double Percent(double amount, double whole);

// ---- figures ---------------------------------------------------------------------------------

std::string Fixed(double value, int decimals);
double Median(std::vector<double> values);
// The p-th percentile (0-100) by nearest rank.
double Percentile(std::vector<double> values, double p);

} // namespace prismet::bench
