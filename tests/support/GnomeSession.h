#pragma once

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Point.h"
#include "Screenshot.h"

#include <QStringList>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace prismet::xtest {

// A headless GNOME Wayland session of its own: a private D-Bus session bus, PipeWire and
// WirePlumber, mutter with one 1280×720 virtual monitor and XWayland, and (unless asked not to)
// the desktop portal with its GNOME back end. Everything runs as an unprivileged user, as a
// desktop does: the caller's own, or "nobody" when the caller is root. Its X display, where X
// clients such as Prismet live, is XWayland's.
class GnomeSession : public DesktopSession {
public:
    // The session could not start for a reason outside the program under test (a part of the
    // desktop that is missing or failed to come up); what() says which, with its log.
    class Unavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Which desktop portal answers on the session bus.
    enum class Portal {
        // xdg-desktop-portal with xdg-desktop-portal-gnome, activatable again if killed.
        Gnome,
        // None, and none can be activated: the caller may start a stand-in of its own.
        None,
    };

    // Starts every part and returns once the portal (if any) offers its ScreenCast interface.
    // Throws Unavailable when a part cannot be started.
    explicit GnomeSession(Portal portal = Portal::Gnome);
    // Stops everything it started, with whatever those started in turn: each part asked alone
    // first, so mutter shuts XWayland down in order and leaves its X display free.
    ~GnomeSession();

    // Starts a helper client of the session that prints "ready" on stdout once it is, its
    // stdin a pipe for Write() and its stderr among Logs() as `name`; returns once it said so,
    // with the words after "ready" in `readyWords` when given. Throws std::runtime_error when it
    // ends or stays silent instead.
    ChildProcess StartHelper(const QStringList& argv, const std::string& name,
                             std::string* readyWords = nullptr) const;
    // A native Wayland window of one colour (0xRRGGBB) over the whole monitor, shown as long as
    // the process given runs.
    ChildProcess ShowNativeWindow(std::uint32_t rgb) const;

    // Moves the session's pointer to (x, y) of the monitor, or clicks its left button, the way
    // a remote desktop does: XTEST on XWayland cannot move it over native windows. Returns once
    // mutter has taken the event; the first call starts the remote desktop session.
    void MovePointer(Point to);
    void ClickPointer();
    // Presses and releases the key with X keysym `keysym` the same way, into whichever window,
    // native or not, has the keyboard focus.
    void PressKey(std::uint32_t keysym);
    // What the monitor shows now, native windows and all, as mutter's screen cast gives it
    // (without the pointer). Throws std::runtime_error when no picture comes.
    Screenshot GrabScreen();

    // Tells the permission store that `token` (a UUID) stands for a screen cast of the virtual
    // monitor that was already allowed, so a portal start with it asks no question.
    void AllowScreenCast(const std::string& token);

    // Kills the portal's GNOME back end, which ends every screen cast it runs. The bus starts
    // it again when the portal next needs it.
    void KillPortalBackEnd();
    // Kills xdg-desktop-portal itself; the bus starts it again when next called.
    void KillPortal();

    // The tails of the session's logs so far, for a failure message.
    std::string Logs() const;

private:
    std::filesystem::path LogOf(const std::string& name) const;
    // Starts a part of the desktop, logging into LogOf(name); throws Unavailable if it cannot.
    ChildProcess& StartPart(const std::string& name, const QStringList& argv);
    void StartBus(Portal portal);
    void StartMutter();
    void StartPortal();
    void Stop() noexcept;
    // Waits for `done`; throws Unavailable naming `what` when it does not come in time.
    template <typename Done> void WaitForPart(const std::string& what, Done done) const;
    // Calls `method` on the session bus with gdbus; `args` in GVariant text. Gives the reply.
    std::string Call(const QString& service, const QString& path, const QString& method,
                     const QStringList& args) const;
    void KillOwnerOf(const QString& busName);
    void SendToPointer(const std::string& command);

    // In start order; stopped in reverse.
    std::vector<ChildProcess> Parts_;
    std::optional<ChildProcess> Pointer_;
};

} // namespace prismet::xtest
