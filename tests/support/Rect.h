#pragma once

#include "Point.h"

#include <ostream>

namespace prismet::xtest {

// A rectangle in pixels; `x`, `y` is its top-left pixel, `width` x `height` its size.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    // One past the last column / row.
    [[nodiscard]] int Right() const { return x + width; }
    [[nodiscard]] int Bottom() const { return y + height; }
    [[nodiscard]] bool Contains(Point point) const {
        return point.x >= x && point.x < Right() && point.y >= y && point.y < Bottom();
    }
    [[nodiscard]] bool Contains(const Rect& other) const {
        return other.x >= x && other.y >= y && other.Right() <= Right() &&
               other.Bottom() <= Bottom();
    }

    friend bool operator==(const Rect&, const Rect&) = default;
    // X's geometry notation, WxH+X+Y, so failing EXPECT_EQs read like xwininfo.
    friend std::ostream& operator<<(std::ostream& out, const Rect& rect) {
        return out << rect.width << 'x' << rect.height << (rect.x < 0 ? "" : "+") << rect.x
                   << (rect.y < 0 ? "" : "+") << rect.y;
    }
};

} // namespace prismet::xtest
