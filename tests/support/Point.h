#pragma once

#include <ostream>

namespace prismet::xtest {

// A position in root-window (screen) pixels.
struct Point {
    int x = 0;
    int y = 0;

    friend bool operator==(const Point&, const Point&) = default;
    // So that failing EXPECT_EQs print coordinates.
    friend std::ostream& operator<<(std::ostream& out, const Point& point) {
        return out << '(' << point.x << ", " << point.y << ')';
    }
};

} // namespace prismet::xtest
