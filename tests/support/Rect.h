#pragma once

#include "Point.h"

#include <ostream>

namespace prismet::xtest {

// A rectangle in pixels; `X`, `Y` is its top-left pixel, `Width` x `Height` its size.
struct Rect {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;

    // One past the last column / row.
    [[nodiscard]] constexpr int Right() const { return X + Width; }
    [[nodiscard]] constexpr int Bottom() const { return Y + Height; }
    [[nodiscard]] constexpr bool Contains(Point point) const {
        return point.X >= X && point.X < Right() && point.Y >= Y && point.Y < Bottom();
    }
    [[nodiscard]] constexpr bool Contains(const Rect& other) const {
        return other.X >= X && other.Y >= Y && other.Right() <= Right() &&
               other.Bottom() <= Bottom();
    }
    [[nodiscard]] constexpr bool Overlaps(const Rect& other) const {
        return X < other.Right() && other.X < Right() && Y < other.Bottom() && other.Y < Bottom();
    }
    // The part both share; empty (all zero) when they do not overlap.
    [[nodiscard]] constexpr Rect Intersected(const Rect& other) const {
        if (!Overlaps(other))
            return {};
        const int x = X > other.X ? X : other.X;
        const int y = Y > other.Y ? Y : other.Y;
        const int right = Right() < other.Right() ? Right() : other.Right();
        const int bottom = Bottom() < other.Bottom() ? Bottom() : other.Bottom();
        return {x, y, right - x, bottom - y};
    }

    friend bool operator==(const Rect&, const Rect&) = default;
    // X's geometry notation, WxH+X+Y, so failing EXPECT_EQs read like xwininfo.
    friend std::ostream& operator<<(std::ostream& out, const Rect& rect) {
        return out << rect.Width << 'x' << rect.Height << (rect.X < 0 ? "" : "+") << rect.X
                   << (rect.Y < 0 ? "" : "+") << rect.Y;
    }
};

} // namespace prismet::xtest
