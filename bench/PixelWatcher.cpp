/*
 * Polls one screen pixel on its own thread and records a timestamped sighting whenever the colour
 * changes, until Stop joins the thread and hands the record over.
 */
#include "PixelWatcher.h"

#include "Screenshot.h"
#include "XConnection.h"

#include <optional>

namespace prismet::bench {

PixelWatcher::PixelWatcher(const std::string& display, xtest::Point at,
                           const std::filesystem::path& authority)
    : Display_(display), Authority_(authority), At_(at),
      Thread_([this](const std::stop_token& stop) { Run(stop); }) {
}

std::vector<Sighting> PixelWatcher::Stop() {
    Thread_.Join("watching the pixel at (" + std::to_string(At_.X) + ", " + std::to_string(At_.Y) +
                 ")");
    const std::lock_guard lock(Mutex_);
    // The record is moved out, not copied, so Stop is good for one call.
    return std::move(Seen_);
}

void PixelWatcher::Run(const std::stop_token& stop) {
    const xtest::XConnection x(Display_, Authority_);
    const xtest::Rect pixel{At_.X, At_.Y, 1, 1};
    std::optional<std::uint32_t> last;
    while (!stop.stop_requested()) {
        const std::uint32_t rgb = xtest::Screenshot::Grab(x, pixel).Pixel(0, 0);
        // Taken after the reply, so a sighting's time includes the grab's round trip.
        const auto at = std::chrono::steady_clock::now();
        Reads_.fetch_add(1);
        // An empty last differs from every colour, black included, so the first read is recorded.
        if (rgb != last) {
            const std::lock_guard lock(Mutex_);
            Seen_.push_back({at, rgb});
        }
        last = rgb;
    }
}

} // namespace prismet::bench
