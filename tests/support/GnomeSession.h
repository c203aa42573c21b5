#pragma once

#include "ChildProcess.h"
#include "Point.h"
#include "Screenshot.h"
#include "WaylandSession.h"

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
// the desktop portal with its GNOME back end, all as WaylandSession runs them. Its X display,
// where X clients such as Prismet live, is XWayland's.
class GnomeSession : public WaylandSession {
public:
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

private:
    void StartMutter();
    void Stop() noexcept;
    void SendToPointer(const std::string& command);
};

} // namespace prismet::xtest
