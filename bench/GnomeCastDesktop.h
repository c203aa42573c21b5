#pragma once

#include "CastDesktop.h"
#include "GnomeSession.h"

#include <cstdint>
#include <optional>

namespace prismet::bench {

// The headless GNOME session (mutter with XWayland, PipeWire and WirePlumber, the desktop
// portal) as a cast desktop: the screen cast comes through the portal.
class GnomeCastDesktop final : public CastDesktop {
public:
    // Starts the session with a native window of `rgb` (0xRRGGBB) over the monitor.
    explicit GnomeCastDesktop(std::uint32_t rgb);

    std::string Name() const override { return "GNOME, desktop portal"; }
    xtest::DesktopSession& Session() override { return Session_; }
    std::vector<Part> Parts() const override;
    void MovePointer(xtest::Point to) override { Session_.MovePointer(to); }
    xtest::ChildProcess& Canvas() override { return *Canvas_; }
    // Seeds a restore token that the permission store knows, as a user's earlier answer would.
    void AllowCapture() override;

private:
    xtest::GnomeSession Session_;
    std::optional<xtest::ChildProcess> Canvas_;
};

} // namespace prismet::bench
