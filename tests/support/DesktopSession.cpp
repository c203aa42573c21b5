/*
 * Builds the isolated surroundings in which a test's desktop programs run: a scratch folder, an
 * environment that points into it, an optional other user and, on request, a private bus. Programs
 * are started from ClientOptions(), which copies Env_ at that moment, so StartBus() and
 * OpenXDisplay() affect only what is launched after them. Parts stay in Parts_ until the session
 * ends, while clients and helpers belong to the caller. Parts and helpers log into one folder,
 * whose tails go into the failure messages.
 */
#include "DesktopSession.h"

#include "Screenshot.h"
#include "TextFile.h"

#include <QDir>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// How long a helper may take to say it is ready.
constexpr auto HelperTimeout = 30s;

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The policy lets any client own any name and see all traffic, so no service needs a policy file
// of its own on this bus.
std::string BusConfig(bool standardServices, const std::filesystem::path& socket) {
    // The standard service folders make the installed portal activatable; without them
    // nothing answers that the caller did not start.
    const std::string services = standardServices ? "  <standard_session_servicedirs/>\n" : "";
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

DesktopSession::DesktopSession(std::optional<ChildProcess::User> user)
    : Scratch_(QDir::tempPath() + "/prismet-session-XXXXXX"),
      Env_(QProcessEnvironment::systemEnvironment()), User_(user) {
    if (!Scratch_.isValid())
        throw std::runtime_error("cannot create a session folder: " +
                                 Scratch_.errorString().toStdString());
    Dir_ = Scratch_.path().toStdString();
    // Another user must be able to pass through to the folders it owns inside.
    if (User_)
        std::filesystem::permissions(Dir_, std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    // Makes one folder of the session and hands it to the session's user, since a folder made by
    // root would not be writable for that user. Returns the path in the form Env_ takes.
    const auto folder = [this](const char* name) {
        const std::filesystem::path path = Dir_ / name;
        std::filesystem::create_directories(path);
        if (User_ && ::chown(path.c_str(), User_->Uid, User_->Gid) != 0)
            throw std::runtime_error("cannot hand " + path.string() + " to the session's user");
        return QString::fromStdString(path.string());
    };
    Env_.insert("HOME", folder("home"));
    Env_.insert("XDG_CONFIG_HOME", folder("config"));
    Env_.insert("XDG_CACHE_HOME", folder("cache"));
    Env_.insert("XDG_DATA_HOME", folder("data"));
    Env_.insert("XDG_STATE_HOME", folder("state"));
    // Qt insists on a private runtime folder.
    const QString runtime = folder("runtime");
    // Replaces the whole mode with 0700 instead of adding to it, so group and other bits left by
    // the umask are gone.
    std::filesystem::permissions(Dir_ / "runtime", std::filesystem::perms::owner_all);
    Env_.insert("XDG_RUNTIME_DIR", runtime);
    // A bus that fails at once, so no client reaches the desktop's real bus or autolaunches
    // one that would outlive the session; no accessibility bus to look for either.
    Env_.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus");
    Env_.insert("NO_AT_BRIDGE", "1");
    // Env_ began as a copy of the caller's environment, so these have to be taken out one by one.
    // DISPLAY comes back in OpenXDisplay(), with the session's own value.
    for (const char* name :
         {"WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "SESSION_MANAGER",
          "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
          "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",
          "QT_DEVICE_PIXEL_RATIO", "QT_SCALE_FACTOR_ROUNDING_POLICY", "GDK_SCALE", "GDK_DPI_SCALE"})
        Env_.remove(name);
}

DesktopSession::~DesktopSession() {
    // Members are destroyed in reverse order of declaration, so Parts_ would go first and could
    // take the X server with it. Closing here ends the tools and the connection while that server
    // can still be running.
    CloseXDisplay();
}

ChildProcess::Options DesktopSession::ClientOptions() const {
    return {.Env = Env_, .As = User_};
}

ChildProcess DesktopSession::Launch(const QStringList& argv, const QString& logFile) const {
    ChildProcess::Options options = ClientOptions();
    options.StdoutFile = logFile;
    options.StderrFile = logFile;
    return ChildProcess(argv, options);
}

void DesktopSession::WriteAsUser(const std::filesystem::path& file, const std::string& text) const {
    // The path and the text travel as $0 and $1 and are not pasted into the script, so spaces and
    // quotes in them are not parsed by the shell. An existing file is replaced.
    ChildProcess::RunForOutput(
        {"sh", "-c", "mkdir -p \"$(dirname \"$0\")\" && echo \"$1\" > \"$0\"",
         QString::fromStdString(file.string()), QString::fromStdString(text)},
        ClientOptions());
}

void DesktopSession::OpenXDisplay(const std::string& display,
                                  const std::filesystem::path& authority) {
    Display_ = display;
    Env_.insert("DISPLAY", QString::fromStdString(display));
    Env_.insert("XAUTHORITY", QString::fromStdString(authority.string()));
    Connection_.emplace(display, authority);
    // Must come after DISPLAY and XAUTHORITY are set, because the tools get a copy of the
    // environment as it is now.
    Tools_ = std::make_unique<XTools>(display, ClientOptions());
}

void DesktopSession::CloseXDisplay() noexcept {
    // Resetting an empty member does nothing, so a session type may call this early and the
    // destructor again later.
    Tools_.reset();
    Connection_.reset();
}

XTools& DesktopSession::Tools() {
    if (!Tools_)
        throw std::logic_error("the session has no X display yet");
    return *Tools_;
}

const XConnection& DesktopSession::Connection() const {
    if (!Connection_)
        throw std::logic_error("the session has no X display yet");
    return *Connection_;
}

std::filesystem::path DesktopSession::SaveScreen(const std::string& name) const {
    // Lies outside Dir_, so the picture outlives the session; the same name gives the same path
    // again.
    const auto path = std::filesystem::temp_directory_path() / ("prismet-" + name + ".png");
    Screenshot::Grab(Connection()).Save(path);
    return path;
}

std::optional<ChildProcess::User> DesktopSession::UnprivilegedUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    return ChildProcess::User{.Uid = 65534, .Gid = 65534};
}

std::filesystem::path DesktopSession::LogOf(const std::string& name) const {
    return Dir_ / "logs" / (name + ".log");
}

void DesktopSession::StartBus(Activation activation) {
    const std::filesystem::path socket = Dir_ / "runtime" / "bus";
    const std::filesystem::path config = Dir_ / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config) << BusConfig(activation == Activation::Installed, socket);
    Env_.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Path(socket));
    StartPart("dbus", {"dbus-daemon", "--nofork", "--config-file=" + Path(config)});
    // Returning before the socket exists would let a client start with nothing to connect to.
    WaitForPart("the session bus", [&] { return std::filesystem::exists(socket); });
}

