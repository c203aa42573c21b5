/*
 * Turns a wait status into a plain value and words it for messages, choosing by whether a signal
 * ended the child.
 */
#include "ExitStatus.h"

#include <cstring>
#include <sys/wait.h>

namespace prismet::xtest {

std::string ExitStatus::Describe() const {
    if (signalled) {
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    return "exit code " + std::to_string(code);
}

ExitStatus ExitStatus::FromWaitStatus(int status) {
    ExitStatus result;
    // WTERMSIG has a meaning only once this holds; the field not set keeps its 0.
    if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.signal = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
    return result;
}

} // namespace prismet::xtest
