#include "KdeSession.h"

#include "TextFile.h"

#include <QDir>
#include <QRegularExpression>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The virtual output's size, in logical pixels.
constexpr int Width = 1280;
constexpr int Height = 720;

// Where Debian puts the KDE portal's back end (Debian 12 and unstable alike).
const QString KdePortal = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";

} // namespace

KdeSession::KdeSession() {
    QProcessEnvironment& env = ClientEnv();
    env.insert("XDG_CURRENT_DESKTOP", "KDE");
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("LANG", "C.UTF-8");
    // Each program picks its own platform, as in a real session: Prismet XWayland, Qt Wayland.
    env.remove("QT_QPA_PLATFORM");
    try {
        CopyKwin();
        const std::string version =
            ChildProcess::RunForOutput({Path(Kwin()), "--version"}, ClientOptions(), 10s);
        const auto match =
            QRegularExpression("(\\d+\\.\\d+[.\\d]*)").match(QString::fromStdString(version));
        if (!match.hasMatch())
            throw Unavailable("kwin_wayland gives no version: " + version);
        Version_ = match.captured(1).toStdString();
    } catch (const std::runtime_error& error) {
        throw Unavailable(std::string("no kwin_wayland here: ") + error.what());
    }
    if (!std::filesystem::exists(KdePortal.toStdString()))
        throw Unavailable("no xdg-desktop-portal-kde here");
    try {
        StartBus(true);
        StartPipeWire();
        StartKwin();
        // Plasma's own programs, the portal among them, know they are in Plasma by these; KWin
        // 6 itself fails to start with both set, so it does not get them.
        ClientEnv().insert("KDE_FULL_SESSION", "true");
        ClientEnv().insert("KDE_SESSION_VERSION", QString::number(KwinMajor()));
        ChildProcess::RunForOutput({"dbus-update-activation-environment", "WAYLAND_DISPLAY",
                                    "DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP",
                                    "KDE_FULL_SESSION", "KDE_SESSION_VERSION"},
                                   ClientOptions());
        // KWin 6 has the bus start a portal at once, before the KDE back end is there to give
        // it a ScreenCast interface: that one goes.
        if (Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", {"org.freedesktop.portal.Desktop"})
                .find("true") != std::string::npos)
            KillPortal();
        StartPortal("xdg-desktop-portal-kde", KdePortal, "org.freedesktop.impl.portal.desktop.kde");
    } catch (...) {
        Stop();
        throw;
    }
}

KdeSession::~KdeSession() {
    Stop();
}

int KdeSession::KwinMajor() const {
    return std::stoi(Version_);
}

std::filesystem::path KdeSession::Kwin() const {
    // It must keep its name, which KWin's own platform plug-in checks.
    return Dir() / "bin" / "kwin_wayland";
}

void KdeSession::CopyKwin() {
    // The installed one carries file capabilities, and an unprivileged user cannot even start
    // it; a copy has none.
    std::filesystem::create_directories(Kwin().parent_path());
    const std::string installed =
        ChildProcess::RunForOutput({"sh", "-c", "command -v kwin_wayland"}, ClientOptions(), 5s);
    std::filesystem::copy_file(QString::fromStdString(installed).trimmed().toStdString(), Kwin());
}

