#include "GnomeSession.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;

// The unprivileged user a root caller runs the session as: on every Debian system.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NogroupGid = 65534;

// Software-rendered mutter on a shared machine can take a while to come up.
constexpr auto StartTimeout = 60s;

QString BusConfig(GnomeSession::Portal portal, const QString& socket) {
    // The standard service folders make the installed portal activatable; without them
    // nothing answers that the caller did not start.
    const QString services = portal == GnomeSession::Portal::Gnome
                                 ? QStringLiteral("  <standard_session_servicedirs/>\n")
                                 : QString();
    return QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                          "Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <keep_umask/>\n"
                          "  <listen>unix:path=%1</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "%2"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n")
        .arg(socket, services);
}

QString ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void WriteFile(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
}

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

// Makes `path` the session user's, so programs running as that user can use it.
void GiveToSessionUser(const QString& path) {
    if (RunningAsRoot() && ::chown(QFile::encodeName(path).constData(), NobodyUid, NogroupGid) != 0)
        throw std::runtime_error("cannot hand " + path.toStdString() + " to the session user");
}

} // namespace

GnomeSession::GnomeSession(Portal portal) {
    if (!Dir_.isValid())
        throw std::runtime_error("no temporary folder for the session");
    // Everyone may pass through to what the session user owns inside.
    ::chmod(QFile::encodeName(Dir()).constData(), 0755);
    GiveToSessionUser(Dir());
    for (const char* sub : {"run", "home", "logs"}) {
        const QString path = Dir() + QLatin1Char('/') + QLatin1String(sub);
        QDir().mkpath(path);
        GiveToSessionUser(path);
    }
    const QString runtime = Dir() + QStringLiteral("/run");
    ::chmod(QFile::encodeName(runtime).constData(), 0700);

    const QString home = Dir() + QStringLiteral("/home");
    Environment_.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    Environment_.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    Environment_.insert(QStringLiteral("HOME"), home);
    Environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    Environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    Environment_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    Environment_.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    Environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    Environment_.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    Environment_.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    Environment_.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    // Accessibility bus and GVfs are not part of this desktop; without these GTK looks for them.
    Environment_.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    Environment_.insert(QStringLiteral("GIO_USE_VFS"), QStringLiteral("local"));
    // A sanitizer build's settings reach the programs under test.
    const QProcessEnvironment caller = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (caller.contains(QLatin1String(name)))
            Environment_.insert(QLatin1String(name), caller.value(QLatin1String(name)));

    StartBus(portal);
    StartPart(QStringLiteral("pipewire"), QStringLiteral("pipewire"), {});
    WaitForPart(
        QStringLiteral("pipewire"),
        [&] { return QFile::exists(runtime + QStringLiteral("/pipewire-0")); }, StartTimeout);
    StartPart(QStringLiteral("wireplumber"), QStringLiteral("wireplumber"), {});
    StartMutter();
    if (portal == Portal::Gnome)
        StartPortal();
}

GnomeSession::~GnomeSession() {
    for (auto part = Parts_.rbegin(); part != Parts_.rend(); ++part)
        Stop(*part->Process);
}

QStringList GnomeSession::AsSessionUser(const QString& program,
                                        const QStringList& arguments) const {
    QStringList command;
    if (RunningAsRoot())
        command << QStringLiteral("setpriv") << QStringLiteral("--reuid=%1").arg(NobodyUid)
                << QStringLiteral("--regid=%1").arg(NogroupGid) << QStringLiteral("--clear-groups")
                << QStringLiteral("--");
    command << program << arguments;
    return command;
}

