#include "WaylandSession.h"

#include "TextFile.h"

#include <QRegularExpression>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// How long a helper may take to say it is ready, and the input helper to handle a command.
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

std::string BusConfig(bool activatable, const std::filesystem::path& socket) {
    // The standard service folders make the installed portal activatable; without them
    // nothing answers that the caller did not start.
    const std::string services = activatable ? "  <standard_session_servicedirs/>\n" : "";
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

WaylandSession::WaylandSession() : DesktopSession(SessionUser()) {
    std::filesystem::create_directories(Dir() / "logs");
}

WaylandSession::~WaylandSession() {
    Stop();
}

void WaylandSession::Stop() noexcept {
    Input_.reset();
    CloseXDisplay();
    StopBusActivated();
    try {
        for (auto part = Parts_.rbegin(); part != Parts_.rend(); ++part)
            part->Terminate(5s);
    } catch (...) {
        // The ChildProcess destructors still SIGKILL whatever is left.
    }
    Parts_.clear();
    // The document portal's file system, mounted by a portal the bus started, and the like.
    UnmountAll();
}

void WaylandSession::StopBusActivated() noexcept {
    if (Parts_.empty())
        return;
    try {
        // Whatever the bus started on demand (portals, the permission store) outlives the bus
        // unless told to go: every client of the bus that is not a part of the session.
        const std::string names = Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.ListNames", {});
        const QRegularExpression unique("'(:[0-9.]+)'");
        for (auto match = unique.globalMatch(QString::fromStdString(names)); match.hasNext();) {
            const std::string reply =
                Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.GetConnectionUnixProcessID", {match.next().captured(1)});
            const auto pid =
                QRegularExpression("uint32 (\\d+)").match(QString::fromStdString(reply));
            if (!pid.hasMatch())
                continue;
            const auto process = static_cast<pid_t>(pid.captured(1).toInt());
            const bool part = std::any_of(Parts_.begin(), Parts_.end(), [&](const ChildProcess& p) {
                return p.Pid() == process;
            });
            if (!part && process != ::getpid())
                ::kill(process, SIGTERM);
        }
    } catch (const std::exception&) {
        // A bus that no longer answers has no one left to stop.
    }
}

std::filesystem::path WaylandSession::LogOf(const std::string& name) const {
    return Dir() / "logs" / (name + ".log");
}

ChildProcess& WaylandSession::StartPart(const std::string& name, const QStringList& argv) {
    ChildProcess::Options options = ClientOptions();
    options.StdoutFile = options.StderrFile = Path(LogOf(name));
    options.Stop = ChildProcess::Shutdown::LeaderFirst;
    try {
        return Parts_.emplace_back(argv, options);
    } catch (const std::runtime_error& error) {
        throw Unavailable(error.what());
    }
}

ChildProcess WaylandSession::StartHelper(const QStringList& argv, const std::string& name,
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

ChildProcess WaylandSession::ShowNativeWindow(std::uint32_t rgb) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06X", rgb & 0xFFFFFFU);
    return StartHelper({PRISMET_WAYLAND_PATTERN_PATH, hex}, "native-window");
}

bool WaylandSession::PaintNativeWindow(ChildProcess& window, std::uint32_t rgb, const Rect& area) {
    char line[64];
    std::snprintf(line, sizeof line, "paint %06X %d %d %d %d\n", rgb & 0xFFFFFFU, area.X, area.Y,
                  area.Width, area.Height);
    window.Write(line);
    return window.ReadLine(std::chrono::seconds(30)) == "ok";
}

ChildProcess WaylandSession::ShowNativeCoordinates(const std::string& title) const {
    return StartHelper({PRISMET_WAYLAND_PATTERN_PATH, "coords", QString::fromStdString(title)},
                       "native-window-" + title);
}

std::uint32_t WaylandSession::CoordinateColor(int x, int y) {
    const auto column = static_cast<std::uint32_t>(x);
    const auto row = static_cast<std::uint32_t>(y);
    return (column & 0xFFU) << 16 | (row & 0xFFU) << 8 | ((column >> 8) & 0xFU) << 4 |
           ((row >> 8) & 0xFU);
}

void WaylandSession::StartBus(bool activatable) {
    const std::filesystem::path socket = Dir() / "runtime" / "bus";
    const std::filesystem::path config = Dir() / "bus.conf";
    std::ofstream(config) << BusConfig(activatable, socket);
    ClientEnv().insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Path(socket));
    StartPart("dbus", {"dbus-daemon", "--nofork", "--config-file=" + Path(config)});
    WaitForPart("the session bus", [&] { return std::filesystem::exists(socket); });
}

