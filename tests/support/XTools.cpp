#include "XTools.h"

#include "RunCommand.h"
#include "WaitFor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <xcb/xcb.h>

namespace prismet::xtest {
namespace {

std::string SelectionName(XTools::Selection selection) {
    return selection == XTools::Selection::Clipboard ? "clipboard" : "primary";
}

long ParseLong(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str() || errno != 0) {
        throw std::runtime_error("cannot parse " + what + " from '" + text + "'");
    }
    return value;
}

// The integer after `label` in xwininfo-style "label  value" output.
int FieldAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) {
        throw std::runtime_error("no '" + label + "' in output:\n" + text);
    }
    return static_cast<int>(ParseLong(text.substr(at + label.size()), label));
}

std::filesystem::path MakeScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "prismet-xtools-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    }
    return pattern;
}

} // namespace

XTools::XTools(std::string display, Environment env)
    : display_(std::move(display)), env_(std::move(env)), connection_(display_),
      scratch_(MakeScratchDir()) {
}

XTools::~XTools() {
    selectionOwners_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
}

std::string XTools::Run(const std::vector<std::string>& argv) const {
    return RunChecked(argv, env_, kToolTimeout).stdOut;
}

// ---- Pointer ---------------------------------------------------------------------------------

void XTools::MoveMouse(int x, int y) {
    // --sync waits for the pointer to move, so it would wait forever for a move to where the
    // pointer already is.
    try {
        if (MousePosition() == Point{x, y}) {
            return;
        }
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
void XTools::KeyDown(std::string_view chord) {
    Run({"xdotool", "keydown", std::string(chord)});
}
void XTools::KeyUp(std::string_view chord) {
    Run({"xdotool", "keyup", std::string(chord)});
}
void XTools::Type(std::string_view text) {
    // "--" so that text starting with '-' is typed, not parsed as an option.
    Run({"xdotool", "type", "--", std::string(text)});
}

// ---- Windows ---------------------------------------------------------------------------------

std::string XTools::XdoSearchArguments(const WindowQuery& query) const {
    std::string text;
    auto add = [&](const char* option, const std::string& value) {
        text += std::string(text.empty() ? "" : ", ") + option + " '" + value + "'";
    };
    if (!query.name.empty()) {
        add("name", query.name);
    }
    if (!query.className.empty()) {
        add("class", query.className);
    }
    if (!query.instance.empty()) {
        add("instance", query.instance);
    }
    if (query.pid != 0) {
        add("pid", std::to_string(query.pid));
    }
    return "a " + std::string(query.onlyVisible ? "visible " : "") + "window with " + text;
}

std::vector<WindowId> XTools::FindWindows(const WindowQuery& query) const {
    std::vector<std::string> argv{"xdotool", "search", "--all"};
    if (query.onlyVisible) {
        argv.emplace_back("--onlyvisible");
    }
    if (query.maxDepth >= 0) {
        argv.insert(argv.end(), {"--maxdepth", std::to_string(query.maxDepth)});
    }
    if (!query.name.empty()) {
        argv.insert(argv.end(), {"--name", query.name});
    }
    if (!query.className.empty()) {
        argv.insert(argv.end(), {"--class", query.className});
    }
    if (!query.instance.empty()) {
        argv.insert(argv.end(), {"--classname", query.instance});
    }
    // xdotool drops the other criteria when --pid comes with them, so the pid is checked here
    // unless it is the only criterion.
    const bool pidOnly = query.name.empty() && query.className.empty() && query.instance.empty();
    if (query.pid != 0 && pidOnly) {
        argv.insert(argv.end(), {"--pid", std::to_string(query.pid)});
    }
    if (argv.size() == 3 + (query.onlyVisible ? 1U : 0U)) {
        throw std::invalid_argument("FindWindows needs at least one criterion");
    }
    // xdotool exits 1 when nothing matches; that is an answer, not a failure.
    const CommandResult result = RunCommand(argv, env_, kToolTimeout);
    if (result.timedOut || result.status.signalled || result.exitCode > 1) {
        throw std::runtime_error(result.Describe());
    }
    std::vector<WindowId> windows;
    std::istringstream lines(result.stdOut);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        const auto window = static_cast<WindowId>(ParseLong(line, "window id"));
        if (query.pid != 0 && !pidOnly) {
            std::optional<std::vector<std::uint32_t>> pid;
            try {
                pid = connection_.Property32(window, "_NET_WM_PID");
            } catch (const std::runtime_error&) {
                continue; // gone since the search
            }
            if (!pid || pid->empty() || static_cast<pid_t>(pid->front()) != query.pid) {
                continue;
            }
        }
        windows.push_back(window);
    }
    return windows;
}

WindowId XTools::WaitForWindow(const WindowQuery& query, std::chrono::milliseconds timeout) const {
    return WaitForValue(
        [&]() -> std::optional<WindowId> {
            const auto windows = FindWindows(query);
            return windows.empty() ? std::nullopt : std::optional(windows.front());
        },
        timeout, XdoSearchArguments(query));
}

void XTools::WaitForNoWindow(const WindowQuery& query, std::chrono::milliseconds timeout) const {
    WaitFor([&] { return FindWindows(query).empty(); }, timeout,
            "no more of " + XdoSearchArguments(query));
}

bool XTools::HasWindowManager() const {
    return connection_.Property32(connection_.Root(), "_NET_SUPPORTING_WM_CHECK").has_value();
}

void XTools::Activate(WindowId window) {
    const std::string id = std::to_string(window);
    if (HasWindowManager()) {
        Run({"xdotool", "windowactivate", "--sync", id});
    } else {
        Run({"xdotool", "windowfocus", "--sync", id});
    }
    WaitFor([&] { return FocusedWindow() == window; }, kWaitTimeout,
            "window " + id + " to get the keyboard focus");
}

WindowId XTools::FocusedWindow() const {
    // Asked directly: xdotool getwindowfocus fails while the focus is PointerRoot.
    xcb_connection_t* c = connection_.Raw();
    const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    if (!reply) {
        throw std::runtime_error("lost the connection to " + display_);
    }
    return reply->focus;
}

void XTools::RequestClose(WindowId window) const {
    connection_.RequestClose(window);
}

XTools::Geometry XTools::WindowGeometry(WindowId window) const {
    const std::string out = Run({"xwininfo", "-id", std::to_string(window)});
    Geometry geometry;
    geometry.client =
        Rect{FieldAfter(out, "Absolute upper-left X:"), FieldAfter(out, "Absolute upper-left Y:"),
             FieldAfter(out, "Width:"), FieldAfter(out, "Height:")};
    if (const auto extents = Property(window, "_NET_FRAME_EXTENTS")) {
        // "left, right, top, bottom"
        std::istringstream in(*extents);
        char comma = 0;
        FrameExtents& e = geometry.extents;
        if (!(in >> e.left >> comma >> e.right >> comma >> e.top >> comma >> e.bottom)) {
            throw std::runtime_error("cannot parse _NET_FRAME_EXTENTS '" + *extents + "'");
        }
    }
    const FrameExtents& e = geometry.extents;
    geometry.frame =
        Rect{geometry.client.x - e.left, geometry.client.y - e.top,
             geometry.client.width + e.left + e.right, geometry.client.height + e.top + e.bottom};
    return geometry;
}

namespace {

// The value in one xprop line, or nullopt for "not found" / "no such atom".
std::optional<std::string> PropertyValue(const CommandResult& result, std::string_view name) {
    if (!result.Ok()) {
        throw std::runtime_error(result.Describe());
    }
    std::string line = result.stdOut;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    if (line.rfind(name, 0) != 0) {
        throw std::runtime_error("unexpected xprop output: " + line);
    }
    if (const auto eq = line.find(" = "); eq != std::string::npos) {
        return line.substr(eq + 3);
    }
    // "NAME(WINDOW): window id # 0x..." versus "NAME:  not found."
    const auto colon = line.find(':', name.size());
    if (colon == std::string::npos || line.find("(", name.size()) != name.size()) {
        return std::nullopt;
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

} // namespace

std::optional<std::string> XTools::Property(WindowId window, std::string_view name) const {
    return PropertyValue(
        RunCommand({"xprop", "-id", std::to_string(window), std::string(name)}, env_, kToolTimeout),
        name);
}

std::optional<std::string> XTools::RootProperty(std::string_view name) const {
    return PropertyValue(RunCommand({"xprop", "-root", std::string(name)}, env_, kToolTimeout),
                         name);
}

// ---- Selections ------------------------------------------------------------------------------

std::optional<std::string> XTools::ReadSelection(Selection selection) const {
    // UTF8_STRING first so non-ASCII text survives; STRING for owners that offer only that.
    for (const char* target : {"UTF8_STRING", "STRING"}) {
        const CommandResult result =
            RunCommand({"xclip", "-o", "-selection", SelectionName(selection), "-t", target}, env_,
                       kToolTimeout);
        if (result.timedOut) {
            throw std::runtime_error(result.Describe() + " (the selection owner does not answer)");
        }
        if (result.Ok()) {
            return result.stdOut;
        }
    }
    return std::nullopt;
}

void XTools::SetSelection(Selection selection, std::string_view text) {
    const auto file = scratch_ / (SelectionName(selection) + ".txt");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    // -quiet keeps xclip in the foreground, so it stays ours to kill instead of daemonising.
    selectionOwners_.erase(selection);
    auto [it, inserted] = selectionOwners_.emplace(
        selection,
        Process({"xclip", "-quiet", "-i", "-selection", SelectionName(selection), file.string()},
                Process::Options{.env = env_, .logFile = "/dev/null"}));
    Process& owner = it->second;
    const std::string expected(text);
    WaitFor(
        [&] {
            if (!owner.Running()) {
                throw std::runtime_error("xclip exited before owning the " +
                                         SelectionName(selection) + " selection");
            }
            return ReadSelection(selection) == expected;
        },
        kWaitTimeout, "the " + SelectionName(selection) + " selection to hold the new text");
}

// ---- Monitors --------------------------------------------------------------------------------

std::vector<XTools::Monitor> XTools::Monitors() const {
    // " 0: +*screen 1024/271x768/203+0+0  screen"
    static const std::regex line(
        R"(^\s*\d+:\s+([+*]*)(\S+)\s+(\d+)/\d+x(\d+)/\d+([+-]\d+)([+-]\d+))");
    const std::string out = Run({"xrandr", "--listmonitors"});
    std::vector<Monitor> monitors;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            monitors.push_back(Monitor{
                .name = m[2],
                .geometry =
                    Rect{std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4])},
                .primary = m[1].str().find('*') != std::string::npos,
            });
        }
    }
    return monitors;
}

