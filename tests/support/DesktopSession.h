#pragma once

#include "ChildProcess.h"
#include "XConnection.h"
#include "XTools.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace prismet::xtest {

// What every private desktop session of the tests and benchmarks shares, whatever its display
// server: a scratch folder that lives as long as the session, a client environment kept off the
// developer's real desktop, home and session bus, the user its clients run as, and the X display
// their windows are on (Xvfb's, or XWayland's in a Wayland session) with a connection and the
// tools to drive it. The display servers themselves come from the session types built on it
// (XSession, and GnomeSession and KdeSession through WaylandSession).
class DesktopSession {
public:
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

protected:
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
    // Unmounts whatever is mounted inside Dir(), such as the FUSE file system a desktop's
    // document portal mounts in the runtime folder and leaves behind when it ends. The
    // destructor calls it too, so no session leaves a mount.
    void UnmountAll() const noexcept;

private:
    QTemporaryDir Scratch_;
    std::filesystem::path Dir_;
    QProcessEnvironment Env_;
    std::optional<ChildProcess::User> User_;
    std::string Display_;
    std::optional<XConnection> Connection_;
    std::unique_ptr<XTools> Tools_;
};

} // namespace prismet::xtest
