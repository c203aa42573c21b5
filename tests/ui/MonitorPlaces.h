#pragma once

#include <vector>

namespace prismet::test {

// A place to point at on one of two monitors: device pixel (X, Y) of monitor Monitor (0 or 1).
struct MonitorPlace {
    const char* What;
    int Monitor;
    int X;
    int Y;
};

// A monitor's frame in device pixels.
struct FrameSize {
    int Width;
    int Height;
};

// Where a test of two monitors points, in this order: inside the first, its last column, across
// on the second, the second's last column and row, back across to the first's last row, the
// first's first pixel, the second's last row. Each crossing follows a place on the other monitor.
inline std::vector<MonitorPlace> CrossingPlaces(FrameSize first, FrameSize second) {
    return {
        {"inside the first monitor", 0, 5, 7},
        {"the first monitor's last column", 0, first.Width - 1, 10},
        {"just across, on the second", 1, 0, 10},
        {"the second monitor's last column and row", 1, second.Width - 1, second.Height - 1},
        {"just back across, on the first monitor's last row", 0, first.Width - 1, first.Height - 1},
        {"the first monitor's first pixel", 0, 0, 0},
        {"the second monitor's last row, first column", 1, 0, second.Height - 1},
    };
}

} // namespace prismet::test
