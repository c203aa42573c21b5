/*
 * Runs a command to its end or to a deadline while collecting its stdout and stderr. One poll loop
 * serves both pipes and the child's exit, so a child that fills one pipe is not left blocked while
 * the other is read. The loop ends once both streams have ended and the child is reaped, or when
 * the time is up and the group is killed. RunChecked turns an unsuccessful result into an
 * exception.
 */
#include "RunCommand.h"

#include "Process.h"

#include <array>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using Clock = std::chrono::steady_clock;

// Appends what is available; false once the stream has ended.
bool Drain(int fd, std::string& into) {
    std::array<char, 8192> chunk{};
    // One read per call, as poll vouches only for the first not to block. An interrupted read
    // keeps the stream open; end of file and other errors close it.
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
        into.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && errno == EINTR;
}

} // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env,
                         std::chrono::milliseconds timeout) {
    Process process(argv, Process::Options{.env = env, .pipeStdout = true, .pipeStderr = true});
    CommandResult result;
    result.argv = argv;

    const auto deadline = Clock::now() + timeout;
    bool outOpen = true;
    bool errOpen = true;
    bool exited = false;
    while (outOpen || errOpen || !exited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Output gathered so far stays in the result, and exitCode is left unset.
            result.timedOut = true;
            process.Kill();
            break;
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        // Positions in fds shift as streams close, so each entry carries a tag: 0 for stdout, 1
        // for stderr, 2 for the exit. With stdout closed, stderr sits at index 0.
        std::array<int, 3> which{};
        auto add = [&](int fd, int tag) {
            fds[count] = pollfd{fd, POLLIN, 0};
            which[count++] = tag;
        };
        if (outOpen) {
            add(process.StdoutFd(), 0);
        }
        if (errOpen) {
            add(process.StderrFd(), 1);
        }
        // Without a pidfd the exit is noticed by polling, so keep the poll interval short.
        long long waitMs = std::min<long long>(left.count(), INT_MAX);
        // After the exit the pidfd would stay readable and make every poll return at once, so it
        // is no longer added.
        if (!exited) {
            if (process.ExitFd() >= 0) {
                add(process.ExitFd(), 2);
            } else {
                waitMs = std::min<long long>(waitMs, 5);
            }
        }
        const int ready = ::poll(fds.data(), count, static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed while running " + process.CommandLine());
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A closed write end can show as POLLHUP without POLLIN; the read then returns 0 and
            // ends the stream.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            if (which[i] == 0) {
                outOpen = Drain(fds[i].fd, result.stdOut);
            } else if (which[i] == 1) {
                errOpen = Drain(fds[i].fd, result.stdErr);
            }
        }
        // Reaping also kills a forked helper that would otherwise hold the pipes open.
        if (!exited && process.Wait(std::chrono::milliseconds(0))) {
            exited = true;
        }
    }
    // Both ways out of the loop have already reaped the child, so this returns the stored status
    // without waiting.
    result.status = *process.Wait(std::chrono::seconds(5));
    if (!result.timedOut && !result.status.signalled) {
        result.exitCode = result.status.code;
    }
    return result;
}

CommandResult RunChecked(const std::vector<std::string>& argv, const Environment& env,
                         std::chrono::milliseconds timeout) {
    CommandResult result = RunCommand(argv, env, timeout);
    if (!result.Ok()) {
        throw std::runtime_error(result.Describe());
    }
    return result;
}

} // namespace prismet::xtest
