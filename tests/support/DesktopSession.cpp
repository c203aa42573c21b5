#include "DesktopSession.h"

#include "Screenshot.h"

#include <QDir>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace prismet::xtest {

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
    std::filesystem::permissions(Dir_ / "runtime", std::filesystem::perms::owner_all);
    Env_.insert("XDG_RUNTIME_DIR", runtime);
    // A bus that fails at once, so no client reaches the desktop's real bus or autolaunches
    // one that would outlive the session; no accessibility bus to look for either.
    Env_.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus");
    Env_.insert("NO_AT_BRIDGE", "1");
    for (const char* name :
         {"WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "SESSION_MANAGER",
          "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
          "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",
          "QT_DEVICE_PIXEL_RATIO", "QT_SCALE_FACTOR_ROUNDING_POLICY", "GDK_SCALE", "GDK_DPI_SCALE"})
        Env_.remove(name);
}

DesktopSession::~DesktopSession() {
    CloseXDisplay();
    UnmountAll();
}

void DesktopSession::UnmountAll() const noexcept {
    // Mount points inside the folder, deepest first; mountinfo's fifth field, with a space,
    // tab, newline and backslash written as octal escapes.
    std::vector<std::string> inside;
    std::ifstream info("/proc/self/mountinfo");
    const std::string prefix = Dir_.string() + "/";
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string field, point;
        for (int i = 0; i < 5 && fields >> field; ++i)
            point = field;
        std::string path;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                const auto digit = [&](std::size_t at) {
                    return point[at] - '0';
                };
                path += static_cast<char>(digit(i + 1) * 64 + digit(i + 2) * 8 + digit(i + 3));
                i += 3;
            } else {
                path += point[i];
            }
        }
        if (path.rfind(prefix, 0) == 0)
            inside.push_back(path);
    }
    std::sort(inside.rbegin(), inside.rend());
    for (const std::string& point : inside) {
        // Detached: the FUSE server behind it may be gone, and then the mount only errs.
        if (::umount2(point.c_str(), MNT_DETACH) == 0)
            continue;
        try {
            ChildProcess::Run({"fusermount3", "-u", "-z", QString::fromStdString(point)},
                              ClientOptions());
        } catch (const std::runtime_error&) {
            // Nothing more to try; the folder's removal then says what is left.
        }
    }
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
    Tools_ = std::make_unique<XTools>(display, ClientOptions());
}

void DesktopSession::CloseXDisplay() noexcept {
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
    const auto path = std::filesystem::temp_directory_path() / ("prismet-" + name + ".png");
    Screenshot::Grab(Connection()).Save(path);
    return path;
}

} // namespace prismet::xtest
