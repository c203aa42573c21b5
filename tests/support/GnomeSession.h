#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace prismet::test {

// A headless GNOME Wayland session of its own: a private D-Bus session bus, PipeWire and
// WirePlumber, mutter with one 1280×720 virtual monitor and XWayland, and (unless asked not to)
// the desktop portal with its GNOME back end. Everything runs as an unprivileged user, as a
// desktop does: the caller's own user, or "nobody" when the caller is root.
class GnomeSession {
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
    // Stops everything it started, with whatever those started in turn.
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    // The environment of a program in the session: its bus, DISPLAY and XAUTHORITY of
    // XWayland, WAYLAND_DISPLAY, a private home and XDG folders.
    QProcessEnvironment Environment() const { return Environment_; }
    // A folder the session user owns, for files and logs; removed with the session.
    QString Dir() const { return Dir_.path(); }
    // The session's X display on XWayland, such as ":2".
    QString Display() const { return Environment_.value(QStringLiteral("DISPLAY")); }

    // Starts `program` in the session as the session user, its output going to `logName` in
    // Dir(); standard input stays open for the caller to write. Stopped with the session unless
    // the caller stops it first (Stop()).
    QProcess& Start(const QString& program, const QStringList& arguments, const QString& logName,
                    QProcess::ProcessChannelMode output = QProcess::SeparateChannels);
    // Stops a process Start() gave, with the processes it started.
    void Stop(QProcess& process);

    // Runs `program` to its end in the session and gives its standard output; throws
    // std::runtime_error when it fails or takes longer than `timeout`.
    QByteArray Run(const QString& program, const QStringList& arguments,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Tells the permission store that `token` (a UUID) stands for a screen cast of the virtual
    // monitor that was already allowed, so a portal start with it asks no question.
    void AllowScreenCast(const QString& token);

    // Kills the portal's GNOME back end, which ends every screen cast it runs. The bus starts
    // it again when the portal next needs it.
    void KillPortalBackEnd();
    // Kills xdg-desktop-portal itself; the bus starts it again when next called.
    void KillPortal();

    // The session's log files so far, for a failure message.
    QString Logs() const;

private:
    struct Part {
        QString Name;
        std::unique_ptr<QProcess> Process;
    };

    QStringList AsSessionUser(const QString& program, const QStringList& arguments) const;
    QProcess& StartPart(const QString& name, const QString& program, const QStringList& args);
    void StartBus(Portal portal);
    void StartMutter();
    void StartPortal();
    // Waits for `done`; throws Unavailable naming `what` when it does not come in `timeout`.
    template <typename Done>
    void WaitForPart(const QString& what, Done done, std::chrono::milliseconds timeout);
    // Calls `method` on the session bus with gdbus; `args` in GVariant text.
    QByteArray Call(const QString& service, const QString& path, const QString& method,
                    const QStringList& args);
    void KillOwnerOf(const QString& busName);

    QTemporaryDir Dir_;
    QProcessEnvironment Environment_;
    // In start order; stopped in reverse.
    std::vector<Part> Parts_;
};

} // namespace prismet::test
