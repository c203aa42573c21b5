/*
 * Runs sway as a test session by writing two files into the session's folder and starting the
 * compositor on them. The config sets up the outputs and the window rules, and its last line runs
 * the script holding the ready command, which ties the readiness signal to sway having loaded the
 * config.
 */
#include "SwaySession.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace prismet::xtest {
namespace {

std::string Config(const std::vector<WlrootsSession::Output>& outputs,
                   const std::filesystem::path& readyScript) {
    std::string config = "xwayland force\n"
                         "default_border none\n"
                         "default_floating_border none\n"
                         "focus_follows_mouse no\n"
                         // The harness gives windows the focus through EWMH, as xdotool does;
                         // sway's default only marks them urgent.
                         "focus_on_window_activation focus\n";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& output = outputs[i];
        // Names count from 1 in the order of the vector, so the first output is HEADLESS-1. A
        // logical 1280×720 output at scale 2 gets a 2560×1440 mode.
        const std::string name = "HEADLESS-" + std::to_string(i + 1);
        const auto& place = output.Logical;
        // The mode is in device pixels, the position in logical ones.
        config += "output " + name + " mode " + std::to_string(place.Width * output.Scale) + "x" +
                  std::to_string(place.Height * output.Scale) + " position " +
                  std::to_string(place.X) + " " + std::to_string(place.Y) + " scale " +
                  std::to_string(output.Scale) + "\n";
        // The closing $ keeps a title for HEADLESS-10 from also matching the rule for HEADLESS-1.
        config += "for_window [title=\"^prismet-on-" + name + "$\"] move container to output " +
                  name + "\n";
    }
    config += "exec sh " + readyScript.string() + "\n";
    return config;
}

} // namespace

std::optional<SwaySession::Version> SwaySession::Installed() {
    // "sway version 1.7"
    const auto match = InstalledVersion("sway", "(\\d+)\\.(\\d+)");
    if (!match)
        return std::nullopt;
    // Compared as numbers, 1.10 becomes {1, 10} and ranks above {1, 9}.
    return Version{match->captured(1).toInt(), match->captured(2).toInt()};
}

SwaySession::SwaySession(std::vector<Output> outputs) : WlrootsSession(std::move(outputs)) {
    ClientEnv().insert("XDG_CURRENT_DESKTOP", "sway");
    const std::filesystem::path script = Dir() / "ready.sh";
    // The temporary stream closes at the end of the statement, so the file is complete before sway
    // starts; the config below relies on the same.
    std::ofstream(script) << ReadyCommand() << "\n";
    const std::filesystem::path config = Dir() / "sway.config";
    std::ofstream(config) << Config(Outputs(), script);
    try {
        StartCompositor("sway", {"sway", "--config", QString::fromStdString(config.string())});
    } catch (...) {
        // The destructor of this class does not run when its constructor throws, so whatever has
        // started is stopped here first.
        Stop();
        throw;
    }
}

SwaySession::~SwaySession() = default;

} // namespace prismet::xtest
