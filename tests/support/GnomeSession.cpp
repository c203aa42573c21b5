#include "GnomeSession.h"

#include "TextFile.h"

#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QRegularExpression>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

GnomeSession::GnomeSession(Portal portal) {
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
        StartBus(portal == Portal::Gnome);
        StartPipeWire();
        StartMutter();
        if (portal == Portal::Gnome)
            StartPortal("xdg-desktop-portal-gnome", "/usr/libexec/xdg-desktop-portal-gnome",
                        "org.freedesktop.impl.portal.desktop.gnome");
    } catch (...) {
        Stop();
        throw;
    }
}

GnomeSession::~GnomeSession() {
    Stop();
}

void GnomeSession::Stop() noexcept {
    WaylandSession::Stop();
}

void GnomeSession::SendToPointer(const std::string& command) {
    SendToInput({PRISMET_GNOME_POINTER_PATH}, command);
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

void GnomeSession::KillPortalBackEnd() {
    KillOwnerOf("org.freedesktop.impl.portal.desktop.gnome");
}

} // namespace prismet::xtest
