/*
 * Runs a helper program that shows a window with a chosen pattern. Solid, Checker and Rects turn a
 * pattern into command-line words, Arguments puts the window options in front of them, and the
 * private constructor starts the process and waits for its window id. Both public constructors
 * here only prepare the client options and delegate to it.
 */
#include "XPattern.h"

#include "DesktopSession.h"

#include <cstdio>
#include <stdexcept>

namespace prismet::xtest {
namespace {

// A 100 by 50 window at (10, 20) gives "100x50+10+20". The fill's words come last, after the
// options.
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

// The mask drops anything above 24 bits, so 0xFF336699 gives "336699" and the text with its
// terminator fits the buffer. Small values are padded: 0xFF gives "0000FF".
std::string XPattern::ColorArg(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", rgb & 0xFFFFFFU);
    return text;
}

XPattern::Fill XPattern::Solid(std::uint32_t rgb) {
    return Fill{{"solid", ColorArg(rgb)}};
}

XPattern::Fill XPattern::Checker(std::uint32_t even, std::uint32_t odd) {
    return Fill{{"checker", ColorArg(even), ColorArg(odd)}};
}

// Each rectangle becomes one word, "X,Y,Width,Height,RRGGBB", in the order given, which matters
// where they overlap.
XPattern::Fill XPattern::Rects(std::uint32_t background, const std::vector<ColorRect>& rects) {
    Fill fill{{"rects", ColorArg(background)}};
    for (const auto& [area, rgb] : rects)
        fill.Args.push_back(std::to_string(area.X) + "," + std::to_string(area.Y) + "," +
                            std::to_string(area.Width) + "," + std::to_string(area.Height) + "," +
                            ColorArg(rgb));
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

// Process_ is declared before Window_ and starts in the initializer list, so it is running before
// the wait. The id is read as decimal.
XPattern::XPattern(const ChildProcess::Options& client, const Fill& fill, const Options& options,
                   std::chrono::milliseconds timeout)
    : Process_(Arguments(fill, options), client) {
    // "ready <window id>" once its window shows the pattern.
    Window_ = static_cast<WindowId>(std::stoul(Process_.WaitForReady(timeout)));
}

} // namespace prismet::xtest
