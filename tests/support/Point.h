#pragma once

#include <ostream>

namespace prismet::xtest {

// A position in root-window (screen) pixels.
struct Point {
    int X = 0;
    int Y = 0;

    friend bool operator==(const Point&, const Point&) = default;
    // So that failing EXPECT_EQs print coordinates.
    friend std::ostream& operator<<(std::ostream& out, const Point& point) {
        return out << '(' << point.X << ", " << point.Y << ')';
    }
};

} // namespace prismet::xtest
