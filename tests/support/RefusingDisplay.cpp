/*
 * Launches the helper in the session, builds the client environment from the display number it
 * reports, and later reads its output for the server's refusal. Construction blocks until the
 * helper is ready, since the number is not known earlier.
 */
#include "RefusingDisplay.h"

#include "XSession.h"

#include <stdexcept>

namespace prismet::xtest {

RefusingDisplay::RefusingDisplay(const XSession& session, Request request)
    : Env_(session.Env()),
      Helper_(session.Launch(
          {PRISMET_XREFUSE_PATH, request == Request::DamageCreate ? "damage" : "rawmotion"})) {
    Display_ = ":" + Helper_.WaitForReady(std::chrono::seconds(10));
    Env_.insert("DISPLAY", QString::fromStdString(Display_));
    Env_.insert("QT_XCB_NO_MITSHM", "1");
}

QProcessEnvironment RefusingDisplay::Env() const {
    return Env_;
}

std::optional<int> RefusingDisplay::WaitForRefusal(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // "broke SEQUENCE" lines, then "refused SEQUENCE ERROR" once the server has answered.
    for (;;) {
        // Recomputed for each line, so skipped lines do not extend the overall timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        const std::optional<std::string> line = Helper_.ReadLine(left);
        if (!line)
            return std::nullopt;
        // The error code follows the last space: "refused 12 9" returns 9.
        if (line->rfind("refused ", 0) == 0)
            return std::stoi(line->substr(line->rfind(' ') + 1));
    }
}

} // namespace prismet::xtest
