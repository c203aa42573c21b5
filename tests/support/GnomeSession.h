#pragma once

#include "ChildProcess.h"
#include "Point.h"
#include "Screenshot.h"
#include "WaylandSession.h"

#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace prismet::xtest {

// A headless GNOME Wayland session of its own: a private D-Bus session bus, PipeWire and
// WirePlumber, mutter with its virtual monitors (one 1280×720 at scale 1 unless asked for others)
// and XWayland, and (unless asked not to) the desktop portal with its GNOME back end, all as
// WaylandSession runs them. Its X display, where X clients such as Prismet live, is XWayland's.
class GnomeSession : public WaylandSession {
public:
    // Where a monitor sits beside the one before it in the list, top or left edges aligned.
    enum class Beside { Right, Left, Above, Below };
    // One virtual monitor: its mode in device pixels, its scale (mutter must offer it for that
    // mode) and its place beside the monitor before it (none for the first, the primary).
    struct VirtualMonitor {
        int Width = 1280;
        int Height = 720;
        double Scale = 1;
        Beside Place = Beside::Right;
    };

    // Which desktop portal answers on the session bus.
    enum class Portal {
        // xdg-desktop-portal with xdg-desktop-portal-gnome, activatable again if killed.
        Gnome,
        // None, and none can be activated: the caller may start a stand-in of its own.
        None,
    };

    // Starts every part with `monitors` laid out as asked (a fractional scale turns on mutter's
    // scaled monitor framebuffers, which also makes whole scales logical) and returns once the
    // portal (if any) offers its ScreenCast interface. Throws Unavailable when a part cannot be
    // started or mutter refuses the layout.
    GnomeSession(Portal portal, std::vector<VirtualMonitor> monitors);
    // The same with one 1280×720 monitor at scale 1.
    explicit GnomeSession(Portal portal = Portal::Gnome);
    // Stops everything it started, with whatever those started in turn: each part asked alone
    // first, so mutter shuts XWayland down in order and leaves its X display free.
    ~GnomeSession();

    // Moves the session's pointer to device pixel (x, y) of the primary monitor, or of monitor
    // `monitor` (an index into the monitors asked for), or clicks its left button, the way a
    // remote desktop does: XTEST on XWayland cannot move it over native windows. Returns once
    // mutter has taken the event; the first call starts the remote desktop session.
    void MovePointer(Point to) { MovePointer(0, to); }
    void MovePointer(std::size_t monitor, Point to);
    void ClickPointer();
    // Presses and releases the key with X keysym `keysym` the same way, into whichever window,
    // native or not, has the keyboard focus.
    void PressKey(std::uint32_t keysym);
    // What the primary monitor, or monitor `monitor`, shows now in its device pixels, native
    // windows and all, as mutter's screen cast gives it (without the pointer). Throws
    // std::runtime_error when no picture comes.
    Screenshot GrabScreen(std::size_t monitor = 0);

    // Tells the permission store that `token` (a UUID) stands for a screen cast of every
    // virtual monitor that was already allowed, so a portal start with it asks no question.
    void AllowScreenCast(const std::string& token);

    // Kills the portal's GNOME back end, which ends every screen cast it runs. The bus starts
    // it again when the portal next needs it.
    void KillPortalBackEnd();

private:
    // What mutter calls a monitor of the session.
    struct Connector {
        std::string Name;
        // "vendor:product:serial", as the portal's restore data names a monitor.
        std::string Match;
        // The id of its current mode.
        std::string Mode;
    };

    void StartMutter();
    // Gives the monitors their scales and places, as a temporary configuration.
    void ApplyLayout();
    void Stop() noexcept;
    void SendToPointer(const std::string& command);

    std::vector<VirtualMonitor> Monitors_;
    // In the order of Monitors_.
    std::vector<Connector> Connectors_;
};

} // namespace prismet::xtest
