#include "GnomeSession.h"

#include "TextFile.h"

#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// Software-rendered mutter on a shared machine can take a while to come up.
constexpr auto StartTimeout = 60s;
// How long a helper may take to say it is ready, and mutter to take a pointer event.
constexpr auto HelperTimeout = 30s;

// The unprivileged user a root caller runs the session as ("nobody" on every Debian system);
// none for any other caller.
std::optional<ChildProcess::User> SessionUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    return ChildProcess::User{.Uid = 65534, .Gid = 65534};
}

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

std::string BusConfig(GnomeSession::Portal portal, const std::filesystem::path& socket) {
    // The standard service folders make the installed portal activatable; without them
    // nothing answers that the caller did not start.
    const std::string services =
        portal == GnomeSession::Portal::Gnome ? "  <standard_session_servicedirs/>\n" : "";
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n" +
           services +
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

GnomeSession::GnomeSession(Portal portal) : DesktopSession(SessionUser()) {
    std::filesystem::create_directories(Dir() / "logs");
    QProcessEnvironment& env = ClientEnv();
    env.insert("XDG_CURRENT_DESKTOP", "GNOME");
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("GSETTINGS_BACKEND", "memory");
    env.insert("LANG", "C.UTF-8");
    // GVfs is not part of this desktop; without this GTK looks for it.
    env.insert("GIO_USE_VFS", "local");
    // Each program picks its own platform, as in a real session: Prismet XWayland, GTK Wayland.
    env.remove("QT_QPA_PLATFORM");
    env.remove("GDK_BACKEND");
    try {
        StartBus(portal);
        StartPart("pipewire", {"pipewire"});
        WaitForPart("pipewire",
                    [&] { return std::filesystem::exists(Dir() / "runtime" / "pipewire-0"); });
        StartPart("wireplumber", {"wireplumber"});
        StartMutter();
        if (portal == Portal::Gnome)
            StartPortal();
    } catch (...) {
        Stop();
        throw;
    }
}

GnomeSession::~GnomeSession() {
    Stop();
}

void GnomeSession::Stop() noexcept {
    Pointer_.reset();
    CloseXDisplay();
    try {
        for (auto part = Parts_.rbegin(); part != Parts_.rend(); ++part)
            part->Terminate(5s);
    } catch (...) {
        // The ChildProcess destructors still SIGKILL whatever is left.
    }
}

std::filesystem::path GnomeSession::LogOf(const std::string& name) const {
    return Dir() / "logs" / (name + ".log");
}

ChildProcess& GnomeSession::StartPart(const std::string& name, const QStringList& argv) {
    ChildProcess::Options options = ClientOptions();
    options.StdoutFile = options.StderrFile = Path(LogOf(name));
    options.Stop = ChildProcess::Shutdown::LeaderFirst;
    try {
        return Parts_.emplace_back(argv, options);
    } catch (const std::runtime_error& error) {
        throw Unavailable(error.what());
    }
}

ChildProcess GnomeSession::StartHelper(const QStringList& argv, const std::string& name,
                                       std::string* readyWords) const {
    ChildProcess::Options options = ClientOptions();
    options.StdinFile.clear();
    options.StderrFile = Path(LogOf(name));
    ChildProcess helper(argv, options);
    try {
        const std::string words = helper.WaitForReady(HelperTimeout);
        if (readyWords != nullptr)
            *readyWords = words;
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(error.what() + std::string(":\n") + LogTail(LogOf(name)));
    }
    return helper;
}

ChildProcess GnomeSession::ShowNativeWindow(std::uint32_t rgb) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06X", rgb & 0xFFFFFFU);
    return StartHelper({PRISMET_WAYLAND_PATTERN_PATH, hex}, "native-window");
}

void GnomeSession::SendToPointer(const std::string& command) {
    if (!Pointer_)
        Pointer_.emplace(StartHelper({PRISMET_GNOME_POINTER_PATH}, "pointer"));
    Pointer_->Write(command + "\n");
    if (Pointer_->ReadLine(HelperTimeout) != "ok")
        throw std::runtime_error("the remote desktop pointer failed at \"" + command + "\" (" +
                                 Pointer_->Describe() + "):\n" + LogTail(LogOf("pointer")));
}

void GnomeSession::MovePointer(Point to) {
    SendToPointer("move " + std::to_string(to.X) + " " + std::to_string(to.Y));
}

void GnomeSession::ClickPointer() {
    SendToPointer("click");
}

void GnomeSession::PressKey(std::uint32_t keysym) {
    SendToPointer("key " + std::to_string(keysym));
}

Screenshot GnomeSession::GrabScreen() {
    // In the runtime folder, which the session's user owns.
    const std::filesystem::path file = Dir() / "runtime" / "screen.png";
    SendToPointer("grab " + file.string());
    QImage image;
    if (!image.load(Path(file), "PNG"))
        throw std::runtime_error("the monitor's picture cannot be read from " + file.string());
    std::filesystem::remove(file);
    return Screenshot::Of(std::move(image).convertToFormat(QImage::Format_RGB32));
}

