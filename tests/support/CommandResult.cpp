/*
 * Turns a finished command into one failure message; a timeout is reported in place of the exit
 * status, and one trailing newline of stderr is dropped.
 */
#include "CommandResult.h"

namespace prismet::xtest {

std::string CommandResult::Describe() const {
    std::string text = "`";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        text += (i == 0 ? "" : " ") + argv[i];
    }
    text += "` ";
    text += timedOut ? "timed out" : status.Describe();
    if (!stdErr.empty()) {
        text += "; stderr: " + stdErr;
        if (text.back() == '\n') {
            text.pop_back();
        }
    }
    return text;
}

} // namespace prismet::xtest
