/*
 * Starts a program in a process group of its own and follows it until it is reaped. The
 * constructor prepares everything before fork, ExecChild() arranges the child's descriptors and
 * signals, and a close-on-exec pipe tells the parent whether exec worked. Later calls meet in
 * Wait(): WaitForExit() notices the end without reaping, then Reap() kills the rest of the group
 * and stores status_. Signals go to the whole group, and only while status_ is empty, because the
 * unreaped leader is what keeps the group id from being reused.
 */
#include "Process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    // The regular-file test matters because directories usually pass X_OK as well.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Looks in the PATH of the child's environment, not the caller's. A name with a slash is taken as
// a path and not searched for.
std::string FindExecutable(const std::string& name, const Environment& env) {
    if (name.find('/') != std::string::npos) {
        if (!IsExecutableFile(name)) {
            throw std::runtime_error("cannot run " + name + ": not an executable file");
        }
        return name;
    }
    const std::string path = env.Get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // The <= lets an empty last entry count: for "/a:" the first round tries /a and sets start to
    // 3, the string's size, and the second finds an empty entry, which means the current
    // directory.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) {
            dir = ".";
        }
        if (std::string candidate = dir + "/" + name; IsExecutableFile(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    throw std::runtime_error("cannot run " + name +
                             ": not found on PATH (is the package that provides it installed?)");
}

// Gives -1 where the kernel has no pidfds; WaitForExit() then sleeps in short steps instead of
// polling.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Closes everything from `first` up in one system call where it can; the loop after it reaches
// only as far as `limit`.
void CloseFrom(int first, int limit) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
        return;
    }
#endif
    for (int fd = first; fd < limit; ++fd) {
        ::close(fd);
    }
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp,
                            const std::vector<int>& sources, int errorFd, pid_t parent,
                            bool dieWithParent, int fdLimit) {
    ::setpgid(0, 0);
    // The parent may have died between fork and prctl, in which case no signal would ever come; a
    // changed parent pid shows that.
    if (dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
    }

    // Signal dispositions and masks survive exec; the child should start clean.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &defaultAction, nullptr);
    }

    // Lay the descriptors out as 0..n-1 plus the error pipe right after them. Move every
    // source above that range first so no dup2 overwrites a source still needed.
    const int count = static_cast<int>(sources.size());
    // With two passed descriptors count is 5: they become 3 and 4, the error pipe becomes 5, and
    // the temporary copies start at 6, where CloseFrom() later drops them. dup2 leaves its targets
    // open across exec, so the error pipe has to be marked close-on-exec again.
    const int errorTarget = count;
    std::array<int, 64> moved{};
    for (int i = 0; i < count; ++i) {
        moved[static_cast<std::size_t>(i)] =
            ::fcntl(sources[static_cast<std::size_t>(i)], F_DUPFD, count + 1);
    }
    const int movedError = ::fcntl(errorFd, F_DUPFD, count + 1);
    for (int i = 0; i < count; ++i) {
        ::dup2(moved[static_cast<std::size_t>(i)], i);
    }
    ::dup2(movedError, errorTarget);
    ::fcntl(errorTarget, F_SETFD, FD_CLOEXEC);
    CloseFrom(errorTarget + 1, fdLimit);

    ::execve(path, argv, envp);
    // Reached only when execve failed. The parent reads this errno from the pipe and throws it as
    // the constructor's error.
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(errorTarget, &error, sizeof error);
    ::_exit(127);
}

} // namespace

Process::Process(std::vector<std::string> argv, Environment env)
    : Process(std::move(argv), Options{.env = std::move(env)}) {
}

