#pragma once

#include "ChildProcess.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>

namespace prismet::xtest {

// What every private desktop session of the tests and benchmarks shares, whatever its display
// server: a scratch folder that lives as long as the session, and a client environment kept
// off the developer's real desktop, home and session bus. The display servers themselves come
// from the session types built on it (XSession).
class DesktopSession {
public:
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The environment for clients of this session: HOME and the XDG config, cache, data and
    // runtime folders inside the session, a session bus address that fails at once, and none
    // of the variables with which a desktop restyles or rescales Qt.
    const QProcessEnvironment& Env() const { return Env_; }
    // Scratch space that lives as long as the session.
    const std::filesystem::path& Dir() const { return Dir_; }
    // The session's XDG_CONFIG_HOME, for seeding or checking a client's settings.
    std::filesystem::path ConfigHome() const { return Dir_ / "config"; }

    // Starts a client of this session with Env(); its stdout and stderr go to `logFile` when
    // one is given, else they are piped back.
    ChildProcess Launch(const QStringList& argv, const QString& logFile = {}) const;

protected:
    DesktopSession();
    ~DesktopSession() = default;

    // For the session type to add what its clients need to reach its display.
    QProcessEnvironment& ClientEnv() { return Env_; }

private:
    QTemporaryDir Scratch_;
    std::filesystem::path Dir_;
    QProcessEnvironment Env_;
};

} // namespace prismet::xtest