template <typename Done> void GnomeSession::WaitForPart(const std::string& what, Done done) const {
    if (!QTest::qWaitFor(done, static_cast<int>(std::chrono::milliseconds(StartTimeout).count())))
        throw Unavailable(what + " did not come up.\n" + Logs());
}

void GnomeSession::StartBus(Portal portal) {
    const std::filesystem::path socket = Dir() / "runtime" / "bus";
    const std::filesystem::path config = Dir() / "bus.conf";
    std::ofstream(config) << BusConfig(portal, socket);
    ClientEnv().insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Path(socket));
    StartPart("dbus", {"dbus-daemon", "--nofork", "--config-file=" + Path(config)});
    WaitForPart("the session bus", [&] { return std::filesystem::exists(socket); });
}

void GnomeSession::StartMutter() {
    // Without --no-x11 mutter starts XWayland, where Prismet's window lives.
    ChildProcess& mutter =
        StartPart("mutter", {"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x720"});
    std::string display;
    WaitForPart("mutter", [&] {
        if (!mutter.Running())
            throw Unavailable("mutter exited.\n" + Logs());
        const QString log = QString::fromStdString(ReadTextFile(LogOf("mutter")).value_or(""));
        static const QRegularExpression x11("Using public X11 display (:\\d+)");
        static const QRegularExpression wayland("Using Wayland display name '([^']+)'");
        const auto x = x11.match(log);
        const auto name = wayland.match(log);
        if (!x.hasMatch() || !name.hasMatch())
            return false;
        display = x.captured(1).toStdString();
        ClientEnv().insert("WAYLAND_DISPLAY", name.captured(1));
        return true;
    });
    std::filesystem::path authority;
    WaitForPart("XWayland", [&] {
        const QStringList cookies =
            QDir(Path(Dir() / "runtime"))
                .entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
        if (cookies.isEmpty())
            return false;
        authority = Dir() / "runtime" / cookies.front().toStdString();
        return XConnection::CanConnect(display, authority);
    });
    OpenXDisplay(display, authority);
    ChildProcess::RunForOutput({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "DISPLAY",
                                "XAUTHORITY", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND"},
                               ClientOptions());
}

void GnomeSession::StartPortal() {
    const auto answers = [this](const QString& service, const QString& path, const QString& method,
                                const QStringList& args) {
        try {
            return Call(service, path, method, args).find("false") == std::string::npos;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    StartPart("xdg-desktop-portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"});
    WaitForPart("xdg-desktop-portal-gnome", [&] {
        return answers("org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner",
                       {"org.freedesktop.impl.portal.desktop.gnome"});
    });
    StartPart("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"});
    WaitForPart("xdg-desktop-portal's ScreenCast", [&] {
        return answers("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                       "org.freedesktop.DBus.Properties.Get",
                       {"org.freedesktop.portal.ScreenCast", "AvailableCursorModes"});
    });
}

std::string GnomeSession::Call(const QString& service, const QString& path, const QString& method,
                               const QStringList& args) const {
    return ChildProcess::RunForOutput(QStringList{"gdbus", "call", "--session", "--dest", service,
                                                  "--object-path", path, "--method", method} +
                                          args,
                                      ClientOptions(), 5s);
}

void GnomeSession::AllowScreenCast(const std::string& token) {
    const QString store = "org.freedesktop.impl.portal.PermissionStore";
    const QString path = "/org/freedesktop/impl/portal/PermissionStore";
    const QString id = QString::fromStdString(token);
    Call(store, path, store + ".SetPermission", {"screencast", "true", id, "", "['yes']"});
    // The GNOME back end's restore data: when it was made and last used, and the monitors by
    // their vendor:product:serial match string.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Call(store, path, store + ".SetValue",
         {"screencast", "true", id,
          QString("<('GNOME', uint32 1, <(int64 %1, int64 %1, [(uint32 0, uint32 1, "
                  "<'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>")
              .arg(now)});
}

void GnomeSession::KillOwnerOf(const QString& busName) {
    const std::string reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", {busName});
    // "(uint32 1234,)"
    const auto match = QRegularExpression("uint32 (\\d+)").match(QString::fromStdString(reply));
    if (!match.hasMatch())
        throw std::runtime_error("no process owns " + busName.toStdString());
    ::kill(static_cast<pid_t>(match.captured(1).toInt()), SIGKILL);
}

void GnomeSession::KillPortalBackEnd() {
    KillOwnerOf("org.freedesktop.impl.portal.desktop.gnome");
}

void GnomeSession::KillPortal() {
    KillOwnerOf("org.freedesktop.portal.Desktop");
}

std::string GnomeSession::Logs() const {
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(Dir() / "logs"))
        logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    std::string text;
    for (const auto& log : logs)
        text += "--- " + log.filename().string() + "\n" + LogTail(log, 2000) + "\n";
    return text;
}

} // namespace prismet::xtest
