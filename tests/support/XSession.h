#pragma once

#include "Environment.h"
#include "Process.h"
#include "XConnection.h"
#include "XTools.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace prismet::xtest {

// A private X server (Xvfb) on a display number the server picks itself, optionally with
// openbox as window manager, torn down in the destructor. Nothing here reads this process's
// DISPLAY: children get the session's own through Env().
class XSession {
public:
    // Where openbox puts a new window that did not ask for a position.
    enum class Placement { Smart, UnderMouse };
    // Which monitor openbox places new windows on.
    enum class PlacementMonitor { Any, Mouse, Active, Primary };

    struct Options {
        int width = 1024;
        int height = 768;
        // Depth of the root window; exact colours need 24.
        int depth = 24;
        int dpi = 96;
        // Monitors to define before any client (the window manager included) starts;
        // empty keeps the server's single automatic monitor.
        std::vector<XTools::Monitor> monitors{};
        // Runs openbox with a fixed configuration of our own.
        bool windowManager = false;
        Placement placement = Placement::Smart;
        PlacementMonitor placementMonitor = PlacementMonitor::Primary;
        // openbox's own notion of the primary monitor, 1-based in its monitor order.
        int openboxPrimaryMonitor = 1;
        // Extensions the server leaves out (Xvfb's -extension NAME), e.g. "DAMAGE".
        std::vector<std::string> disabledExtensions{};
        // How long the server and the window manager may take to become ready.
        std::chrono::milliseconds startTimeout{15000};
    };

    // Starts the server (and window manager) and returns once they are ready. Throws
    // std::runtime_error with the tail of their logs if either fails or times out.
    XSession();
    explicit XSession(Options options);
    // Stops the window manager, helpers and server; removes the session's files.
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // ":N".
    [[nodiscard]] const std::string& Display() const { return display_; }
    [[nodiscard]] int DisplayNumber() const { return displayNumber_; }
    [[nodiscard]] const Options& GetOptions() const { return options_; }

    // The environment for clients of this session: DISPLAY, an Xauthority file of its own,
    // QT_QPA_PLATFORM=xcb, no WAYLAND_DISPLAY or session bus, and XDG config / cache /
    // data / runtime directories inside the session so settings never touch the real home.
    [[nodiscard]] const Environment& Env() const { return env_; }
    // The session's XDG_CONFIG_HOME, for seeding or checking a client's settings.
    [[nodiscard]] std::filesystem::path ConfigHome() const { return dir_ / "config"; }
    // Scratch space that lives as long as the session.
    [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }

    // Starts a client of this session: `options.env` is applied on top of Env().
    [[nodiscard]] Process Launch(std::vector<std::string> argv,
                                 Process::Options options = {}) const;

    // Input and queries on this display.
    [[nodiscard]] XTools& Tools() { return *tools_; }
    // A connection kept open for the whole session.
    [[nodiscard]] const XConnection& Connection() const { return *connection_; }

    [[nodiscard]] pid_t ServerPid() const { return server_->Pid(); }
    [[nodiscard]] bool HasWindowManager() const { return windowManager_.has_value(); }
    // Throws if there is none.
    [[nodiscard]] pid_t WindowManagerPid() const;

    // What the server / window manager have logged so far (their stdout and stderr).
    [[nodiscard]] std::string ServerLog() const;
    [[nodiscard]] std::string WindowManagerLog() const;

private:
    void StartServer();
    void StartWindowManager();
    void WriteOpenboxConfig(const std::filesystem::path& path) const;
    void Stop() noexcept;
    [[noreturn]] void Fail(const std::string& what, const std::string& log) const;

    Options options_;
    std::filesystem::path dir_;
    std::string display_;
    int displayNumber_ = -1;
    Environment env_;
    std::optional<Process> server_;
    std::optional<Process> windowManager_;
    std::optional<XConnection> connection_;
    std::unique_ptr<XTools> tools_;
};

} // namespace prismet::xtest
