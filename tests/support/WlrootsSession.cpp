/*
 * Runs a wlroots compositor headless on a private bus and steers its pointer. The constructor
 * shapes the environment that clients inherit. StartCompositor() then starts the bus and the
 * compositor and waits for the file that ReadyCommand() has the compositor write, which carries
 * the display names back. Only then is the X display opened. Outputs_ fixes the number of outputs,
 * the desktop's box and the conversion to device pixels, so it has to describe the layout the
 * compositor really uses.
 */
#include "WlrootsSession.h"

#include "TextFile.h"
#include "XConnection.h"

#include <QRegularExpression>
#include <algorithm>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace prismet::xtest {

WlrootsSession::WlrootsSession(std::vector<Output> outputs) : Outputs_(std::move(outputs)) {
    QProcessEnvironment& env = ClientEnv();
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("LANG", "C.UTF-8");
    // Each program picks its own platform, as in a real session: Prismet XWayland, Qt's own
    // helpers Wayland.
    env.remove("QT_QPA_PLATFORM");
    env.remove("GDK_BACKEND");
}

WlrootsSession::~WlrootsSession() {
    Stop();
}

// The X display is XWayland's and goes away with the compositor, so the harness lets go of it
// before the parts are stopped.
void WlrootsSession::Stop() noexcept {
    CloseXDisplay();
    WaylandSession::Stop();
}

// Needs at least one output, since front() seeds the box. Outputs of 800x600 at (0, 0) and 400x300
// at (800, 0) give a box of 1200x600 at (0, 0).
Rect WlrootsSession::Desktop() const {
    Rect box = Outputs_.front().Logical;
    for (const Output& output : Outputs_) {
        // Both far edges are taken before X and Y change, because the new width and height are
        // measured from the moved origin.
        const int right = std::max(box.Right(), output.Logical.Right());
        const int bottom = std::max(box.Bottom(), output.Logical.Bottom());
        box.X = std::min(box.X, output.Logical.X);
        box.Y = std::min(box.Y, output.Logical.Y);
        box.Width = right - box.X;
        box.Height = bottom - box.Y;
    }
    return box;
}

// The first output holding the point decides the scale. The output's origin is not subtracted: on
// an output at X 800 with scale 2, (810, 20) becomes (1620, 40).
Point WlrootsSession::DevicePixel(Point point) const {
    for (const Output& output : Outputs_)
        if (output.Logical.Contains(point))
            return {point.X * output.Scale, point.Y * output.Scale};
    throw std::logic_error("the point is on no output");
}

std::optional<QRegularExpressionMatch> WlrootsSession::InstalledVersion(const QString& program,
                                                                        const QString& pattern) {
    std::string text;
    try {
        text = ChildProcess::RunForOutput({program, "--version"}, {});
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const QRegularExpressionMatch match =
        QRegularExpression(pattern).match(QString::fromStdString(text));
    if (!match.hasMatch())
        return std::nullopt;
    return match;
}

// The file appears under its final name by a rename within one folder, so a reader polling for it
// never sees half a line. With a grant in front, the file also waits until xhost has succeeded.
std::string WlrootsSession::ReadyCommand() const {
    const std::string file = (Dir() / "runtime" / "compositor-ready").string();
    // XWayland lets in its own user's clients alone; the harness's connection is let in too,
    // as soon as XWayland takes connections.
    const passwd* harness = ::getpwuid(::geteuid());
    // A user without a passwd entry has no name to grant, so the loop is left out and the file is
    // written at once.
    const std::string grant = harness != nullptr
                                  ? "until xhost +si:localuser:" + std::string(harness->pw_name) +
                                        " >/dev/null 2>&1; do sleep 0.1; done; "
                                  : "";
    return grant + "echo \"$WAYLAND_DISPLAY $DISPLAY\" > " + file + ".part && mv " + file +
           ".part " + file;
}

void WlrootsSession::StartCompositor(const std::string& name, const QStringList& argv) {
    QProcessEnvironment& env = ClientEnv();
    StartBus(false);
    ChildProcess::Options options = ClientOptions();
    // The compositor alone runs headless; its clients find it through WAYLAND_DISPLAY.
    const auto compositor = [&] {
        QProcessEnvironment own = env;
        own.insert("WLR_BACKENDS", "headless");
        own.insert("WLR_RENDERER", "pixman");
        own.insert("WLR_HEADLESS_OUTPUTS", QString::number(Outputs_.size()));
        return own;
    }();
    // StartPart() takes no environment, so the shared one is swapped for the duration of the call
    // and put back for the clients that follow.
    const QProcessEnvironment clients = env;
    env = compositor;
    ChildProcess& process = StartPart(name, argv);
    env = clients;
    CompositorPid_ = process.Pid();

    const std::filesystem::path ready = Dir() / "runtime" / "compositor-ready";
    std::string display;
    // Exceptions thrown in the condition end the wait at once, so a compositor that exited is
    // reported without sitting out the timeout.
    WaitForPart(name, [&] {
        if (!process.Running())
            throw Unavailable(name + " exited.\n" + Logs());
        const auto text = ReadTextFile(ready);
        if (!text)
            return false;
        // "wayland-1 :0" gives WAYLAND_DISPLAY "wayland-1" and the X display ":0". An empty
        // DISPLAY leaves nothing after the space, so the match fails and the session counts as
        // lacking XWayland.
        static const QRegularExpression line("^(\\S+) (:\\d+)");
        const auto match = line.match(QString::fromStdString(*text));
        if (!match.hasMatch())
            throw Unavailable(name + " started without XWayland: \"" + *text + "\"\n" + Logs());
        env.insert("WAYLAND_DISPLAY", match.captured(1));
        display = match.captured(2).toStdString();
        return true;
    });
    // Let in by user, without a cookie.
    const std::filesystem::path noAuthority = Dir() / "no-xauthority";
    WaitForPart("XWayland", [&] { return XConnection::CanConnect(display, noAuthority); });
    OpenXDisplay(display, noAuthority);
}

void WlrootsSession::SendToPointer(const std::string& command) {
    SendToInput({PRISMET_WAYLAND_POINTER_PATH}, command);
}

// With a desktop of 1200x600 and steps of 2, the extent sent is 2400x1200, so X 101 lands on
// logical 50.5, which is device pixel 101 at scale 2. The extent uses the right and bottom edges,
// so it counts from (0, 0).
void WlrootsSession::MovePointer(Point to, int steps) {
    // Positions are fractions of the desktop's extent; scaling both by `steps` reaches the
    // points in between.
    const Rect desktop = Desktop();
    SendToPointer("move " + std::to_string(to.X) + " " + std::to_string(to.Y) + " " +
                  std::to_string(desktop.Right() * steps) + " " +
                  std::to_string(desktop.Bottom() * steps));
}

void WlrootsSession::ClickPointer() {
    SendToPointer("click");
}

} // namespace prismet::xtest
