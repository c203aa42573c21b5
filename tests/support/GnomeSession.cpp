#include "GnomeSession.h"

#include "TextFile.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// How long mutter may take to take a pointer event.
constexpr auto PointerTimeout = 30s;

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

GnomeSession::GnomeSession(Portal portal) : DesktopSession(UnprivilegedUser()) {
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
        StartBus(portal == Portal::Gnome ? Activation::Installed : Activation::None);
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
    StopParts();
}

void GnomeSession::SendToPointer(const std::string& command) {
    if (!Pointer_)
        Pointer_.emplace(StartHelper({PRISMET_GNOME_POINTER_PATH}, "pointer"));
    Pointer_->Write(command + "\n");
    if (Pointer_->ReadLine(PointerTimeout) != "ok")
        throw std::runtime_error("the remote desktop pointer failed at \"" + command + "\" (" +
                                 Pointer_->Describe() + "):\n" + LogTail(LogOf("pointer")));
}

void GnomeSession::MovePointer(Point to) {
    SendToPointer("move " + std::to_string(to.X) + " " + std::to_string(to.Y));
}

void GnomeSession::ClickPointer() {
    SendToPointer("click");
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

} // namespace prismet::xtest
