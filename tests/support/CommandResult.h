#pragma once

#include "ExitStatus.h"

#include <string>
#include <vector>

namespace prismet::xtest {

// What a short command did: its exit, and everything it wrote.
struct CommandResult {
    std::vector<std::string> argv;
    ExitStatus status;
    // The exit code, or -1 when a signal ended it or it timed out.
    int exitCode = -1;
    // True when it was still running at the deadline and had to be killed.
    bool timedOut = false;
    std::string stdOut;
    std::string stdErr;

    // True for a normal exit with code 0 within the time limit.
    [[nodiscard]] bool Ok() const { return !timedOut && status.ExitedWith(0); }

    // The command, how it ended and its stderr, for failure messages.
    [[nodiscard]] std::string Describe() const;
};

} // namespace prismet::xtest
