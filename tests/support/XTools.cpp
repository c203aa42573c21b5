#include "XTools.h"

#include "XcbReply.h"

#include <QDir>
#include <QTest>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <xcb/xcb.h>

namespace prismet::xtest {
namespace {

long ParseLong(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str() || errno != 0)
        throw std::runtime_error("cannot parse " + what + " from '" + text + "'");
    return value;
}

// The integer after `label` in xwininfo-style "label  value" output.
int FieldAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos)
        throw std::runtime_error("no '" + label + "' in output:\n" + text);
    return static_cast<int>(ParseLong(text.substr(at + label.size()), label));
}

// The value in one xprop line, or nothing for "not found" / "no such atom".
std::optional<std::string> PropertyValue(const ChildProcess& xprop, std::string_view name) {
    if (!xprop.Ok())
        throw std::runtime_error(xprop.Report());
    std::string line = xprop.Output();
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    if (line.rfind(name, 0) != 0)
        throw std::runtime_error("unexpected xprop output: " + line);
    if (const auto eq = line.find(" = "); eq != std::string::npos)
        return line.substr(eq + 3);
    // "NAME(WINDOW): window id # 0x..." versus "NAME:  not found."
    const auto colon = line.find(':', name.size());
    if (colon == std::string::npos || line.find('(', name.size()) != name.size())
        return std::nullopt;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

QStringList Arguments(const std::vector<std::string>& argv) {
    QStringList args;
    for (const std::string& arg : argv)
        args << QString::fromStdString(arg);
    return args;
}

} // namespace

XTools::XTools(std::string display, ChildProcess::Options tools)
    : Display_(std::move(display)), Options_(std::move(tools)),
      Connection_(Display_, Options_.Env.value("XAUTHORITY").toStdString()),
      Scratch_(QDir::tempPath() + "/prismet-xtools-XXXXXX") {
}

ChildProcess XTools::Tool(const std::vector<std::string>& argv) const {
    return ChildProcess::Run(Arguments(argv), Options_, ToolTimeout);
}

std::string XTools::Run(const std::vector<std::string>& argv) const {
    return ChildProcess::RunForOutput(Arguments(argv), Options_, ToolTimeout);
}

// ---- Pointer ---------------------------------------------------------------------------------