void WaylandSession::MakeXSocketFolder() {
    const std::filesystem::path sockets = "/tmp/.X11-unix";
    if (::geteuid() != 0)
        return;
    if (!std::filesystem::exists(sockets))
        std::filesystem::create_directory(sockets);
    // mutter 51 will not start XWayland in a folder without the sticky bit, and an X server
    // started before may have made the folder without it (seen in a chroot's fresh /tmp).
    const std::filesystem::perms mode = std::filesystem::status(sockets).permissions();
    if ((mode & std::filesystem::perms::sticky_bit) == std::filesystem::perms::none)
        std::filesystem::permissions(sockets, std::filesystem::perms::all |
                                                  std::filesystem::perms::sticky_bit);
}

void WaylandSession::StartPipeWire() {
    StartPart("pipewire", {"pipewire"});
    WaitForPart("pipewire",
                [&] { return std::filesystem::exists(Dir() / "runtime" / "pipewire-0"); });
    StartPart("wireplumber", {"wireplumber"});
}

void WaylandSession::StartPortal(const std::string& name, const QString& backEnd,
                                 const QString& busName) {
    const auto answers = [this](const QString& service, const QString& path, const QString& method,
                                const QStringList& args) {
        try {
            return Call(service, path, method, args).find("false") == std::string::npos;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    // Without the RemoteDesktop portal: mutter 51 starts XWayland with -enable-ei-portal, whose
    // XTEST then waits for the user's consent in that portal's dialog, and the tests' keys and
    // clicks never arrive. With no such portal XWayland takes XTEST as before. (Older portals,
    // such as Debian 12's, read no portals.conf and need none.)
    const std::string desktop = name.substr(name.rfind('-') + 1);
    WriteAsUser(ConfigHome() / "xdg-desktop-portal" / "portals.conf",
                "[preferred]\ndefault=" + desktop +
                    "\norg.freedesktop.impl.portal.RemoteDesktop=none");
    StartPart(name, {backEnd});
    WaitForPart(name, [&] {
        return answers("org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner", {busName});
    });
    StartPart("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"});
    // Asked by its unique name once it owns the well-known one: a call to the well-known name
    // before that would have the bus start a second portal.
    QString portal;
    WaitForPart("xdg-desktop-portal", [&] {
        if (!answers("org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", {"org.freedesktop.portal.Desktop"}))
            return false;
        // "(':1.7',)"
        const auto unique =
            QRegularExpression("'(:[0-9.]+)'")
                .match(QString::fromStdString(Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.GetNameOwner",
                                                   {"org.freedesktop.portal.Desktop"})));
        portal = unique.captured(1);
        return unique.hasMatch();
    });
    WaitForPart("xdg-desktop-portal's ScreenCast", [&] {
        return answers(portal, "/org/freedesktop/portal/desktop",
                       "org.freedesktop.DBus.Properties.Get",
                       {"org.freedesktop.portal.ScreenCast", "AvailableCursorModes"});
    });
}

std::string WaylandSession::Call(const QString& service, const QString& path, const QString& method,
                                 const QStringList& args, std::chrono::milliseconds timeout) const {
    return ChildProcess::RunForOutput(QStringList{"gdbus", "call", "--session", "--dest", service,
                                                  "--object-path", path, "--method", method} +
                                          args,
                                      ClientOptions(), timeout);
}

void WaylandSession::KillOwnerOf(const QString& busName) {
    const std::string reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", {busName});
    // "(uint32 1234,)"
    const auto match = QRegularExpression("uint32 (\\d+)").match(QString::fromStdString(reply));
    if (!match.hasMatch())
        throw std::runtime_error("no process owns " + busName.toStdString());
    ::kill(static_cast<pid_t>(match.captured(1).toInt()), SIGKILL);
}

void WaylandSession::KillPortal() {
    KillOwnerOf("org.freedesktop.portal.Desktop");
}

std::uint32_t WaylandSession::PortalSourceTypes() const {
    try {
        const std::string reply =
            Call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.DBus.Properties.Get",
                 {"org.freedesktop.portal.ScreenCast", "AvailableSourceTypes"});
        // "(<uint32 1>,)"
        const auto match = QRegularExpression("uint32 (\\d+)").match(QString::fromStdString(reply));
        return match.hasMatch() ? match.captured(1).toUInt() : 0;
    } catch (const std::runtime_error&) {
        // A portal that is going, or none.
        return 0;
    }
}

std::string WaylandSession::Logs() const {
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(Dir() / "logs"))
        logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    std::string text;
    for (const auto& log : logs)
        text += "--- " + log.filename().string() + "\n" + LogTail(log, 2000) + "\n";
    return text;
}

void WaylandSession::SendToInput(const QStringList& argv, const std::string& command) {
    if (!Input_)
        Input_.emplace(StartHelper(argv, "input"));
    Input_->Write(command + "\n");
    if (Input_->ReadLine(HelperTimeout) != "ok")
        throw std::runtime_error("the input helper failed at \"" + command + "\" (" +
                                 Input_->Describe() + "):\n" + Logs());
}

} // namespace prismet::xtest