Process::Process(std::vector<std::string> argv, Options options) : argv_(std::move(argv)) {
    if (argv_.empty()) {
        throw std::invalid_argument("Process needs a program to run");
    }
    // Together with the three standard streams this makes at most 35 sources, within the 64 slots
    // of ExecChild()'s array.
    if (options.passFds.size() > 32) {
        throw std::invalid_argument("Process: too many descriptors to pass");
    }
    // Resolved before fork, so a missing program throws here and leaves no child behind.
    const std::string path = FindExecutable(argv_.front(), options.env);

    // Everything the child needs is prepared here: after fork it may not allocate.
    std::vector<std::string> envStrings = options.env.Build();
    // These pointers, and those in args, point into envStrings and argv_, so neither may change
    // until the child is forked.
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    args.reserve(argv_.size() + 1);
    for (auto& arg : argv_) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) {
        ThrowErrno("cannot open /dev/null");
    }
    UniqueFd log;
    if (!options.logFile.empty()) {
        log.Reset(::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!log) {
            ThrowErrno("cannot open log file " + options.logFile.string());
        }
    }
    // Both ends are close-on-exec, so that other programs started meanwhile do not inherit them
    // and hold the pipe open.
    auto makePipe = [](UniqueFd& readEnd, UniqueFd& writeEnd) {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            ThrowErrno("pipe2");
        }
        readEnd.Reset(ends[0]);
        writeEnd.Reset(ends[1]);
    };
    UniqueFd stdoutWrite;
    UniqueFd stderrWrite;
    if (options.pipeStdout) {
        makePipe(stdout_, stdoutWrite);
    }
    if (options.pipeStderr) {
        makePipe(stderr_, stderrWrite);
    }
    UniqueFd errorRead;
    UniqueFd errorWrite;
    makePipe(errorRead, errorWrite);

    const int outputFd = log ? log.Get() : -1;
    // The position is the descriptor number in the child: 0 is /dev/null, 1 and 2 go to their
    // pipe, else to the log file, else to the caller's own streams. Passed descriptors follow from
    // 3 in the order given.
    std::vector<int> sources{
        devNull.Get(),
        stdoutWrite ? stdoutWrite.Get() : (outputFd >= 0 ? outputFd : STDOUT_FILENO),
        stderrWrite ? stderrWrite.Get() : (outputFd >= 0 ? outputFd : STDERR_FILENO),
    };
    sources.insert(sources.end(), options.passFds.begin(), options.passFds.end());

    const long openMax = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit, which the clamp turns into 256.
    const int fdLimit = static_cast<int>(std::clamp(openMax, 256L, 65536L));
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ThrowErrno("fork");
    }
    if (pid == 0) {
        ExecChild(path.c_str(), args.data(), envp.data(), sources, errorWrite.Get(), parent,
                  options.dieWithParent, fdLimit);
    }
    pid_ = pid;
    // Also set from this side, so the group exists before anyone signals it.
    ::setpgid(pid_, pid_);
    // The parent's copies of the write ends must go before the read below: with errorWrite open
    // here the read would never see the end of the pipe, nor would ReadStdoutLine() later with
    // stdoutWrite.
    errorWrite.Reset();
    stdoutWrite.Reset();
    stderrWrite.Reset();

    int childErrno = 0;
    ssize_t got = 0;
    // Waits for the exec: success closes the pipe and gives 0 bytes, failure gives the child's
    // errno.
    do {
        got = ::read(errorRead.Get(), &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    // The failed child is reaped here, since no destructor runs for an object whose constructor
    // throws.
    if (got > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw std::runtime_error("cannot run " + path + ": " + std::strerror(childErrno));
    }
    // The child is not reaped yet, so its pid cannot have passed to another process.
    pidfd_.Reset(OpenPidFd(pid_));
}

Process::~Process() {
    Discard();
}

// The source is left with pid_ -1, so its destructor signals and reaps nothing.
Process::Process(Process&& other) noexcept
    : argv_(std::move(other.argv_)), pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), stdoutBuffer_(std::move(other.stdoutBuffer_)),
      stdoutEof_(other.stdoutEof_), status_(other.status_) {
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped first; otherwise nothing would own it any
        // more.
        Discard();
        argv_ = std::move(other.argv_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        stdoutBuffer_ = std::move(other.stdoutBuffer_);
        stdoutEof_ = other.stdoutEof_;
        status_ = other.status_;
    }
    return *this;
}

