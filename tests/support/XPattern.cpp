#include "XPattern.h"

#include "XSession.h"

#include <cstdio>
#include <stdexcept>

namespace prismet::xtest {
namespace {

std::string Hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", rgb & 0xFFFFFFU);
    return text;
}

std::vector<std::string> Arguments(const XPattern::Fill& fill, const XPattern::Options& options) {
    const Rect& g = options.geometry;
    std::vector<std::string> argv{
        XPattern::Program().string(),
        "--geometry",
        std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
            std::to_string(g.y),
        "--title",
        options.title,
        "--class",
        options.className,
    };
    if (options.managed) {
        argv.emplace_back("--managed");
    }
    if (options.reportInput) {
        argv.emplace_back("--report-input");
    }
    argv.insert(argv.end(), fill.args.begin(), fill.args.end());
    return argv;
}

} // namespace

XPattern::Fill XPattern::Solid(std::uint32_t rgb) {
    return Fill{{"solid", Hex(rgb)}};
}

XPattern::Fill XPattern::Checker(std::uint32_t even, std::uint32_t odd) {
    return Fill{{"checker", Hex(even), Hex(odd)}};
}

XPattern::Fill XPattern::Stripes(bool vertical, int width,
                                 const std::vector<std::uint32_t>& colours) {
    Fill fill{{"stripes", vertical ? "v" : "h", std::to_string(width)}};
    for (const std::uint32_t rgb : colours) {
        fill.args.push_back(Hex(rgb));
    }
    return fill;
}

XPattern::Fill XPattern::Rects(std::uint32_t background, const std::vector<ColourRect>& rects) {
    Fill fill{{"rects", Hex(background)}};
    for (const auto& [rect, rgb] : rects) {
        fill.args.push_back(std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
                            std::to_string(rect.width) + "," + std::to_string(rect.height) + "," +
                            Hex(rgb));
    }
    return fill;
}

std::filesystem::path XPattern::Program() {
    return PRISMET_XPATTERN_PATH;
}

XPattern::XPattern(const XSession& session, const Fill& fill) : XPattern(session, fill, Options{}) {
}

XPattern::XPattern(const XSession& session, const Fill& fill, const Options& options,
                   std::chrono::milliseconds timeout)
    : process_(session.Launch(Arguments(fill, options), Process::Options{.pipeStdout = true})) {
    // The helper's first line is "ready <window id>" once its window shows the pattern.
    const auto line = process_.ReadStdoutLine(timeout);
    if (!line || line->rfind("ready ", 0) != 0) {
        const auto status = process_.Wait(std::chrono::milliseconds(0));
        throw std::runtime_error("prismet_xpattern did not become ready within " +
                                 std::to_string(timeout.count()) + " ms (" +
                                 (status ? status->Describe() : std::string("still running")) +
                                 (line ? ", said: " + *line : std::string()) + ")");
    }
    window_ = static_cast<WindowId>(std::stoul(line->substr(6)));
}

std::optional<std::string> XPattern::NextEvent(std::chrono::milliseconds timeout) {
    return process_.ReadStdoutLine(timeout);
}

} // namespace prismet::xtest
