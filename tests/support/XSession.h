#pragma once

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "XConnection.h"
#include "XTools.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace prismet::xtest {

// A private X server (Xvfb) on a display number the server picks itself, optionally with
// openbox as window manager, torn down in the destructor. Nothing here reads this process's
// DISPLAY: clients get the session's own through Env(). Its display, connection and tools are
// DesktopSession's.
class XSession : public DesktopSession {
public:
    struct Options {
        int Width = 1024;
        int Height = 768;
        // Depth of the root window; exact colours need 24.
        int Depth = 24;
        int Dpi = 96;
        // Monitors to define before any client (the window manager included) starts;
        // empty keeps the server's single automatic monitor.
        std::vector<XTools::Monitor> Monitors{};
        // Runs openbox with a fixed configuration of our own: no key bindings, new windows
        // placed smartly on the primary monitor and focused.
        bool WindowManager = false;
        // openbox's own notion of the primary monitor, 1-based in its monitor order.
        int OpenboxPrimaryMonitor = 1;
        // X screens after the first (Xvfb's -screen 1 WIDTHxHEIGHTxDEPTH and so on), each with a
        // root and coordinates of its own; the clients' display names the first.
        struct Screen {
            int Width = 1024;
            int Height = 768;
            int Depth = 24;
        };
        std::vector<Screen> MoreScreens{};
        // Extensions the server leaves out (Xvfb's -extension NAME), e.g. "DAMAGE", to see how
        // clients do without them.
        std::vector<std::string> DisabledExtensions{};
        // How long the server and the window manager may take to become ready.
        std::chrono::milliseconds StartTimeout{15000};
    };

    // Options with the window manager, the usual desktop for a test of the window.
    static Options WithWindowManager(Options options) {
        options.WindowManager = true;
        return options;
    }
    static Options WithWindowManager() { return WithWindowManager(Options{}); }

    // Starts the server (and window manager) and returns once they are ready. Throws
    // std::runtime_error with the tail of their logs if either fails or times out.
    XSession() : XSession(Options{}) {}
    explicit XSession(Options options);
    // Stops the window manager, helpers and server; removes the session's files.
    ~XSession();

    // N of Display().
    int DisplayNumber() const { return DisplayNumber_; }

    // The X server, e.g. for its CPU time.
    ChildProcess& Server() { return *Server_; }
    pid_t ServerPid() const { return Server_->Pid(); }
    // Throws if there is none.
    pid_t WindowManagerPid() const;

    // What the server / window manager have logged so far.
    std::string ServerLog() const;
    std::string WindowManagerLog() const;

private:
    void StartServer();
    void StartWindowManager();
    void Stop() noexcept;
    [[noreturn]] void Fail(const std::string& what, const std::string& log) const;

    Options Options_;
    int DisplayNumber_ = -1;
    std::optional<ChildProcess> Server_;
    std::optional<ChildProcess> WindowManager_;
};

} // namespace prismet::xtest