void XTools::MoveMouse(int x, int y) {
    // --sync waits for the pointer to move, so it would wait forever for a move to where the
    // pointer already is.
    try {
        if (MousePosition() == Point{x, y})
            return;
    } catch (const std::runtime_error&) {
        // xdotool cannot tell while the window under the pointer goes away; just move.
    }
    Run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

Point XTools::MousePosition() const {
    // "x:100 y:200 screen:0 window:1234"
    const std::string out = Run({"xdotool", "getmouselocation"});
    return Point{FieldAfter(out, "x:"), FieldAfter(out, "y:")};
}

void XTools::Click(int button) {
    Run({"xdotool", "click", std::to_string(button)});
}

void XTools::DoubleClick(int button) {
    // Well inside any toolkit's double-click interval, yet two clicks apart.
    Run({"xdotool", "click", "--repeat", "2", "--delay", "60", std::to_string(button)});
}

void XTools::MouseDown(int button) {
    Run({"xdotool", "mousedown", std::to_string(button)});
}

void XTools::MouseUp(int button) {
    Run({"xdotool", "mouseup", std::to_string(button)});
}

// ---- Keyboard --------------------------------------------------------------------------------

void XTools::Key(std::string_view chord) {
    Run({"xdotool", "key", std::string(chord)});
}

void XTools::Type(std::string_view text) {
    // "--" so that text starting with '-' is typed, not parsed as an option.
    Run({"xdotool", "type", "--", std::string(text)});
}

// ---- Windows ---------------------------------------------------------------------------------

std::vector<WindowId> XTools::FindWindows(const WindowQuery& query) const {
    if (query.Name.empty() && query.ClassName.empty() && query.Pid == 0)
        throw std::invalid_argument("FindWindows needs at least one criterion");
    // The tree is walked over the harness's own connection: a window that goes away meanwhile
    // fails its own requests only, and simply does not match. (An external tool such as
    // xdotool dies on the first BadWindow, and its silence looks like "nothing matches".)
    // Patterns are POSIX extended and case-blind, as xdotool's were.
    const auto flags = std::regex::extended | std::regex::icase;
    const std::optional<std::regex> name =
        query.Name.empty() ? std::nullopt
                           : std::optional<std::regex>(std::regex(query.Name, flags));
    const std::optional<std::regex> cls =
        query.ClassName.empty() ? std::nullopt
                                : std::optional<std::regex>(std::regex(query.ClassName, flags));
    const auto matches = [&](WindowId window) {
        if (query.OnlyVisible && !Connection_.Viewable(window))
            return false;
        if (cls && !std::regex_search(Connection_.WmClass(window).second, *cls))
            return false;
        if (name && !std::regex_search(Connection_.Title(window), *name))
            return false;
        if (query.Pid == 0)
            return true;
        try {
            const auto pid = Connection_.Property32(window, "_NET_WM_PID");
            return pid && !pid->empty() && static_cast<pid_t>(pid->front()) == query.Pid;
        } catch (const std::runtime_error&) {
            return false; // gone meanwhile
        }
    };
    std::vector<WindowId> windows;
    // Depth first in stacking order, the root's children at depth 1.
    const std::function<void(WindowId, int)> walk = [&](WindowId parent, int depth) {
        for (const WindowId child : Connection_.Children(parent)) {
            if (matches(child))
                windows.push_back(child);
            if (query.MaxDepth < 0 || depth < query.MaxDepth)
                walk(child, depth + 1);
        }
    };
    walk(Connection_.Root(), 1);
    return windows;
}

bool XTools::HasWindowManager() const {
    return Connection_.Property32(Connection_.Root(), "_NET_SUPPORTING_WM_CHECK").has_value();
}

void XTools::Activate(WindowId window) {
    const std::string id = std::to_string(window);
    Run({"xdotool", HasWindowManager() ? "windowactivate" : "windowfocus", "--sync", id});
    if (QTest::qWaitFor([&] { return FocusedWindow() == window; }, 10000))
        return;
    const auto active = Connection_.Property32(Connection_.Root(), "_NET_ACTIVE_WINDOW");
    throw std::runtime_error(
        "window " + id + " did not get the keyboard focus: it is on " +
        std::to_string(FocusedWindow()) + ", the active window is " +
        (active && !active->empty() ? std::to_string(active->front()) : std::string("none")));
}

XTools::Geometry XTools::WindowGeometry(WindowId window) const {
    const std::string out = Run({"xwininfo", "-id", std::to_string(window)});
    Geometry geometry;
    geometry.Client =
        Rect{FieldAfter(out, "Absolute upper-left X:"), FieldAfter(out, "Absolute upper-left Y:"),
             FieldAfter(out, "Width:"), FieldAfter(out, "Height:")};
    FrameExtents& e = geometry.Extents;
    if (const auto extents = Property(window, "_NET_FRAME_EXTENTS")) {
        // "left, right, top, bottom"
        std::istringstream in(*extents);
        char comma = 0;
        if (!(in >> e.Left >> comma >> e.Right >> comma >> e.Top >> comma >> e.Bottom))
            throw std::runtime_error("cannot parse _NET_FRAME_EXTENTS '" + *extents + "'");
    }
    const Rect& c = geometry.Client;
    geometry.Frame =
        Rect{c.X - e.Left, c.Y - e.Top, c.Width + e.Left + e.Right, c.Height + e.Top + e.Bottom};
    return geometry;
}

std::optional<std::string> XTools::Property(WindowId window, std::string_view name) const {
    return PropertyValue(Tool({"xprop", "-id", std::to_string(window), std::string(name)}), name);
}

// ---- The clipboard ---------------------------------------------------------------------------

std::optional<std::string> XTools::Clipboard() const {
    // UTF8_STRING first so non-ASCII text survives; STRING for owners that offer only that.
    for (const char* target : {"UTF8_STRING", "STRING"}) {
        const ChildProcess xclip = Tool({"xclip", "-o", "-selection", "clipboard", "-t", target});
        if (xclip.TimedOut())
            throw std::runtime_error(xclip.Report() + " (the clipboard's owner does not answer)");
        if (xclip.Ok())
            return xclip.Output();
    }
    return std::nullopt;
}

void XTools::SetClipboard(std::string_view text) {
    const std::string file = Scratch_.filePath("clipboard.txt").toStdString();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
            throw std::runtime_error("cannot write " + file);
    }
    // -quiet keeps xclip in the foreground, so it stays ours to kill instead of daemonising.
    // The file is opened here, as its folder may be closed to the tools' user.
    ChildProcess::Options quiet = Options_;
    quiet.StdinFile = QString::fromStdString(file);
    quiet.StdoutFile = QProcess::nullDevice();
    quiet.StderrFile = QProcess::nullDevice();
    // The text alone does not tell the new owner from an old one that holds the same text.
    const WindowId before = Connection_.SelectionOwner("CLIPBOARD");
    ChildProcess owner(QStringList{"xclip", "-quiet", "-i", "-selection", "clipboard"}, quiet);
    const std::string expected(text);
    const bool owned = QTest::qWaitFor(
        [&] {
            if (!owner.Running())
                throw std::runtime_error("xclip exited before owning the clipboard");
            return Connection_.SelectionOwner("CLIPBOARD") != before && Clipboard() == expected;
        },
        10000);
    if (!owned)
        throw std::runtime_error("the clipboard does not hold the new text");
    // The old owner ends only now that the new one holds the clipboard: a clipboard manager
    // (mutter's) puts back the text it last saw when an owner ends, and that may be older.
    ClipboardOwner_.emplace(std::move(owner));
}