void XTools::SetMonitors(const std::vector<Monitor>& monitors) {
    if (monitors.empty()) {
        throw std::invalid_argument("SetMonitors needs at least one monitor");
    }
    // Xvfb has one output; the first monitor (or the primary) takes it, which retires the
    // automatic monitor that otherwise stays alongside the new ones.
    const std::string query = Run({"xrandr", "--query"});
    static const std::regex connected(R"((^|\n)(\S+) connected)");
    std::smatch m;
    if (!std::regex_search(query, m, connected)) {
        throw std::runtime_error("xrandr reports no connected output:\n" + query);
    }
    const std::string output = m[2];

    // Our own monitors from before go first; re-adding a name with other outputs is refused.
    const std::string listing = Run({"xrandr", "--listmonitors"});
    static const std::regex userMonitor(R"(^\s*\d+:\s+\*?([^+*\s]\S*)\s)");
    std::istringstream lines(listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch found;
        if (std::regex_search(text, found, userMonitor)) {
            Run({"xrandr", "--delmonitor", found[1]});
        }
    }

    std::size_t owner = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].primary) {
            owner = i;
        }
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& monitor = monitors[i];
        // Physical size as if at 96 dpi, so clients derive a sane DPI from it.
        auto millimetres = [](int pixels) {
            return std::to_string(std::lround(pixels * 25.4 / 96.0));
        };
        const Rect& g = monitor.geometry;
        const std::string geometry = std::to_string(g.width) + "/" + millimetres(g.width) + "x" +
                                     std::to_string(g.height) + "/" + millimetres(g.height) + "+" +
                                     std::to_string(g.x) + "+" + std::to_string(g.y);
        Run({"xrandr", "--setmonitor", (monitor.primary ? "*" : "") + monitor.name, geometry,
             i == owner ? output : "none"});
    }
}

} // namespace prismet::xtest
