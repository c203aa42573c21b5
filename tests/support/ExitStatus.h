#pragma once

#include <string>

namespace prismet::xtest {

// How a child ended: either it exited with a code, or a signal killed it.
struct ExitStatus {
    // True when a signal ended the child; then `signal` is set and `code` is meaningless.
    bool signalled = false;
    // The exit code given to exit() or returned from main().
    int code = 0;
    // The signal number that killed the child.
    int signal = 0;

    // True only for a normal exit with exactly `expected`.
    [[nodiscard]] bool ExitedWith(int expected) const { return !signalled && code == expected; }
    // True only for death by `expected`.
    [[nodiscard]] bool KilledBy(int expected) const { return signalled && signal == expected; }

    // "exit code 3" or "killed by signal 9 (Killed)", for failure messages.
    [[nodiscard]] std::string Describe() const;

    // Decodes a waitpid() status word.
    [[nodiscard]] static ExitStatus FromWaitStatus(int status);

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

} // namespace prismet::xtest
