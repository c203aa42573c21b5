#include "XClient.h"

#include "XSession.h"

#include <cstdio>
#include <stdexcept>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

std::string HexColour(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", rgb & 0xFFFFFFU);
    return text;
}

// Runs the helper to its end; throws unless it exits 0.
void RunToEnd(const XSession& session, std::vector<std::string> args) {
    args.insert(args.begin(), XClient::Program().string());
    Process helper = session.Launch(args);
    const auto status = helper.Wait(10s);
    if (!status || !status->ExitedWith(0))
        throw std::runtime_error(helper.CommandLine() + " failed: " +
                                 (status ? status->Describe() : std::string("still running")));
}

// Starts the helper and returns once it says it is ready.
Process StartReady(const XSession& session, std::vector<std::string> args) {
    args.insert(args.begin(), XClient::Program().string());
    Process helper = session.Launch(args, {.pipeStdout = true});
    const auto line = helper.ReadStdoutLine(10s);
    if (line != "ready")
        throw std::runtime_error(helper.CommandLine() + " did not become ready");
    return helper;
}

} // namespace

std::filesystem::path XClient::Program() {
    return PRISMET_XCLIENT_PATH;
}

void XClient::Paint(const XSession& session, const Method& method, WindowId window,
                    std::uint32_t rgb) {
    RunToEnd(session, {"paint", method, std::to_string(window), HexColour(rgb)});
}

Process XClient::Animate(const XSession& session, WindowId window,
                         const std::vector<std::uint32_t>& colours,
                         std::chrono::milliseconds period) {
    std::vector<std::string> args{"paint", "core", std::to_string(window)};
    for (const std::uint32_t rgb : colours)
        args.push_back(HexColour(rgb));
    args.insert(args.end(), {"--every", std::to_string(period.count())});
    return StartReady(session, args);
}

void XClient::XIWarp(const XSession& session, Point to) {
    RunToEnd(session, {"xiwarp", std::to_string(to.x), std::to_string(to.y)});
}

Process XClient::Grab(const XSession& session, const std::string& device) {
    return StartReady(session, {"grab", device});
}

} // namespace prismet::xtest
