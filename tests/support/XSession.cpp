#include "XSession.h"

#include "TextFile.h"
#include "WaitFor.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace prismet::xtest {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path MakeSessionDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "prismet-xsession-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    }
    return pattern;
}

std::string ReadTail(const std::filesystem::path& path, std::size_t limit = 4000) {
    std::string text = ReadTextFile(path).value_or("(no log at " + path.string() + ")");
    if (text.size() > limit) {
        text = "..." + text.substr(text.size() - limit);
    }
    return text;
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

const char* PlacementName(XSession::Placement placement) {
    return placement == XSession::Placement::UnderMouse ? "UnderMouse" : "Smart";
}

const char* MonitorName(XSession::PlacementMonitor monitor) {
    switch (monitor) {
    case XSession::PlacementMonitor::Any:
        return "Any";
    case XSession::PlacementMonitor::Mouse:
        return "Mouse";
    case XSession::PlacementMonitor::Active:
        return "Active";
    case XSession::PlacementMonitor::Primary:
        return "Primary";
    }
    return "Primary";
}

} // namespace

XSession::XSession() : XSession(Options{}) {
}

XSession::XSession(Options options) : options_(std::move(options)), dir_(MakeSessionDir()) {
    try {
        StartServer();
        if (!options_.monitors.empty()) {
            tools_->SetMonitors(options_.monitors);
        }
        if (options_.windowManager) {
            StartWindowManager();
        }
    } catch (...) {
        Stop();
        throw;
    }
}

XSession::~XSession() {
    Stop();
}

void XSession::Fail(const std::string& what, const std::string& log) const {
    throw std::runtime_error(what + "\n----- log -----\n" + log + "\n---------------");
}

void XSession::StartServer() {
    const auto deadline = Clock::now() + options_.startTimeout;
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    const std::string screen = std::to_string(options_.width) + "x" +
                               std::to_string(options_.height) + "x" +
                               std::to_string(options_.depth);
    // -displayfd: the server takes the first free display and reports it once it accepts
    // connections. -noreset: state such as monitors and selections must survive moments
    // with no client connected. -br: a known (black) root instead of the stipple. -ac: no
    // cookies to manage; with -nolisten tcp only local clients can reach the server anyway.
    std::vector<std::string> argv{
        "Xvfb",      "-displayfd", "3",        "-screen",
        "0",         screen,       "-dpi",     std::to_string(options_.dpi),
        "-nolisten", "tcp",        "-noreset", "-ac",
        "-br"};
    for (const std::string& name : options_.disabledExtensions)
        argv.insert(argv.end(), {"-extension", name});
    server_.emplace(std::move(argv), Process::Options{.env = Environment().Unset("DISPLAY"),
                                                      .logFile = dir_ / "Xvfb.log",
                                                      .passFds = {writeEnd.Get()}});
    writeEnd.Reset();

    std::string reported;
    while (reported.find('\n') == std::string::npos) {
        const auto left = Left(deadline);
        if (left.count() == 0) {
            Fail("Xvfb did not report a display within " +
                     std::to_string(options_.startTimeout.count()) + " ms",
                 ServerLog());
        }
        pollfd entry{readEnd.Get(), POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready <= 0) {
            continue;
        }
        std::array<char, 32> chunk{};
        const ssize_t got = ::read(readEnd.Get(), chunk.data(), chunk.size());
        if (got > 0) {
            reported.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            const auto status = server_->Wait(std::chrono::seconds(2));
            Fail("Xvfb exited before it was ready (" +
                     (status ? status->Describe() : std::string("still running")) + ")",
                 ServerLog());
        }
    }
    displayNumber_ = std::atoi(reported.c_str());
    display_ = ":" + std::to_string(displayNumber_);

    WaitFor([&] { return XConnection::CanConnect(display_); }, Left(deadline),
            "Xvfb on " + display_ + " to accept connections");
    connection_.emplace(display_);

    const std::filesystem::path runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    // Qt insists on a private runtime directory.
    ::chmod(runtime.c_str(), 0700);
    env_.Set("DISPLAY", display_)
        // A file that never exists, so no cookie from the real ~/.Xauthority is offered.
        .Set("XAUTHORITY", dir_ / "Xauthority")
        .Unset("WAYLAND_DISPLAY")
        .Set("XDG_SESSION_TYPE", "x11")
        .Unset("XDG_CURRENT_DESKTOP")
        .Unset("DESKTOP_SESSION")
        .Set("XDG_CONFIG_HOME", ConfigHome())
        .Set("XDG_CACHE_HOME", dir_ / "cache")
        .Set("XDG_DATA_HOME", dir_ / "data")
        .Set("XDG_RUNTIME_DIR", runtime)
        // A bus address that fails at once, so no client reaches the desktop's real bus
        // or autolaunches one that would outlive the test.
        .Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string())
        .Set("QT_QPA_PLATFORM", "xcb");
    // Whatever the developer's desktop sets to restyle or rescale Qt stays out; a test that
    // wants one of these passes it explicitly.
    for (const char* name :
         {"QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
          "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",
          "QT_DEVICE_PIXEL_RATIO", "QT_SCALE_FACTOR_ROUNDING_POLICY"}) {
        env_.Unset(name);
    }
    std::filesystem::create_directories(ConfigHome());
    tools_ = std::make_unique<XTools>(display_, env_);
}

