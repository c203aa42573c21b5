#pragma once

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Rect.h"

#include <QStringList>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace prismet::xtest {

// What every headless Wayland desktop of the tests shares, whatever its compositor: its parts
// (a private D-Bus session bus, PipeWire and WirePlumber, the compositor, the portal) run as an
// unprivileged user, as a desktop does (the caller's own, or "nobody" when the caller is root),
// each logging into a file of its own, and stopped in reverse order. The compositors and their
// portals come from the session types built on it (GnomeSession, KdeSession).
class WaylandSession : public DesktopSession {
public:
    // The session could not start for a reason outside the program under test (a part of the
    // desktop that is missing or failed to come up); what() says which, with its log.
    class Unavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Starts a helper client of the session that prints "ready" on stdout once it is, its
    // stdin a pipe for Write() and its stderr among Logs() as `name`; returns once it said so,
    // with the words after "ready" in `readyWords` when given. Throws std::runtime_error when it
    // ends or stays silent instead.
    ChildProcess StartHelper(const QStringList& argv, const std::string& name,
                             std::string* readyWords = nullptr) const;
    // A native Wayland window of one colour (0xRRGGBB) over the whole monitor, shown as long as
    // the process given runs.
    ChildProcess ShowNativeWindow(std::uint32_t rgb) const;
    // Paints `area` (in the window's own pixels) of a window ShowNativeWindow() gave in `rgb`
    // from now on; true once it has painted it.
    static bool PaintNativeWindow(ChildProcess& window, std::uint32_t rgb, const Rect& area);
    // A native Wayland window like that, each of whose device pixels (x, y) has the colour
    // CoordinateColor(x, y); titled `title`, for a compositor's rules to place it.
    ChildProcess ShowNativeCoordinates(const std::string& title = "prismet-wayland-pattern") const;
    // The colour 0xRRGGBB of device pixel (x, y) of such a window.
    static std::uint32_t CoordinateColor(int x, int y);

    // Kills xdg-desktop-portal itself; the bus starts it again when next called.
    void KillPortal();
    // The source types the portal's ScreenCast offers now (its AvailableSourceTypes), 0 while
    // it offers none or no portal answers. The call starts a portal where none runs.
    std::uint32_t PortalSourceTypes() const;

    // The tails of the session's logs so far, for a failure message.
    std::string Logs() const;

protected:
    // A software-rendered compositor on a shared machine can take a while to come up.
    static constexpr std::chrono::milliseconds StartTimeout{60000};

    WaylandSession();
    // Stops what is still running.
    ~WaylandSession();

    std::filesystem::path LogOf(const std::string& name) const;
    // Starts a part of the desktop, logging into LogOf(name); throws Unavailable if it cannot.
    ChildProcess& StartPart(const std::string& name, const QStringList& argv);
    // The session bus; with `activatable`, the installed services (the portals among them)
    // start on demand, else nothing answers that the session did not start.
    void StartBus(bool activatable);
    // PipeWire and WirePlumber, once the bus runs.
    void StartPipeWire();
    // Makes the system's X socket folder where it is missing (a fresh tmpfs on /tmp), as the
    // boot would have made it: the compositor makes XWayland's socket there as the session's
    // user, and mutter 48 and KWin 6 start no XWayland without it.
    static void MakeXSocketFolder();
    // The portal back end `backEnd` (started as part `name`), and once it owns `busName`,
    // xdg-desktop-portal; returns when the portal's ScreenCast interface answers.
    void StartPortal(const std::string& name, const QString& backEnd, const QString& busName);
    // Stops every part, each asked alone first, in reverse start order.
    void Stop() noexcept;
    // Waits for `done`; throws Unavailable naming `what` when it does not come in time.
    template <typename Done> void WaitForPart(const std::string& what, Done done) const {
        if (!QTest::qWaitFor(done, static_cast<int>(StartTimeout.count())))
            throw Unavailable(what + " did not come up.\n" + Logs());
    }
    // Calls `method` on the session bus with gdbus; `args` in GVariant text. Gives the reply.
    std::string Call(const QString& service, const QString& path, const QString& method,
                     const QStringList& args) const;
    void KillOwnerOf(const QString& busName);
    // Sends `command` to the session's input helper (which prints "ready", then "ok" after each
    // command), started from `argv` at the first command; throws std::runtime_error when it
    // does not answer "ok". Stop() ends it before the compositor it talks to.
    void SendToInput(const QStringList& argv, const std::string& command);

private:
    // Asks whatever the bus started on demand to stop, and leaves the parts alone.
    void StopBusActivated() noexcept;

    // In start order; stopped in reverse.
    std::vector<ChildProcess> Parts_;
    std::optional<ChildProcess> Input_;
};

} // namespace prismet::xtest
