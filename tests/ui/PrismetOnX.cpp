#include "PrismetOnX.h"

#include "WaitFor.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace prismet::test {

using namespace std::chrono_literals;

std::string Hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFFu);
    return text;
}

PrismetOnX::PrismetOnX(xtest::XSession& session, Options options)
    : Session_(session), Scale_(std::stod(options.scale)),
      Process_(session.Launch(
          {PRISMET_PROGRAM},
          {.env = xtest::Environment().Set("QT_SCALE_FACTOR", options.scale).Merge(options.env),
           .logFile = session.Dir() / "prismet.log"})) {
    // The live swatch has a native window of its own inside the main one, with the same class
    // and pid, and until the window manager has framed the main window both sit at the same
    // depth: the main window is the one larger than a swatch.
    const int swatchArea = static_cast<int>(Shape1.width * Scale_ * Shape1.height * Scale_);
    Window_ = xtest::WaitForValue(
        [&]() -> std::optional<xtest::WindowId> {
            for (const xtest::WindowId window : session.Tools().FindWindows(
                     {.className = "^prismet$", .pid = Process_.Pid(), .maxDepth = 2})) {
                try {
                    const xtest::Rect client = session.Tools().WindowGeometry(window).client;
                    if (client.width * client.height > swatchArea)
                        return window;
                } catch (const std::runtime_error&) {
                    // gone since the search
                }
            }
            return std::nullopt;
        },
        10s, "Prismet's main window");
}

xtest::XTools::Geometry PrismetOnX::Geometry() const {
    return Session_.Tools().WindowGeometry(Window_);
}

xtest::Point PrismetOnX::At(int x, int y) const {
    const xtest::Rect client = Geometry().client;
    // Qt rounds each layout edge to device pixels; sample the pixel the layout pixel starts in.
    return {client.x + static_cast<int>(std::lround(x * Scale_)),
            client.y + static_cast<int>(std::lround(y * Scale_))};
}

std::uint32_t PrismetOnX::PixelAt(int x, int y) const {
    const xtest::Point point = At(x, y);
    return xtest::Screenshot::Grab(Session_.Connection(), {point.x, point.y, 1, 1}).Pixel(0, 0);
}

xtest::Screenshot PrismetOnX::Grab() const {
    return xtest::Screenshot::Grab(Session_.Connection(), Geometry().client);
}

bool PrismetOnX::WaitForLiveColour(std::uint32_t rgb) const {
    try {
        xtest::WaitFor([&] { return PixelAt(Shape1.x + 60, Shape1.y + 20) == rgb; }, 5s,
                       "live swatch " + Hex(rgb));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void PrismetOnX::PressInWindow(const std::string& chord) {
    if (Session_.Tools().FocusedWindow() != Window_)
        Session_.Tools().Activate(Window_);
    Session_.Tools().Key(chord);
}

std::string PrismetOnX::FieldText(const std::string& name) {
    const xtest::Rect field = name == "DelphiColor" ? DelphiColor : HTMLColor;
    xtest::XTools& tools = Session_.Tools();
    tools.SetClipboard("");
    tools.MoveMouse(At(field.x + field.width / 2, field.y + field.height / 2));
    tools.Click(1);
    tools.Key("ctrl+a");
    tools.Key("ctrl+c");
    // The copy is asynchronous to us: wait for the clipboard to change hands, briefly.
    std::string text;
    try {
        text = xtest::WaitForValue(
            [&]() -> std::optional<std::string> {
                auto value = tools.Clipboard();
                return value && !value->empty() ? value : std::nullopt;
            },
            1s, "the clipboard");
    } catch (const std::runtime_error&) {
    }
    return text;
}

} // namespace prismet::test