void XSession::WriteOpenboxConfig(const std::filesystem::path& path) const {
    // No key bindings at all, so every chord a test sends reaches the client; no margins,
    // resistance or animation, so geometry and timing do not depend on the theme's mood.
    std::ofstream out(path);
    out << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <resistance><strength>0</strength><screen_edge_strength>0</screen_edge_strength></resistance>
  <focus>
    <focusNew>yes</focusNew><followMouse>no</followMouse><focusLast>yes</focusLast>
    <underMouse>no</underMouse><focusDelay>0</focusDelay><raiseOnFocus>no</raiseOnFocus>
  </focus>
  <placement>
    <policy>)"
        << PlacementName(options_.placement) << R"(</policy>
    <center>yes</center>
    <monitor>)"
        << MonitorName(options_.placementMonitor) << R"(</monitor>
    <primaryMonitor>)"
        << options_.openboxPrimaryMonitor << R"(</primaryMonitor>
  </placement>
  <theme>
    <name>Clearlooks</name><titleLayout>NLIMC</titleLayout><keepBorder>yes</keepBorder>
    <animateIconify>no</animateIconify>
    <font place="ActiveWindow"><name>DejaVu Sans</name><size>9</size><weight>Bold</weight><slant>Normal</slant></font>
    <font place="InactiveWindow"><name>DejaVu Sans</name><size>9</size><weight>Bold</weight><slant>Normal</slant></font>
    <font place="MenuHeader"><name>DejaVu Sans</name><size>9</size></font>
    <font place="MenuItem"><name>DejaVu Sans</name><size>9</size></font>
    <font place="OnScreenDisplay"><name>DejaVu Sans</name><size>9</size></font>
  </theme>
  <desktops><number>1</number><firstdesk>1</firstdesk><popupTime>0</popupTime></desktops>
  <resize><drawContents>yes</drawContents><popupShow>Never</popupShow></resize>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse>
    <dragThreshold>1</dragThreshold><doubleClickTime>500</doubleClickTime>
    <screenEdgeWarpTime>0</screenEdgeWarpTime>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
      <mousebind button="Left" action="Drag"><action name="Move"/></mousebind>
    </context>
  </mouse>
  <menu><hideDelay>0</hideDelay><middle>no</middle><submenuShowDelay>0</submenuShowDelay></menu>
  <applications></applications>
</openbox_config>
)";
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void XSession::StartWindowManager() {
    const auto deadline = Clock::now() + options_.startTimeout;
    const std::filesystem::path config = dir_ / "openbox-rc.xml";
    WriteOpenboxConfig(config);
    windowManager_.emplace(std::vector<std::string>{"openbox", "--config-file", config.string()},
                           Process::Options{.env = env_, .logFile = dir_ / "openbox.log"});

    const XConnection& x = *connection_;
    WaitFor(
        [&] {
            if (!windowManager_->Running()) {
                Fail("openbox exited during start-up (" + windowManager_->Wait({})->Describe() +
                         ")",
                     WindowManagerLog());
            }
            // Ready once the EWMH check window exists and vouches for itself, and the work
            // area (set late in openbox's start-up) is published.
            const auto check = x.Property32(x.Root(), "_NET_SUPPORTING_WM_CHECK");
            if (!check || check->empty() || !x.Property32(x.Root(), "_NET_WORKAREA")) {
                return false;
            }
            try {
                return x.Property32(check->front(), "_NET_SUPPORTING_WM_CHECK") == check;
            } catch (const std::runtime_error&) {
                return false; // a stale check window
            }
        },
        Left(deadline), "openbox on " + display_ + " to become ready");
}

void XSession::Stop() noexcept {
    try {
        tools_.reset();
        if (windowManager_) {
            windowManager_->Terminate(std::chrono::seconds(2));
            windowManager_.reset();
        }
        connection_.reset();
        if (server_) {
            // SIGTERM lets Xvfb remove its lock file and socket.
            server_->Terminate(std::chrono::seconds(5));
            server_.reset();
        }
    } catch (...) {
        // The Process destructors still SIGKILL whatever is left.
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Process XSession::Launch(std::vector<std::string> argv, Process::Options options) const {
    Environment env = env_;
    env.Merge(options.env);
    options.env = std::move(env);
    return Process(std::move(argv), std::move(options));
}

pid_t XSession::WindowManagerPid() const {
    if (!windowManager_) {
        throw std::logic_error("this session runs no window manager");
    }
    return windowManager_->Pid();
}

std::string XSession::ServerLog() const {
    return ReadTail(dir_ / "Xvfb.log");
}
std::string XSession::WindowManagerLog() const {
    return ReadTail(dir_ / "openbox.log");
}

} // namespace prismet::xtest