// Kills and reaps a process that has no status yet. One already reaped is left alone, as its pid
// may belong to something else by now.
void Process::Discard() noexcept {
    if (pid_ > 0 && !status_) {
        // The unreaped leader pins the group id, so this cannot hit an unrelated group.
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

std::string Process::CommandLine() const {
    std::string line;
    for (const auto& arg : argv_) {
        if (!line.empty()) {
            line += ' ';
        }
        line += arg;
    }
    return line;
}

// More than a query: once the leader has ended, this reaps it and kills what remains of its group.
bool Process::Running() {
    return !Wait(std::chrono::milliseconds(0)).has_value();
}

// Needs a child that is not reaped yet. It checks before looking at the deadline, so a timeout of
// 0 still notices a process that has ended.
bool Process::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the zombie in place so the group id stays ours until Reap().
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            // With WNOHANG waitid also succeeds when nothing has ended, leaving si_pid at 0.
            if (info.si_pid == pid_) {
                return true;
            }
        } else if (errno != EINTR) {
            ThrowErrno("waitid for " + CommandLine());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (pidfd_) {
            pollfd entry{pidfd_.Get(), POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

// Call only after WaitForExit() gave true. The kill has to come before waitpid: it takes the
// children the leader left behind, while the zombie still holds the group id.
void Process::Reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            ThrowErrno("waitpid for " + CommandLine());
        }
    }
    status_ = ExitStatus::FromWaitStatus(status);
    pidfd_.Reset();
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
    // A stored status is given again at each call, without touching the pid.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    if (!WaitForExit(timeout)) {
        return std::nullopt;
    }
    Reap();
    return status_;
}

// Asks the whole group to end and waits up to `grace` for the leader; group members still there
// when it ends are killed by Reap().
ExitStatus Process::Terminate(std::chrono::milliseconds grace) {
    if (!status_ && pid_ > 0) {
        ::kill(-pid_, SIGTERM);
    }
    if (auto status = Wait(grace)) {
        return *status;
    }
    return Kill();
}

ExitStatus Process::Kill() {
    if (!status_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
    }
    if (auto status = Wait(std::chrono::seconds(5))) {
        return *status;
    }
    throw std::runtime_error(CommandLine() + " did not die within 5 s of SIGKILL");
}

// Gives the next line without its newline; none means either timeout or end of output. After a
// timeout, an unfinished line stays buffered for the next call. Output "a\nb" and then the end
// gives "a", "b", then none. A timeout of 0 looks only at what is already buffered.
std::optional<std::string> Process::ReadStdoutLine(std::chrono::milliseconds timeout) {
    if (!stdout_ && stdoutBuffer_.empty()) {
        throw std::logic_error("ReadStdoutLine needs Options::pipeStdout for " + CommandLine());
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto newline = stdoutBuffer_.find('\n'); newline != std::string::npos) {
            std::string line = stdoutBuffer_.substr(0, newline);
            stdoutBuffer_.erase(0, newline + 1);
            return line;
        }
        if (stdoutEof_) {
            if (stdoutBuffer_.empty()) {
                return std::nullopt;
            }
            return std::exchange(stdoutBuffer_, {});
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd entry{stdout_.Get(), POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            ThrowErrno("poll on stdout of " + CommandLine());
        }
        // A timeout or an interrupting signal goes back to the deadline check, which decides
        // whether to go on.
        if (ready <= 0) {
            continue;
        }
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(stdout_.Get(), chunk.data(), chunk.size());
        if (got > 0) {
            stdoutBuffer_.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            stdoutEof_ = true;
        }
    }
}

} // namespace prismet::xtest