QProcess& GnomeSession::Start(const QString& program, const QStringList& arguments,
                              const QString& logName, QProcess::ProcessChannelMode output) {
    auto process = std::make_unique<QProcess>();
    const QStringList command = AsSessionUser(program, arguments);
    process->setProgram(command.front());
    process->setArguments(command.mid(1));
    process->setProcessEnvironment(Environment_);
    process->setWorkingDirectory(Dir());
    // A group of its own, so stopping it stops what it started (XWayland, activated services).
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    const QString log = Dir() + QStringLiteral("/logs/") + logName + QStringLiteral(".log");
    process->setProcessChannelMode(output);
    if (output == QProcess::SeparateChannels)
        process->setStandardErrorFile(log);
    else
        process->setStandardOutputFile(log);
    process->start();
    if (!process->waitForStarted(10000))
        throw Unavailable("cannot start " + program.toStdString() + ": " +
                          process->errorString().toStdString());
    Parts_.push_back({logName, std::move(process)});
    return *Parts_.back().Process;
}

void GnomeSession::Stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // The process alone first, so it can shut down what it started in order: mutter, whose
    // XWayland died under it, would exit in haste and leave its X display's lock files behind.
    const auto group = static_cast<pid_t>(process.processId());
    ::kill(group, SIGTERM);
    if (!process.waitForFinished(5000)) {
        ::kill(-group, SIGKILL);
        process.waitForFinished(3000);
    }
    // What it started may outlive it in its group.
    ::kill(-group, SIGKILL);
}

QProcess& GnomeSession::StartPart(const QString& name, const QString& program,
                                  const QStringList& args) {
    return Start(program, args, name, QProcess::MergedChannels);
}

QByteArray GnomeSession::Run(const QString& program, const QStringList& arguments,
                             std::chrono::milliseconds timeout) {
    QProcess process;
    const QStringList command = AsSessionUser(program, arguments);
    process.setProcessEnvironment(Environment_);
    process.setWorkingDirectory(Dir());
    process.start(command.front(), command.mid(1));
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
        throw std::runtime_error(program.toStdString() + " did not finish");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " " +
                                 arguments.join(QLatin1Char(' ')).toStdString() +
                                 " failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

template <typename Done>
void GnomeSession::WaitForPart(const QString& what, Done done, std::chrono::milliseconds timeout) {
    if (!QTest::qWaitFor(done, static_cast<int>(timeout.count())))
        throw Unavailable((what + QStringLiteral(" did not come up.\n") + Logs()).toStdString());
}

void GnomeSession::StartBus(Portal portal) {
    const QString socket = Dir() + QStringLiteral("/run/bus");
    const QString config = Dir() + QStringLiteral("/bus.conf");
    WriteFile(config, BusConfig(portal, socket));
    Environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                        QStringLiteral("unix:path=") + socket);
    StartPart(QStringLiteral("dbus"), QStringLiteral("dbus-daemon"),
              {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config});
    WaitForPart(
        QStringLiteral("the session bus"), [&] { return QFile::exists(socket); }, StartTimeout);
}

