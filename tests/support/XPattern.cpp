#include "XPattern.h"

#include "DesktopSession.h"

#include <cstdio>
#include <stdexcept>

namespace prismet::xtest {
namespace {

std::string Hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", rgb & 0xFFFFFFU);
    return text;
}

QStringList Arguments(const XPattern::Fill& fill, const XPattern::Options& options) {
    const Rect& g = options.Geometry;
    QStringList argv{PRISMET_XPATTERN_PATH, "--geometry",
                     QString("%1x%2+%3+%4").arg(g.Width).arg(g.Height).arg(g.X).arg(g.Y)};
    if (options.Managed)
        argv << "--managed";
    for (const std::string& arg : fill.Args)
        argv << QString::fromStdString(arg);
    return argv;
}

} // namespace

XPattern::Fill XPattern::Solid(std::uint32_t rgb) {
    return Fill{{"solid", Hex(rgb)}};
}

XPattern::Fill XPattern::Checker(std::uint32_t even, std::uint32_t odd) {
    return Fill{{"checker", Hex(even), Hex(odd)}};
}

XPattern::Fill XPattern::Rects(std::uint32_t background, const std::vector<ColorRect>& rects) {
    Fill fill{{"rects", Hex(background)}};
    for (const auto& [area, rgb] : rects)
        fill.Args.push_back(std::to_string(area.X) + "," + std::to_string(area.Y) + "," +
                            std::to_string(area.Width) + "," + std::to_string(area.Height) + "," +
                            Hex(rgb));
    return fill;
}

XPattern::XPattern(const DesktopSession& session, const Fill& fill, const Options& options,
                   std::chrono::milliseconds timeout)
    : XPattern(session.ClientOptions(), fill, options, timeout) {
}

XPattern::XPattern(const QProcessEnvironment& env, const Fill& fill, const Options& options,
                   std::chrono::milliseconds timeout)
    : XPattern(ChildProcess::Options{.Env = env}, fill, options, timeout) {
}

XPattern::XPattern(const ChildProcess::Options& client, const Fill& fill, const Options& options,
                   std::chrono::milliseconds timeout)
    : Process_(Arguments(fill, options), client) {
    // The helper's first line is "ready <window id>" once its window shows the pattern.
    const auto line = Process_.ReadLine(timeout);
    if (!line || line->rfind("ready ", 0) != 0) {
        Process_.Wait(std::chrono::milliseconds(0));
        throw std::runtime_error("prismet_xpattern did not become ready within " +
                                 std::to_string(timeout.count()) + " ms (" + Process_.Describe() +
                                 (line ? ", said: " + *line : std::string()) + ")");
    }
    Window_ = static_cast<WindowId>(std::stoul(line->substr(6)));
}

} // namespace prismet::xtest
