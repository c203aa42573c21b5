#pragma once

#include "WlrootsSession.h"

#include <optional>
#include <string>
#include <vector>

namespace prismet::xtest {

// A headless sway session of its own (sway's outputs set by its config, XWayland started with
// it), for the wlroots desktops' screen source. Windows are tiled, without borders; a native
// window titled "prismet-on-HEADLESS-N" goes to output N.
class SwaySession : public WlrootsSession {
public:
    // The installed sway's version, major and minor (1.7 → {1, 7}); none without sway.
    struct Version {
        int Major = 0;
        int Minor = 0;
        friend auto operator<=>(const Version&, const Version&) = default;
    };
    static std::optional<Version> Installed();
    // The first sway with ext-image-copy-capture.
    static constexpr Version FirstWithCapture{1, 11};

    // Starts sway with `outputs` (one 1280×720 output at scale 1 unless told otherwise) and
    // returns once its XWayland takes connections. Throws Unavailable when it cannot start.
    explicit SwaySession(std::vector<Output> outputs = {{{0, 0, 1280, 720}, 1}});
    ~SwaySession() override;
};

} // namespace prismet::xtest
