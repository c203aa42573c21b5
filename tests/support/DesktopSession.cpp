#include "DesktopSession.h"

#include <QDir>
#include <stdexcept>

namespace prismet::xtest {

DesktopSession::DesktopSession()
    : Scratch_(QDir::tempPath() + "/prismet-session-XXXXXX"),
      Env_(QProcessEnvironment::systemEnvironment()) {
    if (!Scratch_.isValid())
        throw std::runtime_error("cannot create a session folder: " +
                                 Scratch_.errorString().toStdString());
    Dir_ = Scratch_.path().toStdString();
    const auto folder = [this](const char* name) {
        std::filesystem::create_directories(Dir_ / name);
        return QString::fromStdString((Dir_ / name).string());
    };
    Env_.insert("HOME", folder("home"));
    Env_.insert("XDG_CONFIG_HOME", folder("config"));
    Env_.insert("XDG_CACHE_HOME", folder("cache"));
    Env_.insert("XDG_DATA_HOME", folder("data"));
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

ChildProcess DesktopSession::Launch(const QStringList& argv, const QString& logFile) const {
    return ChildProcess(argv, {.Env = Env_, .StdoutFile = logFile, .StderrFile = logFile});
}

} // namespace prismet::xtest
