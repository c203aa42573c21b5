#pragma once

#include "WaylandSession.h"

#include <filesystem>
#include <string>

namespace prismet::xtest {

// A headless KDE Plasma Wayland session of its own: a private D-Bus session bus, PipeWire and
// WirePlumber, KWin with one 1280×720 virtual output and XWayland, and the desktop portal with
// its KDE back end, all as WaylandSession runs them. Its X display, where X clients such as
// Prismet live, is XWayland's. KWin runs as a copy without the file capabilities it is
// installed with (an unprivileged user cannot use them), and lets any client use its
// restricted interfaces, as it does for the programs a Plasma desktop installs.
class KdeSession : public WaylandSession {
public:
    // Starts every part and returns once the portal offers its ScreenCast interface. Throws
    // Unavailable when a part cannot be started.
    KdeSession();
    ~KdeSession();

    // KWin's version, as "5.27.5".
    const std::string& KwinVersion() const { return Version_; }
    // KWin's major version, 5 or 6.
    int KwinMajor() const;

    // Runs `script` in KWin's scripting engine and gives what it print()ed, one line each.
    std::string RunKwinScript(const std::string& script);

private:
    // The copy of kwin_wayland the session runs.
    std::filesystem::path Kwin() const;
    void CopyKwin();
    void StartKwin();

    std::string Version_;
    int Scripts_ = 0;
};

} // namespace prismet::xtest
