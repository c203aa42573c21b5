#pragma once

#include "WlrootsSession.h"

#include <optional>
#include <string>
#include <vector>

namespace prismet::xtest {

// A headless labwc session of its own (its outputs placed and scaled with wlr-randr from its
// autostart, XWayland started with it), for the wlroots desktops' screen source. A stacking
// desktop: windows open where labwc puts them; a native window titled "prismet-on-HEADLESS-N"
// is moved to output N and maximised there.
class LabwcSession : public WlrootsSession {
public:
    // The installed labwc's version and that of the wlroots it is built on, as it prints them
    // ("0.20.2", "0.20.2"); none without labwc.
    struct Version {
        std::string Labwc;
        std::string Wlroots;
    };
    static std::optional<Version> Installed();

    // Starts labwc with `outputs` (one 1280×720 output at scale 1 unless told otherwise) and
    // returns once its XWayland takes connections. Throws Unavailable when it cannot start.
    explicit LabwcSession(std::vector<Output> outputs = {{{0, 0, 1280, 720}, 1}});
    ~LabwcSession() override;
};

} // namespace prismet::xtest
