#pragma once

#include "Point.h"
#include "Rect.h"
#include "WaylandSession.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace prismet::xtest {

// A headless KDE Plasma Wayland session of its own: a private D-Bus session bus, PipeWire and
// WirePlumber, KWin with one 1280×720 virtual output and XWayland, and the desktop portal with
// its KDE back end, all as WaylandSession runs them. Its X display, where X clients such as
// Prismet live, is XWayland's. KWin runs as a copy without the file capabilities it is
// installed with (an unprivileged user cannot use them), and lets any client use its
// restricted interfaces, as it does for the programs a Plasma desktop installs. The portal's
// back end tells assistive technologies what its dialogs show (AT-SPI), for clicks into them.
class KdeSession : public WaylandSession {
public:
    // One object of a window's content, as assistive technologies read it.
    struct Accessible {
        // AT-SPI's role name ("push button", "label") and the object's name (a label's text).
        std::string Role;
        std::string Name;
        // Where it shows, in the desktop's logical pixels.
        Rect Place;
    };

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

    // Input through KWin's fake input, to native windows too, each returning once KWin has
    // taken it: the pointer moved to logical `to` of the desktop, its left button clicked, the
    // key with evdev code `code` typed.
    void MovePointer(Point to);
    void ClickPointer();
    void PressKey(std::uint32_t code);

    // Where the window of class `resourceClass` shows its content (without KWin's frame), in
    // the desktop's logical pixels; none while KWin shows no such window.
    std::optional<Rect> WindowContent(const std::string& resourceClass);
    // Every accessible object of the program named `application` on the accessibility bus,
    // placed on the desktop as its one window of class `resourceClass` shows it; none while
    // that window is not shown.
    std::vector<Accessible> Accessibles(const std::string& application,
                                        const std::string& resourceClass);

private:
    // The copy of kwin_wayland the session runs.
    std::filesystem::path Kwin() const;
    void CopyKwin();
    // The input helper's command line, with the desktop's size.
    static QStringList InputHelper();
    void StartKwin();

    std::string Version_;
    int Scripts_ = 0;
};

} // namespace prismet::xtest
