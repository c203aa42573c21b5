#include "XSession.h"

#include "TextFile.h"

#include <QTest>
#include <fstream>
#include <stdexcept>

namespace prismet::xtest {
namespace {

using Clock = std::chrono::steady_clock;

int Left(Clock::time_point deadline) {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

QString Path(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

} // namespace

XSession::XSession(Options options) : Options_(std::move(options)) {
    try {
        StartServer();
        if (!Options_.Monitors.empty())
            Tools().SetMonitors(Options_.Monitors);
        if (Options_.WindowManager)
            StartWindowManager();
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
    const auto deadline = Clock::now() + Options_.StartTimeout;
    const QString screen =
        QString("%1x%2x%3").arg(Options_.Width).arg(Options_.Height).arg(Options_.Depth);
    // -displayfd 1: the server takes the first free display and writes its number to stdout
    // once it accepts connections. -noreset: state such as monitors and selections must
    // survive moments with no client connected. -br: a known (black) root instead of the
    // stipple. -ac: no cookies to manage; with -nolisten tcp only local clients can reach it.
    QStringList argv{"Xvfb",      "-displayfd", "1",        "-screen",
                     "0",         screen,       "-dpi",     QString::number(Options_.Dpi),
                     "-nolisten", "tcp",        "-noreset", "-ac",
                     "-br"};
    for (std::size_t i = 0; i < Options_.MoreScreens.size(); ++i) {
        const Options::Screen& more = Options_.MoreScreens[i];
        argv << "-screen" << QString::number(i + 1)
             << QString("%1x%2x%3").arg(more.Width).arg(more.Height).arg(more.Depth);
    }
    for (const std::string& name : Options_.DisabledExtensions)
        argv << "-extension" << QString::fromStdString(name);
    Server_.emplace(argv,
                    ChildProcess::Options{.Env = Env(), .StderrFile = Path(Dir() / "Xvfb.log")});
    const auto number = Server_->ReadLine(std::chrono::milliseconds(Left(deadline)));
    if (!number || number->empty())
        Fail("Xvfb did not report a display within " +
                 std::to_string(Options_.StartTimeout.count()) + " ms (" + Server_->Describe() +
                 ")",
             ServerLog());
    DisplayNumber_ = std::stoi(*number);
    QProcessEnvironment& env = ClientEnv();
    env.insert("XDG_SESSION_TYPE", "x11");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("GDK_BACKEND", "x11");
    // A file that never exists, so no cookie from the real ~/.Xauthority is offered.
    OpenXDisplay(":" + std::to_string(DisplayNumber_), Dir() / "Xauthority");
}

void XSession::StartWindowManager() {
    const auto deadline = Clock::now() + Options_.StartTimeout;
    const std::filesystem::path path = Dir() / "openbox-rc.xml";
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
    <policy>Smart</policy>
    <center>yes</center>
    <monitor>Primary</monitor>
    <primaryMonitor>)"
        << Options_.OpenboxPrimaryMonitor << R"(</primaryMonitor>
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
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    out.close();
    WindowManager_.emplace(
        Launch({"openbox", "--config-file", Path(path)}, Path(Dir() / "openbox.log")));

    const XConnection& x = Connection();
    // Ready once the EWMH check window exists and vouches for itself, and the work area (set
    // late in openbox's start-up) is published.
    const bool ready = QTest::qWaitFor(
        [&] {
            if (!WindowManager_->Running())
                Fail("openbox exited during start-up (" + WindowManager_->Describe() + ")",
                     WindowManagerLog());
            const auto check = x.Property32(x.Root(), "_NET_SUPPORTING_WM_CHECK");
            if (!check || check->empty() || !x.Property32(x.Root(), "_NET_WORKAREA"))
                return false;
            try {
                return x.Property32(check->front(), "_NET_SUPPORTING_WM_CHECK") == check;
            } catch (const std::runtime_error&) {
                return false; // a stale check window
            }
        },
        Left(deadline));
    if (!ready)
        Fail("openbox on " + Display() + " did not become ready", WindowManagerLog());
}

void XSession::Stop() noexcept {
    try {
        CloseXDisplay();
        if (WindowManager_)
            WindowManager_->Terminate(std::chrono::seconds(2));
        WindowManager_.reset();
        // SIGTERM lets Xvfb remove its lock file and socket.
        if (Server_)
            Server_->Terminate(std::chrono::seconds(5));
        Server_.reset();
    } catch (...) {
        // The ChildProcess destructors still SIGKILL whatever is left.
    }
}

pid_t XSession::WindowManagerPid() const {
    if (!WindowManager_)
        throw std::logic_error("this session runs no window manager");
    return WindowManager_->Pid();
}

std::string XSession::ServerLog() const {
    return LogTail(Dir() / "Xvfb.log");
}

std::string XSession::WindowManagerLog() const {
    return LogTail(Dir() / "openbox.log");
}

} // namespace prismet::xtest
