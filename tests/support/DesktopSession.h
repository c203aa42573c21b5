#pragma once

#include "ChildProcess.h"
#include "XConnection.h"
#include "XTools.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace prismet::xtest {

// What every private desktop session of the tests and benchmarks shares, whatever its display
// server: a scratch folder that lives as long as the session, a client environment kept off the
// developer's real desktop, home and session bus, the user its clients run as, and the X display
// their windows are on (Xvfb's, or XWayland's in a Wayland session) with a connection and the
// tools to drive it; for the desktops whose parts it starts, those parts with their logs, and
// helper clients. The display servers themselves come from the session types built on it
// (XSession, GnomeSession, SwaySession).
class DesktopSession {
public:
    // The session could not start for a reason outside the program under test (a part of the
    // desktop that is missing or failed to come up); what() says which, with its log.
    class Unavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The environment for clients of this session: HOME and the XDG config, cache, data, state
    // and runtime folders inside the session, a session bus address that fails at once unless
    // the session runs a bus, and none of the variables with which a desktop restyles or
    // rescales Qt.
    const QProcessEnvironment& Env() const { return Env_; }
    // Scratch space that lives as long as the session.
    const std::filesystem::path& Dir() const { return Dir_; }
    // The session's XDG_CONFIG_HOME, for seeding or checking a client's settings.
    std::filesystem::path ConfigHome() const { return Dir_ / "config"; }
    // The session's XDG_STATE_HOME, for the files a client keeps between runs.
    std::filesystem::path StateHome() const { return Dir_ / "state"; }

    // How clients of this session start: with Env(), as the session's user. For a client that
    // needs other plumbing than Launch() gives.
    ChildProcess::Options ClientOptions() const;
    // Starts a client of this session; its stdout and stderr go to `logFile` when one is given,
    // else they are piped back.
    ChildProcess Launch(const QStringList& argv, const QString& logFile = {}) const;
    // Writes `text` and a newline to `file`, its folders made as needed, as the session's user,
    // so that the session's programs own what they find there.
    void WriteAsUser(const std::filesystem::path& file, const std::string& text) const;

    // ":N", the X display the clients' windows are on.
    const std::string& Display() const { return Display_; }
    // Input and queries on that display through the usual tools, run as the session's user.
    XTools& Tools();
    // A connection to that display kept open for the whole session.
    const XConnection& Connection() const;
    // Saves the whole screen as the X server shows it as a PNG, and returns where.
    std::filesystem::path SaveScreen(const std::string& name) const;

    // Starts a helper client of the session that prints "ready" on stdout once it is, its
    // stdin a pipe for Write() and its stderr among Logs() as `name`; returns once it said so.
    // Throws std::runtime_error when it ends or stays silent instead.
    ChildProcess StartHelper(const QStringList& argv, const std::string& name) const;
    // A native Wayland window of one colour (0xRRGGBB) over the whole first output of a Wayland
    // session, shown as long as the process given runs.
    ChildProcess ShowNativeWindow(std::uint32_t rgb) const;
    // A native Wayland window like that, each of whose device pixels (x, y) has the colour
    // CoordinateColor(x, y); titled `title`, for a compositor's rules to place it.
    ChildProcess ShowNativeCoordinates(const std::string& title = "prismet-wayland-pattern") const;
    // The colour 0xRRGGBB of device pixel (x, y) of such a window.
    static std::uint32_t CoordinateColor(int x, int y);
    // The tails of the session's logs so far, for a failure message.
    std::string Logs() const;

protected:
    // Whom a desktop's parts run as: the caller, or "nobody" when the caller is root, as a
    // desktop runs unprivileged.
    static std::optional<ChildProcess::User> UnprivilegedUser();

    // Which services a session bus started by StartBus() can activate.
    enum class Activation {
        // Those installed in the standard folders (the desktop portal, for one).
        Installed,
        // None: only what the session starts answers.
        None,
    };
    // Starts a private session bus in the runtime folder and points the clients at it.
    void StartBus(Activation activation);
    // Starts a part of the desktop, logging into LogOf(name); throws Unavailable if it cannot.
    ChildProcess& StartPart(const std::string& name, const QStringList& argv);
    std::filesystem::path LogOf(const std::string& name) const;
    // Waits for `done`; throws Unavailable naming `what` when it does not come in time.
    template <typename Done> void WaitForPart(const std::string& what, Done done) const {
        if (!QTest::qWaitFor(done, static_cast<int>(PartTimeout.count())))
            throw Unavailable(what + " did not come up.\n" + Logs());
    }
    // Stops the parts, each asked alone first and in reverse start order, so a compositor
    // shuts XWayland down in order and leaves its X display free.
    void StopParts() noexcept;

    // `user`: whom its clients run as, who then owns its folders; none: this process's user.
    explicit DesktopSession(std::optional<ChildProcess::User> user = std::nullopt);
    ~DesktopSession();

    // For the session type to add what its clients need.
    QProcessEnvironment& ClientEnv() { return Env_; }
    // Makes `display` the clients' X display, reached with the cookie in the Xauthority file
    // `authority` (one that does not exist where the server asks for none), and opens
    // Connection() and Tools() on it.
    void OpenXDisplay(const std::string& display, const std::filesystem::path& authority);
    // Closes them again, before the display's server goes.
    void CloseXDisplay() noexcept;

private:
    // A software-rendered compositor on a shared machine can take a while to come up.
    static constexpr std::chrono::milliseconds PartTimeout{60000};

    QTemporaryDir Scratch_;
    std::filesystem::path Dir_;
    QProcessEnvironment Env_;
    std::optional<ChildProcess::User> User_;
    std::string Display_;
    std::optional<XConnection> Connection_;
    std::unique_ptr<XTools> Tools_;
    // In start order; stopped in reverse.
    std::vector<ChildProcess> Parts_;
};

} // namespace prismet::xtest
