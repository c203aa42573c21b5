/*
 * Brings a headless desktop up in a fixed order and then drives it. The constructor prepares the
 * environment, starts the bus, PipeWire, mutter and, if wanted, the portal. StartMutter learns the
 * display names from mutter's log, and ApplyLayout asks mutter over D-Bus for its monitors and
 * fills Connectors_, which pointer commands and screen cast permissions later read. Pointer, key
 * and screenshot requests all go as text commands through one helper.
 */
#include "GnomeSession.h"

#include "Rect.h"
#include "TextFile.h"

#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// 1.25 is fractional, 2.0 is not.
bool Fractional(double scale) {
    return scale != std::floor(scale);
}

const QString DisplayConfig = "org.gnome.Mutter.DisplayConfig";
const QString DisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

} // namespace

GnomeSession::GnomeSession(Portal portal, std::vector<VirtualMonitor> monitors)
    : Monitors_(std::move(monitors)) {
    QProcessEnvironment& env = ClientEnv();
    env.insert("XDG_CURRENT_DESKTOP", "GNOME");
    env.insert("XDG_SESSION_TYPE", "wayland");
    // Settings live as long as each program, unless mutter needs one set before it starts: then
    // in the session's own settings file, which every program of the session reads.
    if (std::any_of(Monitors_.begin(), Monitors_.end(),
                    [](const VirtualMonitor& m) { return Fractional(m.Scale); })) {
        env.insert("GSETTINGS_BACKEND", "keyfile");
        WriteAsUser(ConfigHome() / "glib-2.0" / "settings" / "keyfile",
                    "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']");
    } else {
        env.insert("GSETTINGS_BACKEND", "memory");
    }
    env.insert("LANG", "C.UTF-8");
    // GVfs is not part of this desktop; without this GTK looks for it.
    env.insert("GIO_USE_VFS", "local");
    // Each program picks its own platform, as in a real session: Prismet XWayland, GTK Wayland.
    env.remove("QT_QPA_PLATFORM");
    env.remove("GDK_BACKEND");
    // The destructor does not run for an object whose constructor threw, so the parts already
    // started are stopped here before the error goes on.
    try {
        // The order matters: mutter's configuration is reached over the bus, and the portal comes
        // last because StartMutter first hands the display names to the programs the bus
        // activates.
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

GnomeSession::GnomeSession(Portal portal) : GnomeSession(portal, {VirtualMonitor{}}) {
}

GnomeSession::~GnomeSession() {
    Stop();
}

void GnomeSession::Stop() noexcept {
    WaylandSession::Stop();
}

void GnomeSession::SendToPointer(const std::string& command) {
    // The helper records each monitor's stream, named after its connector.
    QStringList argv{PRISMET_GNOME_POINTER_PATH};
    // Connectors_ follows the order of Monitors_, so the monitor index in a command is also a
    // position in this argument list. ApplyLayout must have filled it before the first command.
    for (const Connector& connector : Connectors_)
        argv << QString::fromStdString(connector.Name);
    SendToInput(argv, command);
}
void GnomeSession::MovePointer(std::size_t monitor, Point to) {
    // MovePointer(1, {30, 40}) sends "move 1 30 40".
    SendToPointer("move " + std::to_string(monitor) + " " + std::to_string(to.X) + " " +
                  std::to_string(to.Y));
}

void GnomeSession::ClickPointer() {
    SendToPointer("click");
}

void GnomeSession::PressKey(std::uint32_t keysym) {
    SendToPointer("key " + std::to_string(keysym));
}

Screenshot GnomeSession::GrabScreen(std::size_t monitor) {
    // In the runtime folder, which the session's user owns.
    const std::filesystem::path file = Dir() / "runtime" / "screen.png";
    SendToPointer("grab " + std::to_string(monitor) + " " + file.string());
    QImage image;
    if (!image.load(Path(file), "PNG"))
        throw std::runtime_error("the monitor's picture cannot be read from " + file.string());
    // Removed once decoded, so a later grab that writes no file fails to load instead of returning
    // this old picture.
    std::filesystem::remove(file);
    return Screenshot::Of(std::move(image).convertToFormat(QImage::Format_RGB32));
}

void GnomeSession::StartMutter() {
    MakeXSocketFolder();
    // Without --no-x11 mutter starts XWayland, where Prismet's window lives.
    QStringList argv{"mutter", "--headless", "--wayland"};
    for (const VirtualMonitor& monitor : Monitors_)
        argv << "--virtual-monitor" << QString("%1x%2").arg(monitor.Width).arg(monitor.Height);
    ChildProcess& mutter = StartPart("mutter", argv);
    std::string display;
    WaitForPart("mutter", [&] {
        // Checked on each try, so a mutter that died is reported at once with its logs rather than
        // waited for.
        if (!mutter.Running())
            throw Unavailable("mutter exited.\n" + Logs());
        const QString log = QString::fromStdString(ReadTextFile(LogOf("mutter")).value_or(""));
        static const QRegularExpression x11("Using public X11 display (:\\d+)");
        static const QRegularExpression wayland("Using Wayland display name '([^']+)'");
        const auto x = x11.match(log);
        const auto name = wayland.match(log);
        // The log may be read while mutter is still writing it. Nothing is taken from it until
        // both names are there, so the two outputs are set together.
        if (!x.hasMatch() || !name.hasMatch())
            return false;
        display = x.captured(1).toStdString();
        ClientEnv().insert("WAYLAND_DISPLAY", name.captured(1));
        return true;
    });
    ApplyLayout();
    std::filesystem::path authority;
    WaitForPart("XWayland", [&] {
        // The cookie file's name starts with a dot, so QDir lists it only with the Hidden flag.
        const QStringList cookies =
            QDir(Path(Dir() / "runtime"))
                .entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
        if (cookies.isEmpty())
            return false;
        authority = Dir() / "runtime" / cookies.front().toStdString();
        // A cookie file alone does not prove that XWayland answers, so a real connection is tried
        // as well.
        return XConnection::CanConnect(display, authority);
    });
    OpenXDisplay(display, authority);
    // The tool copies the named variables from its own environment to the bus, so programs the bus
    // activates afterwards find this session's displays. It has to run after WAYLAND_DISPLAY was
    // inserted above.
    ChildProcess::RunForOutput({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "DISPLAY",
                                "XAUTHORITY", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND"},
                               ClientOptions());
}

void GnomeSession::ApplyLayout() {
    // mutter names its displays before it owns its display configuration's bus name.
    QString state;
    // A failed call counts as "not ready yet" and leads to another try.
    WaitForPart("mutter's display configuration", [&] {
        try {
            state = QString::fromStdString(
                Call(DisplayConfig, DisplayConfigPath, DisplayConfig + ".GetCurrentState", {}));
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    });
    // "(uint32 2, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'),
    //   [('1280x720@60.000', 1280, 720, ...": the serial, then each monitor and its first mode.
    const auto serial = QRegularExpression("^\\(uint32 (\\d+),").match(state);
    static const QRegularExpression monitor("\\(\\('([^']+)', '([^']*)', '([^']*)', '([^']*)'\\), "
                                            "\\[\\('([^']+)', (\\d+), (\\d+),");
    struct Found {
        Connector Monitor;
        int Width;
        int Height;
    };
    std::vector<Found> found;
    for (auto match = monitor.globalMatch(state); match.hasNext();) {
        const auto m = match.next();
        found.push_back({{m.captured(1).toStdString(),
                          (m.captured(2) + ":" + m.captured(3) + ":" + m.captured(4)).toStdString(),
                          m.captured(5).toStdString()},
                         m.captured(6).toInt(),
                         m.captured(7).toInt()});
    }
    // mutter need not list them in the order they were asked for: each by its size.
    for (const VirtualMonitor& asked : Monitors_) {
        const auto same = std::find_if(found.begin(), found.end(), [&](const Found& f) {
            return f.Width == asked.Width && f.Height == asked.Height;
        });
        // Stopping early leaves Connectors_ shorter than Monitors_, which the check below turns
        // into Unavailable.
        if (same == found.end())
            break;
        Connectors_.push_back(same->Monitor);
        // A match is used up, so two monitors of the same size get different connectors.
        found.erase(same);
    }
    if (!serial.hasMatch() || Connectors_.size() != Monitors_.size())
        throw Unavailable("mutter's display configuration is not the one asked for: " +
                          state.toStdString());
    // A single monitor at scale 1 needs no scaling or placing, so mutter's own configuration stays
    // as it is.
    if (Monitors_.size() == 1 && Monitors_.front().Scale == 1)
        return;

    // Sizes and places in the layout's units: logical pixels where monitor framebuffers are
    // scaled, device pixels otherwise.
    const bool logical = std::any_of(Monitors_.begin(), Monitors_.end(),
                                     [](const VirtualMonitor& m) { return Fractional(m.Scale); });
    std::vector<Rect> places;
    for (const VirtualMonitor& m : Monitors_) {
        // One fractional scale switches every monitor to logical units: 1920 pixels at scale 1.5
        // become 1280, and at scale 2 become 960. With whole scales only, 1920 stays 1920.
        const int width = logical ? static_cast<int>(std::lround(m.Width / m.Scale)) : m.Width;
        const int height = logical ? static_cast<int>(std::lround(m.Height / m.Scale)) : m.Height;
        if (places.empty()) {
            places.push_back({0, 0, width, height});
            continue;
        }
        // This refers into `places`, so it must not be used after the push_back below, which may
        // move the elements.
        const Rect& before = places.back();
        switch (m.Place) {
        case Beside::Right:
            places.push_back({before.X + before.Width, before.Y, width, height});
            break;
        case Beside::Left:
            // Moves left by the new monitor's own width, not the earlier one's, so that their
            // edges touch; Above does the same with the height.
            places.push_back({before.X - width, before.Y, width, height});
            break;
        case Beside::Above:
            places.push_back({before.X, before.Y - height, width, height});
            break;
        case Beside::Below:
            places.push_back({before.X, before.Y + before.Height, width, height});
            break;
        }
    }
    // mutter wants the layout's top left corner at (0, 0).
    int left = 0;
    int top = 0;
    for (const Rect& place : places) {
        left = std::min(left, place.X);
        top = std::min(top, place.Y);
    }
    QStringList logicalMonitors;
    for (std::size_t i = 0; i < Monitors_.size(); ++i)
        logicalMonitors << QString("(%1, %2, %3, uint32 0, %4, [('%5', '%6', @a{sv} {})])")
                               .arg(places[i].X - left)
                               .arg(places[i].Y - top)
                               .arg(Monitors_[i].Scale, 0, 'f', 6)
                               .arg(i == 0 ? "true" : "false")
                               .arg(QString::fromStdString(Connectors_[i].Name))
                               .arg(QString::fromStdString(Connectors_[i].Mode));
    // Method 1: temporary, so mutter asks for no confirmation and stores nothing.
    try {
        // The serial ties the request to the state read above; mutter refuses a request whose
        // serial is out of date.
        Call(DisplayConfig, DisplayConfigPath, DisplayConfig + ".ApplyMonitorsConfig",
             {serial.captured(1), "1", "[" + logicalMonitors.join(", ") + "]", "@a{sv} {}"});
    } catch (const std::runtime_error& error) {
        throw Unavailable(std::string("mutter refused the monitors' layout: ") + error.what());
    }
}

void GnomeSession::AllowScreenCast(const std::string& token) {
    const QString store = "org.freedesktop.impl.portal.PermissionStore";
    const QString path = "/org/freedesktop/impl/portal/PermissionStore";
    const QString id = QString::fromStdString(token);
    // The permission and the restore data below are stored under the same id, the token, so that a
    // portal start with that token finds both.
    Call(store, path, store + ".SetPermission", {"screencast", "true", id, "", "['yes']"});
    // The GNOME back end's restore data: when it was made and last used, and the monitors by
    // their vendor:product:serial match string.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList streams;
    // One stream per monitor, numbered in the order of Monitors_, such as "(uint32 0, uint32 1,
    // <'MetaVendor:MetaVirtualMonitor:0x00'>)".
    for (std::size_t i = 0; i < Connectors_.size(); ++i)
        streams << QString("(uint32 %1, uint32 1, <'%2'>)")
                       .arg(i)
                       .arg(QString::fromStdString(Connectors_[i].Match));
    Call(store, path, store + ".SetValue",
         {"screencast", "true", id,
          QString("<('GNOME', uint32 1, <(int64 %1, int64 %1, [%2])>)>")
              .arg(now)
              .arg(streams.join(", "))});
}

void GnomeSession::KillPortalBackEnd() {
    KillOwnerOf("org.freedesktop.impl.portal.desktop.gnome");
}

} // namespace prismet::xtest