void KdeSession::StartKwin() {
    MakeXSocketFolder();
    const std::filesystem::path bin = Kwin().parent_path();
    // KWin starts the applications it is given once XWayland is up (KWin 6: once it listens
    // for X clients, starting XWayland at the first one), with the session's display in their
    // environment: this one writes it down. Neither version hands out a cookie, and XWayland
    // then lets in only the session's own user, so it also lets in the harness's, for the
    // harness's own connection.
    const std::filesystem::path displayFile = Dir() / "runtime" / "kwin-display";
    const std::filesystem::path reporter = bin / "report-display";
    const passwd* caller = ::getpwuid(::geteuid());
    const std::string grant =
        caller != nullptr ? "xhost +si:localuser:" + std::string(caller->pw_name) + " >/dev/null\n"
                          : "";
    std::ofstream(reporter) << "#!/bin/sh\n"
                            << grant << "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > "
                            << displayFile.string() << ".new && mv " << displayFile.string()
                            << ".new " << displayFile.string() << "\n";
    std::filesystem::permissions(
        reporter, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
    ClientEnv().insert("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
    // What scripts print, for RunKwinScript().
    ClientEnv().insert("QT_LOGGING_RULES",
                       "kwin_scripting.debug=true;js.debug=true;qml.debug=true");
    ClientEnv().insert("QT_FORCE_STDERR_LOGGING", "1");
    ChildProcess& part =
        StartPart("kwin", {Path(Kwin()), "--virtual", "--xwayland", "--width",
                           QString::number(Width), "--height", QString::number(Height), "--socket",
                           "wayland-prismet", Path(reporter)});
    ClientEnv().remove("KWIN_WAYLAND_NO_PERMISSION_CHECKS");
    ClientEnv().remove("QT_LOGGING_RULES");
    ClientEnv().remove("QT_FORCE_STDERR_LOGGING");
    ClientEnv().insert("WAYLAND_DISPLAY", "wayland-prismet");
    std::string display;
    std::filesystem::path authority = Dir() / "no-xauthority";
    WaitForPart("KWin with XWayland", [&] {
        if (!part.Running())
            throw Unavailable("KWin exited.\n" + Logs());
        const std::optional<std::string> text = ReadTextFile(displayFile);
        if (!text)
            return false;
        const QStringList lines = QString::fromStdString(*text).split('\n');
        display = lines.value(0).toStdString();
        if (!lines.value(1).isEmpty())
            authority = lines.value(1).toStdString();
        return !display.empty() && XConnection::CanConnect(display, authority);
    });
    OpenXDisplay(display, authority);
}

std::string KdeSession::RunKwinScript(const std::string& script) {
    const std::string name = "prismet" + std::to_string(++Scripts_);
    const std::filesystem::path file = Dir() / "runtime" / (name + ".js");
    // KWin reads it as the session's user; what it prints goes to its log, marked.
    WriteAsUser(file, "print('" + name + " begins');\n" + script + "\nprint('" + name + " ends');");
    const std::string id = Call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript",
                                {Path(file), QString::fromStdString(name)});
    const auto number =
        QRegularExpression("\\((?:int32 )?(\\d+),").match(QString::fromStdString(id));
    if (!number.hasMatch())
        throw std::runtime_error("KWin did not load the script: " + id);
    // KWin 6 puts a script's object below /Scripting, KWin 5 at the root.
    try {
        Call("org.kde.KWin", "/Scripting/Script" + number.captured(1), "org.kde.kwin.Script.run",
             {});
    } catch (const std::runtime_error&) {
        Call("org.kde.KWin", "/" + number.captured(1), "org.kde.kwin.Script.run", {});
    }
    std::string output;
    const QRegularExpression begins(QString::fromStdString(name + " begins"));
    const QRegularExpression ends(QString::fromStdString(name + " ends"));
    WaitForPart("KWin's script " + name, [&] {
        const QString log = QString::fromStdString(ReadTextFile(LogOf("kwin")).value_or(""));
        const auto from = begins.match(log);
        const auto to = ends.match(log);
        if (!from.hasMatch() || !to.hasMatch())
            return false;
        output = log.mid(from.capturedEnd(), to.capturedStart() - from.capturedEnd()).toStdString();
        return true;
    });
    Call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript",
         {QString::fromStdString(name)});
    return output;
}

void KdeSession::MovePointer(Point to) {
    SendToInput(InputHelper(), "move " + std::to_string(to.X) + " " + std::to_string(to.Y) + " " +
                                   std::to_string(Width) + " " + std::to_string(Height));
}

void KdeSession::ClickPointer() {
    SendToInput(InputHelper(), "click");
}

void KdeSession::PressKey(std::uint32_t code) {
    SendToInput(InputHelper(), "key " + std::to_string(code));
}

QStringList KdeSession::InputHelper() {
    return {PRISMET_WAYLAND_POINTER_PATH, QString::number(Width), QString::number(Height)};
}

} // namespace prismet::xtest
