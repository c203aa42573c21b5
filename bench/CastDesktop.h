#pragma once

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Point.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace prismet::bench {

// A Wayland desktop whose screen Prismet reads from a screen cast, as the cast cost benchmark
// drives it: the desktop's own processes to measure, a native window over the whole monitor that
// draws what it is told, and the pointer. One implementation per desktop.
class CastDesktop {
public:
    // A part of the desktop whose CPU is counted: its name in the table and its processes.
    struct Part {
        std::string Name;
        std::vector<pid_t> Pids;
    };

    CastDesktop() = default;
    CastDesktop(const CastDesktop&) = delete;
    CastDesktop& operator=(const CastDesktop&) = delete;
    virtual ~CastDesktop() = default;

    // How the table names this path, e.g. "GNOME, desktop portal".
    virtual std::string Name() const = 0;
    // The session Prismet's window runs in.
    virtual xtest::DesktopSession& Session() = 0;
    // The compositor (first, with its XWayland) and the parts that carry the cast, each with the
    // processes it has now.
    virtual std::vector<Part> Parts() const = 0;
    // Moves the pointer to `to` on the monitor; returns once the compositor has taken it.
    virtual void MovePointer(xtest::Point to) = 0;
    // The native window (prismet_wayland_pattern), which takes its commands on stdin.
    virtual xtest::ChildProcess& Canvas() = 0;
    // Whatever lets the next Prismet read the screen without asking the user.
    virtual void AllowCapture() = 0;
};

} // namespace prismet::bench
