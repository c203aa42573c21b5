#pragma once

#include "ChildProcess.h"
#include "Point.h"
#include "Rect.h"
#include "WaylandSession.h"

#include <QRegularExpressionMatch>
#include <QStringList>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace prismet::xtest {

// What the headless wlroots desktops of the tests share (sway, labwc): a private session bus,
// the compositor on wlroots' headless back end with software rendering and XWayland, its
// outputs HEADLESS-1, HEADLESS-2, … where the session type puts them, and a pointing device of
// the session's own, moved through the virtual pointer protocol. Everything runs as an
// unprivileged user; the X display, where Prismet lives, is XWayland's.
class WlrootsSession : public WaylandSession {
public:
    // An output: its place on the desktop in logical pixels, and its scale.
    struct Output {
        Rect Logical;
        int Scale = 1;
    };

    virtual ~WlrootsSession();

    const std::vector<Output>& Outputs() const { return Outputs_; }
    // The box around all outputs, in logical pixels.
    Rect Desktop() const;
    // Where logical `point` lies in device pixels, on the output that holds it.
    Point DevicePixel(Point point) const;

    // Moves the pointer to logical (to.X / steps, to.Y / steps) of the desktop, so that steps of
    // 2 reach every device pixel at scale 2; returns once the compositor has taken the event.
    // The first call plugs the pointing device in: until then the seat has no pointer.
    void MovePointer(Point to, int steps = 1);
    // Clicks the left button where the pointer is.
    void ClickPointer();

    // The compositor's process, for what it costs.
    pid_t CompositorPid() const { return CompositorPid_; }

protected:
    explicit WlrootsSession(std::vector<Output> outputs);

    // Starts the compositor `argv`, logged as `name`, which must run ReadyCommand() once it is
    // up; returns once it has and its XWayland takes connections. Throws Unavailable if not.
    void StartCompositor(const std::string& name, const QStringList& argv);
    // What `program --version` prints, matched against `pattern`; none when the program is
    // missing or prints no match.
    static std::optional<QRegularExpressionMatch> InstalledVersion(const QString& program,
                                                                   const QString& pattern);
    // A shell command for the compositor to run at start.
    std::string ReadyCommand() const;
    void Stop() noexcept;

private:
    void SendToPointer(const std::string& command);

    std::vector<Output> Outputs_;
    pid_t CompositorPid_ = 0;
};

} // namespace prismet::xtest
