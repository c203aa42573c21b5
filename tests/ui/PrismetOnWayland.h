#pragma once

#include "DesktopSession.h"
#include "PrismetOnX.h"
#include "WindowId.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>

namespace prismet::test {

// Prismet in a Wayland session (its window on XWayland), with what only that path shows:
// messages of its own, and a live swatch that claims no colour while it has no reading.
class PrismetOnWayland : public PrismetOnX {
public:
    // A software-rendered compositor on a shared machine is slow to show a change.
    static constexpr std::chrono::seconds ShowTimeout{15};

    explicit PrismetOnWayland(xtest::DesktopSession& session, Options options = {})
        : PrismetOnX(session, std::move(options)), Session_(session) {}

    // The screen colour under the live swatch's middle.
    std::uint32_t LiveSwatch() const { return PixelAt(Shape1.X + 60, Shape1.Y + 20); }
    bool WaitForLiveSwatch(std::uint32_t rgb) const { return WaitForLiveColor(rgb, ShowTimeout); }
    // No colour claimed: the inside of the live swatch, read from the window's own pixels
    // whatever covers it, is a pattern, not one colour.
    bool LiveSwatchShowsNoReading() const;

    // Prismet's message box, when one shows.
    std::optional<xtest::WindowId> MessageBox();
    // Waits for the message box; false when none shows within ShowTimeout.
    bool WaitForMessageBox();
    // The message's text as a user takes it: click into it, select all, copy.
    std::string MessageText();
    // Closes the box as its title bar's close button does (WM_DELETE_WINDOW, which a box with
    // one button takes as that button) and waits until it is gone; throws when it stays. Keys
    // are not used: they depend on the compositor having handed the box the focus.
    void CloseMessageBox();

    // What a user finds when Prismet has said that it cannot read the screen: its message has
    // the words `says`, the live swatch claims no colour, and once the message is closed,
    // Ctrl+Enter captures nothing. `text` is the message as taken.
    testing::AssertionResult SaidClaimingNoColor(const std::string& text, const std::string& says);
    // Later: nothing said again, still no colour claimed, and Prismet still runs.
    testing::AssertionResult SaidNothingMore();

private:
    xtest::DesktopSession& Session_;
};

} // namespace prismet::test
