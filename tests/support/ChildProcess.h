#pragma once

#include "ProcessUsage.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace prismet::xtest {

// A program started by a test or a benchmark, on QProcess. It runs in a process group of its
// own and is killed with SIGKILL when the thread that started it ends, so a crashed test leaves
// nothing behind; the destructor kills the whole group. Start long-lived children from a
// long-lived thread.
class ChildProcess {
public:
    // An account to run as, by its numbers.
    struct User {
        uid_t Uid = 0;
        gid_t Gid = 0;
    };
    // Whom Terminate() asks to end.
    enum class Shutdown {
        // The whole process group at once.
        Group,
        // The program alone first, for one that stops what it started in its own order (mutter
        // with its XWayland); the group goes once it has ended.
        LeaderFirst,
    };

    struct Options {
        // The child's whole environment.
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        // Files that stdout and stderr are appended to (the same one may serve both); empty:
        // piped back, for ReadLine() and Output().
        QString StdoutFile{};
        QString StderrFile{};
        // Where stdin comes from; empty: a pipe, for Write().
        QString StdinFile = QProcess::nullDevice();
        // The user it runs as, with that user's group alone; none: this process's own. Taking
        // another needs root.
        std::optional<User> As{};
        Shutdown Stop = Shutdown::Group;
    };

    // Starts argv[0] (looked up on the child's PATH) and returns once it has been executed.
    // Throws std::runtime_error when it cannot be.
    ChildProcess(const QStringList& argv, const Options& options);
    explicit ChildProcess(const QStringList& argv) : ChildProcess(argv, Options{}) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;

    // Runs a short tool to its end, killing it at `timeout`. Throws only when it cannot start.
    static ChildProcess Run(const QStringList& argv, const Options& options,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    static ChildProcess Run(const QStringList& argv, const QProcessEnvironment& env,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return Run(argv, {.Env = env}, timeout);
    }
    // Runs a tool as Run() does and gives its stdout; throws std::runtime_error with Report()
    // unless it exited 0 in time.
    static std::string RunForOutput(const QStringList& argv, const Options& options,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The pid it was started with, which is also its process group.
    pid_t Pid() const { return Pid_; }
    // The steady-clock time just before its program was executed.
    std::chrono::steady_clock::time_point ExecutedAt() const { return ExecutedAt_; }
    // CPU time, wake-ups and memory so far, while it runs.
    ProcessUsage Usage() const { return ProcessUsage::Of(Pid_); }

    bool Running();
    // Waits up to `timeout` for it to end; true once it has. Whatever it left in its group is
    // killed then, so a forked helper cannot linger.
    bool Wait(std::chrono::milliseconds timeout);
    // SIGTERM to the group (or its leader, as Options::Stop says), then SIGKILL to the group if
    // it has not ended within `grace`; waits for the end.
    void Terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // How it ended; meaningful once Running() is false.
    bool ExitedWith(int code) const;
    bool KilledBy(int signal) const;
    bool Signalled() const;
    // Exit code of a normal exit.
    int ExitCode() const;
    // "exit code 3", "killed by signal 9 (Killed)", "still running", "timed out".
    std::string Describe() const;

    // The next line (without '\n') of piped stdout within `timeout`; nothing at the end of its
    // output or on timeout.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // For the harness's helper programs, whose first line on stdout is "ready" or "ready WORDS"
    // once they have done what they were started for: waits for it, and returns WORDS (empty for
    // a bare "ready"). Throws std::runtime_error, saying how the helper ended and what it said
    // instead, when no such line comes within `timeout`.
    std::string WaitForReady(std::chrono::milliseconds timeout);
    // Writes `text` to its piped stdin and returns once it is written; throws when it cannot be.
    void Write(std::string_view text);
    // All piped output of a finished child.
    const std::string& Output() const { return Output_; }
    const std::string& Errors() const { return Errors_; }
    // A normal exit with code 0 (and, for Run, within its time).
    bool Ok() const { return !TimedOut_ && ExitedWith(0); }
    // Whether Run had to kill it at its deadline.
    bool TimedOut() const { return TimedOut_; }
    // The command line, how it ended and its stderr, for failure messages.
    std::string Report() const;

private:
    void KillGroup(int signal) const;
    void Collect();

    std::unique_ptr<QProcess> Process_;
    QStringList Argv_;
    pid_t Pid_ = 0;
    Shutdown Stop_ = Shutdown::Group;
    std::chrono::steady_clock::time_point ExecutedAt_;
    bool TimedOut_ = false;
    std::string Output_;
    std::string Errors_;
};

} // namespace prismet::xtest