ChildProcess& DesktopSession::StartPart(const std::string& name, const QStringList& argv) {
    std::filesystem::create_directories(Dir_ / "logs");
    ChildProcess::Options options = ClientOptions();
    options.StdoutFile = options.StderrFile = Path(LogOf(name));
    options.Stop = ChildProcess::Shutdown::LeaderFirst;
    try {
        // The reference points into a vector, so the next StartPart() may invalidate it; use it
        // before then.
        return Parts_.emplace_back(argv, options);
    } catch (const std::runtime_error& error) {
        throw Unavailable(error.what());
    }
}

void DesktopSession::StopParts() noexcept {
    try {
        // Each part gets its own five seconds before SIGKILL, so the waits can add up.
        for (auto part = Parts_.rbegin(); part != Parts_.rend(); ++part)
            part->Terminate(5s);
    } catch (...) {
        // The ChildProcess destructors still SIGKILL whatever is left.
    }
}

ChildProcess DesktopSession::StartHelper(const QStringList& argv, const std::string& name) const {
    std::filesystem::create_directories(Dir_ / "logs");
    ChildProcess::Options options = ClientOptions();
    // An empty name means a pipe, replacing the null device that is the default. StdoutFile stays
    // empty too, since WaitForReady() reads the piped stdout.
    options.StdinFile.clear();
    options.StderrFile = Path(LogOf(name));
    ChildProcess helper(argv, options);
    try {
        helper.WaitForReady(HelperTimeout);
    } catch (const std::runtime_error& error) {
        // Adds the helper's stderr, which went to the log and not to the pipe. Leaving by this
        // exception destroys the helper, which kills its group.
        throw std::runtime_error(error.what() + std::string(":\n") + LogTail(LogOf(name)));
    }
    return helper;
}

ChildProcess DesktopSession::ShowNativeWindow(std::uint32_t rgb) const {
    char hex[8];
    // The mask keeps the number to six digits, which fit the buffer with their terminator: 0xFF
    // becomes 0000FF.
    std::snprintf(hex, sizeof hex, "%06X", rgb & 0xFFFFFFU);
    return StartHelper({PRISMET_WAYLAND_PATTERN_PATH, hex}, "native-window");
}

ChildProcess DesktopSession::ShowNativeCoordinates(const std::string& title) const {
    return StartHelper({PRISMET_WAYLAND_PATTERN_PATH, "coords", QString::fromStdString(title)},
                       "native-window-" + title);
}

std::uint32_t DesktopSession::CoordinateColor(int x, int y) {
    const auto column = static_cast<std::uint32_t>(x);
    const auto row = static_cast<std::uint32_t>(y);
    // Red and green hold the low eight bits of x and y, blue the next four bits of each, so
    // colours are unique up to 4095 either way. For (1000, 300), 0x3E8 and 0x12C give 0xE82C31.
    return (column & 0xFFU) << 16 | (row & 0xFFU) << 8 | ((column >> 8) & 0xFU) << 4 |
           ((row >> 8) & 0xFU);
}

std::string DesktopSession::Logs() const {
    std::vector<std::filesystem::path> logs;
    if (std::filesystem::exists(Dir_ / "logs"))
        for (const auto& entry : std::filesystem::directory_iterator(Dir_ / "logs"))
            logs.push_back(entry.path());
    // Directory iteration has no fixed order; sorting keeps the message the same from run to run.
    std::sort(logs.begin(), logs.end());
    std::string text;
    for (const auto& log : logs)
        text += "--- " + log.filename().string() + "\n" + LogTail(log, 2000) + "\n";
    return text;
}

} // namespace prismet::xtest