bool XTools::WaitUntilPointerFree(std::chrono::milliseconds timeout) const {
    // A grab of our own succeeds only once nobody else holds or freezes the pointer; it is
    // given back at once.
    xcb_connection_t* c = Connection_.Raw();
    return QTest::qWaitFor(
        [&] {
            const XcbReply<xcb_grab_pointer_reply_t> grab(xcb_grab_pointer_reply(
                c,
                xcb_grab_pointer(c, 0, Connection_.Root(), 0, XCB_GRAB_MODE_ASYNC,
                                 XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                nullptr));
            if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS)
                return false;
            xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
            xcb_flush(c);
            return true;
        },
        static_cast<int>(timeout.count()));
}

std::string XTools::CopyText(Point at, const std::function<void()>& caughtUp) {
    SetClipboard("");
    MoveMouse(at);
    Click(1);
    // The click must reach the field before the keys do, or they go to the field that had the
    // focus. A window manager still holding the click would let it through too late.
    WaitUntilPointerFree();
    Key("ctrl+a");
    Key("ctrl+c");
    // Once the text's owner has handled the keys it owns the clipboard, unless the text was
    // empty and nothing was copied.
    if (caughtUp) {
        caughtUp();
        return Clipboard().value_or("");
    }
    // Otherwise the copy is asynchronous to us: wait for the clipboard to change hands.
    std::string text;
    [[maybe_unused]] const bool copied = QTest::qWaitFor(
        [&] {
            text = Clipboard().value_or("");
            return !text.empty();
        },
        1000);
    return text;
}

// ---- Monitors --------------------------------------------------------------------------------

void XTools::SetMonitors(const std::vector<Monitor>& monitors) {
    if (monitors.empty())
        throw std::invalid_argument("SetMonitors needs at least one monitor");
    // Xvfb has one output; the first monitor (or the primary) takes it, which retires the
    // automatic monitor that otherwise stays alongside the new ones.
    const std::string query = Run({"xrandr", "--query"});
    static const std::regex connected(R"((^|\n)(\S+) connected)");
    std::smatch m;
    if (!std::regex_search(query, m, connected))
        throw std::runtime_error("xrandr reports no connected output:\n" + query);
    const std::string output = m[2];

    // Our own monitors from before go first; re-adding a name with other outputs is refused.
    const std::string listing = Run({"xrandr", "--listmonitors"});
    static const std::regex userMonitor(R"(^\s*\d+:\s+\*?([^+*\s]\S*)\s)");
    std::istringstream lines(listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch found;
        if (std::regex_search(text, found, userMonitor))
            Run({"xrandr", "--delmonitor", found[1]});
    }

    std::size_t owner = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].Primary)
            owner = i;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& monitor = monitors[i];
        // Physical size as if at 96 dpi, so clients derive a sane DPI from it.
        const auto millimetres = [](int pixels) {
            return std::to_string(std::lround(pixels * 25.4 / 96.0));
        };
        const Rect& g = monitor.Geometry;
        const std::string geometry = std::to_string(g.Width) + "/" + millimetres(g.Width) + "x" +
                                     std::to_string(g.Height) + "/" + millimetres(g.Height) + "+" +
                                     std::to_string(g.X) + "+" + std::to_string(g.Y);
        Run({"xrandr", "--setmonitor", (monitor.Primary ? "*" : "") + monitor.Name, geometry,
             i == owner ? output : "none"});
    }
}

} // namespace prismet::xtest
