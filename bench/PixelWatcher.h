#pragma once

#include "GuardedThread.h"
#include "Latency.h"
#include "Point.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace prismet::bench {

// Reads one pixel of the screen over and over, as fast as the server answers (a one-pixel
// GetImage and its reply, then the next), on a thread with a connection of its own, and notes
// every colour it shows that it did not show at the read before, with the time the reply came.
class PixelWatcher {
public:
    // `authority`: the Xauthority file the display asks a cookie from, none for a server that
    // asks for none.
    PixelWatcher(const std::string& display, xtest::Point at,
                 const std::filesystem::path& authority = {});
    PixelWatcher(const PixelWatcher&) = delete;
    PixelWatcher& operator=(const PixelWatcher&) = delete;

    // Stops reading and returns what was seen, the first read included. Throws
    // std::runtime_error when reading failed.
    std::vector<Sighting> Stop();
    // The reads made so far.
    long long Reads() const { return Reads_.load(); }

private:
    void Run(const std::stop_token& stop);

    std::string Display_;
    std::filesystem::path Authority_;
    xtest::Point At_;
    std::atomic<long long> Reads_{0};
    std::mutex Mutex_;
    std::vector<Sighting> Seen_;
    GuardedThread Thread_;
};

} // namespace prismet::bench
