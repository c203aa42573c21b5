#pragma once

#include "ChildProcess.h"

#include <QProcessEnvironment>
#include <chrono>
#include <optional>
#include <string>

namespace prismet::xtest {

class XSession;

// A second display name for a session's X server, served by the prismet_xrefuse helper, through
// which one kind of request reaches the server broken so that the server itself answers it with
// an error; all else passes unchanged. For seeing how a client copes with a server that has an
// extension and still refuses a request of it. Stops the helper in the destructor.
class RefusingDisplay {
public:
    // The request that the server refuses.
    enum class Request {
        // DAMAGE's DamageCreate, sent with no drawable: BadDrawable.
        DamageCreate,
        // XInput's XISelectEvents for raw motion, sent with no window: BadWindow.
        RawMotionSelection,
    };

    // Throws std::runtime_error when the helper does not come up.
    RefusingDisplay(const XSession& session, Request request);

    // ":N", the display name to give clients.
    const std::string& Display() const { return Display_; }
    // The session's client environment with DISPLAY set to Display(), and without MIT-SHM's
    // descriptor passing, which the helper does not carry.
    QProcessEnvironment Env() const;

    // The X error code with which the server answered a broken request, once one has been
    // answered within `timeout`; nothing if none was.
    std::optional<int> WaitForRefusal(std::chrono::milliseconds timeout);

private:
    QProcessEnvironment Env_;
    ChildProcess Helper_;
    std::string Display_;
};

} // namespace prismet::xtest
