#pragma once

#include "Environment.h"
#include "ExitStatus.h"
#include "UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace prismet::xtest {

// A child process in a process group of its own, so that it and anything it forks can be
// signalled together. The destructor kills the whole group: a child never outlives its owner.
class Process {
public:
    struct Options {
        // Applied on top of this process's environment.
        Environment env{};
        // When non-empty, the child's stdout and stderr (those not piped) are appended to this
        // file; otherwise they are inherited from this process. stdin is always /dev/null.
        std::filesystem::path logFile{};
        // Gives this process a pipe from the child's stdout (see ReadStdoutLine / StdoutFd).
        bool pipeStdout = false;
        // Gives this process a pipe from the child's stderr (see StderrFd).
        bool pipeStderr = false;
        // Descriptors handed to the child as 3, 4, ... in this order (e.g. Xvfb's -displayfd).
        // Every other descriptor of this process stays closed in the child.
        std::vector<int> passFds{};
        // SIGKILLs the child when the thread that started it ends, so even a crashing test
        // leaves no process behind. Start long-lived children from a long-lived thread.
        bool dieWithParent = true;
    };

    // Starts argv[0], looked up on PATH (the child's PATH if `options.env` sets one) unless it
    // contains a slash. Throws std::runtime_error if it cannot be found or executed.
    Process(std::vector<std::string> argv, Options options);
    // Same with default options, and optionally environment changes.
    explicit Process(std::vector<std::string> argv, Environment env = {});

    // Kills the process group with SIGKILL and reaps the child, unless it was reaped already.
    ~Process();

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The child's pid, which is also its process group id.
    [[nodiscard]] pid_t Pid() const { return pid_; }
    // The command line it was started with.
    [[nodiscard]] const std::vector<std::string>& Argv() const { return argv_; }
    // "argv0 arg1 ..." for messages.
    [[nodiscard]] std::string CommandLine() const;

    // True while the child has not exited. Reaps it (see Wait) once it has.
    [[nodiscard]] bool Running();

    // Waits up to `timeout` for the child to end and returns how it ended, or nullopt if it is
    // still running. When it has ended, whatever is left in its process group is killed so a
    // forked helper cannot linger. Once reaped, the same status is returned again at once.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

    // SIGTERM to the group, then SIGKILL if the child has not ended within `grace`.
    // Returns how it ended. Throws if even SIGKILL does not end it within a few seconds.
    ExitStatus Terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // SIGKILL to the group and reap the child at once.
    ExitStatus Kill();

    // The next line (without '\n') the child wrote to its piped stdout, waiting up to
    // `timeout` for it. nullopt on timeout, or at end of output with nothing buffered.
    // Requires Options::pipeStdout.
    std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);

    // The read ends of the piped streams, or -1 when not piped. Owned by this object.
    [[nodiscard]] int StdoutFd() const { return stdout_.Get(); }
    [[nodiscard]] int StderrFd() const { return stderr_.Get(); }

    // A descriptor that polls readable once the child has exited, or -1 where the kernel
    // cannot provide one (callers then poll Wait() instead).
    [[nodiscard]] int ExitFd() const { return pidfd_.Get(); }

private:
    // Waits for the child to exit (without reaping), up to `timeout`; true once it has.
    bool WaitForExit(std::chrono::milliseconds timeout);
    // Kills the group's leftovers and collects the exit status of an exited child.
    void Reap();
    // Kills and reaps without throwing; used by the destructor and move assignment.
    void Discard() noexcept;

    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::string stdoutBuffer_;
    bool stdoutEof_ = false;
    std::optional<ExitStatus> status_;
};

} // namespace prismet::xtest
