#pragma once

#include "CastDesktop.h"
#include "SwaySession.h"

#include <cstdint>
#include <optional>

namespace prismet::bench {

// A headless sway session (sway with its XWayland) as a cast desktop: Prismet reads the screen
// straight from sway over ext-image-copy-capture, with no portal and no PipeWire.
class SwayCastDesktop final : public CastDesktop {
public:
    // Whether the installed sway has the capture (1.11 or later).
    static bool Available();
    // Starts the session with a native window of `rgb` (0xRRGGBB) over the output.
    explicit SwayCastDesktop(std::uint32_t rgb);

    std::string Name() const override { return "sway, ext-image-copy-capture"; }
    xtest::DesktopSession& Session() override { return Session_; }
    std::vector<Part> Parts() const override;
    void MovePointer(xtest::Point to) override { Session_.MovePointer(to); }
    xtest::ChildProcess& Canvas() override { return *Canvas_; }
    // Nothing to allow: the compositor asks no one.
    void AllowCapture() override {}

private:
    xtest::SwaySession Session_;
    std::optional<xtest::ChildProcess> Canvas_;
};

} // namespace prismet::bench
