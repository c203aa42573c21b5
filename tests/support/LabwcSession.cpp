/*
 * Runs labwc under WlrootsSession and steers it through two files written before it starts: rc.xml
 * holds the window rules, autostart the wlr-randr commands followed by ReadyCommand()'s text. Both
 * come from the same output list, so element i of that list is HEADLESS-(i+1) in each.
 */
#include "LabwcSession.h"

#include <stdexcept>

namespace prismet::xtest {
namespace {

// The rules that put the tests' native windows on the output their title names.
std::string Rules(std::size_t outputs) {
    std::string rules;
    for (std::size_t i = 1; i <= outputs; ++i) {
        const std::string name = "HEADLESS-" + std::to_string(i);
        rules += "    <windowRule title=\"prismet-on-" + name +
                 "\" serverDecoration=\"no\">\n"
                 "      <action name=\"MoveToOutput\" output=\"" +
                 name +
                 "\"/>\n"
                 "      <action name=\"Maximize\"/>\n"
                 "    </windowRule>\n";
    }
    return "<?xml version=\"1.0\"?>\n<labwc_config>\n  <windowRules>\n" + rules +
           "  </windowRules>\n</labwc_config>";
}

// Sets each output's mode (device pixels), place and scale, as a user's kanshi or wlr-randr
// would.
std::string Layout(const std::vector<WlrootsSession::Output>& outputs) {
    std::string commands;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& output = outputs[i];
        const auto& place = output.Logical;
        // Logical is in logical pixels and the mode in device pixels, hence the product: 1280×720
        // at scale 2 needs a 2560×1440 mode. A failing command ends the script there, so the ready
        // command after it is not reached.
        commands += "wlr-randr --output HEADLESS-" + std::to_string(i + 1) + " --custom-mode " +
                    std::to_string(place.Width * output.Scale) + "x" +
                    std::to_string(place.Height * output.Scale) + " --pos " +
                    std::to_string(place.X) + "," + std::to_string(place.Y) + " --scale " +
                    std::to_string(output.Scale) + " || exit 1\n";
    }
    return commands;
}

} // namespace

std::optional<LabwcSession::Version> LabwcSession::Installed() {
    // "labwc 0.20.2 (+xwayland ...) wlroots-0.20.2"
    const auto match = InstalledVersion("labwc", "labwc (\\S+).*wlroots-(\\S+)");
    if (!match)
        return std::nullopt;
    return Version{match->captured(1).toStdString(), match->captured(2).toStdString()};
}

LabwcSession::LabwcSession(std::vector<Output> outputs) : WlrootsSession(std::move(outputs)) {
    ClientEnv().insert("XDG_CURRENT_DESKTOP", "labwc:wlroots");
    const std::filesystem::path config = ConfigHome() / "labwc";
    WriteAsUser(config / "rc.xml", Rules(Outputs().size()));
    WriteAsUser(config / "autostart", Layout(Outputs()) + ReadyCommand());
    // A constructor that throws never gets to its own destructor, so whatever has been started is
    // stopped here before the exception goes on.
    try {
        StartCompositor("labwc",
                        {"labwc", "--config-dir", QString::fromStdString(config.string())});
    } catch (...) {
        Stop();
        throw;
    }
}

LabwcSession::~LabwcSession() = default;

} // namespace prismet::xtest