void GnomeSession::StartMutter() {
    // Without --no-x11 mutter starts XWayland, where Prismet's window lives.
    QProcess& mutter = StartPart(QStringLiteral("mutter"), QStringLiteral("mutter"),
                                 {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                                  QStringLiteral("--virtual-monitor"), QStringLiteral("1280x720")});
    const QString log = Dir() + QStringLiteral("/logs/mutter.log");
    QString display;
    QString wayland;
    WaitForPart(
        QStringLiteral("mutter"),
        [&] {
            if (mutter.state() == QProcess::NotRunning)
                throw Unavailable(("mutter exited.\n" + Logs()).toStdString());
            const QString text = ReadFile(log);
            const auto x11 =
                QRegularExpression(QStringLiteral("Using public X11 display (:\\d+)")).match(text);
            const auto name =
                QRegularExpression(QStringLiteral("Using Wayland display name '([^']+)'"))
                    .match(text);
            if (!x11.hasMatch() || !name.hasMatch())
                return false;
            display = x11.captured(1);
            wayland = name.captured(1);
            return true;
        },
        StartTimeout);
    Environment_.insert(QStringLiteral("DISPLAY"), display);
    Environment_.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
    WaitForPart(
        QStringLiteral("XWayland"),
        [&] {
            const QStringList auth = QDir(Dir() + QStringLiteral("/run"))
                                         .entryList({QStringLiteral(".mutter-Xwaylandauth.*")},
                                                    QDir::Files | QDir::Hidden);
            if (auth.isEmpty())
                return false;
            Environment_.insert(QStringLiteral("XAUTHORITY"),
                                Dir() + QStringLiteral("/run/") + auth.front());
            try {
                Run(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("-len"), QStringLiteral("1")}, 5s);
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        StartTimeout);
    Run(QStringLiteral("dbus-update-activation-environment"),
        {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("DISPLAY"), QStringLiteral("XAUTHORITY"),
         QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GSETTINGS_BACKEND")});
}

void GnomeSession::StartPortal() {
    const auto answers = [this](const QString& service, const QString& path, const QString& method,
                                const QStringList& args) {
        try {
            return !Call(service, path, method, args).contains("false");
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    StartPart(QStringLiteral("xdg-desktop-portal-gnome"),
              QStringLiteral("/usr/libexec/xdg-desktop-portal-gnome"), {});
    WaitForPart(
        QStringLiteral("xdg-desktop-portal-gnome"),
        [&] {
            return answers(QStringLiteral("org.freedesktop.DBus"),
                           QStringLiteral("/org/freedesktop/DBus"),
                           QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                           {QStringLiteral("org.freedesktop.impl.portal.desktop.gnome")});
        },
        StartTimeout);
    StartPart(QStringLiteral("xdg-desktop-portal"),
              QStringLiteral("/usr/libexec/xdg-desktop-portal"), {});
    WaitForPart(
        QStringLiteral("xdg-desktop-portal's ScreenCast"),
        [&] {
            return answers(QStringLiteral("org.freedesktop.portal.Desktop"),
                           QStringLiteral("/org/freedesktop/portal/desktop"),
                           QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                           {QStringLiteral("org.freedesktop.portal.ScreenCast"),
                            QStringLiteral("AvailableCursorModes")});
        },
        StartTimeout);
}

QByteArray GnomeSession::Call(const QString& service, const QString& path, const QString& method,
                              const QStringList& args) {
    return Run(QStringLiteral("gdbus"),
               QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                           QStringLiteral("--dest"), service, QStringLiteral("--object-path"), path,
                           QStringLiteral("--method"), method} +
                   args,
               5s);
}

void GnomeSession::AllowScreenCast(const QString& token) {
    const QString store = QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
    const QString path = QStringLiteral("/org/freedesktop/impl/portal/PermissionStore");
    Call(store, path, store + QStringLiteral(".SetPermission"),
         {QStringLiteral("screencast"), QStringLiteral("true"), token, QString(),
          QStringLiteral("['yes']")});
    // The GNOME back end's restore data: when it was made and last used, and the monitors by
    // their vendor:product:serial match string.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Call(store, path, store + QStringLiteral(".SetValue"),
         {QStringLiteral("screencast"), QStringLiteral("true"), token,
          QStringLiteral("<('GNOME', uint32 1, <(int64 %1, int64 %1, [(uint32 0, uint32 1, "
                         "<'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>")
              .arg(now)});
}

void GnomeSession::KillOwnerOf(const QString& busName) {
    const QByteArray reply =
        Call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"), {busName});
    // "(uint32 1234,)"
    const auto match =
        QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(QString::fromUtf8(reply));
    if (!match.hasMatch())
        throw std::runtime_error("no process owns " + busName.toStdString());
    ::kill(static_cast<pid_t>(match.captured(1).toInt()), SIGKILL);
}

void GnomeSession::KillPortalBackEnd() {
    KillOwnerOf(QStringLiteral("org.freedesktop.impl.portal.desktop.gnome"));
}

void GnomeSession::KillPortal() {
    KillOwnerOf(QStringLiteral("org.freedesktop.portal.Desktop"));
}

QString GnomeSession::Logs() const {
    QString text;
    const QDir logs(Dir() + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        const QString log = ReadFile(logs.filePath(name));
        text +=
            QStringLiteral("--- ") + name + QLatin1Char('\n') + log.right(2000) + QLatin1Char('\n');
    }
    return text;
}

} // namespace prismet::test
