#pragma once

#include "Point.h"
#include "Rect.h"
#include "WindowId.h"
#include "XConnection.h"
#include "XcbVisual.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace prismet::bench {

// The screen a benchmark changes under a sampler: a window over the whole screen, unmanaged and
// on a connection of its own, whose every pixel's colour the benchmark knows. The band where the
// pointer goes is a grid of cells, each of its own colour; the rest is grey. Every fill puts a
// colour not shown before, so every change of what lies under the pointer leads to a colour of
// its own. Used from one thread at a time.
class Canvas {
public:
    static constexpr int CellSize = 16;
    // Where the pointer goes: clear of a window centred on a 1024x768 screen.
    static constexpr xtest::Rect Band{16, 16, 62 * CellSize, 12 * CellSize};
    // A square far from the band and from the centre, for animation elsewhere.
    static constexpr xtest::Rect FarCorner{944, 688, 64, 64};

    // Maps the window on `display` and paints the grid; returns once it is on screen. Throws
    // std::runtime_error when the screen is not 24-bit TrueColor or smaller than 1024x768.
    explicit Canvas(const std::string& display);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    xtest::WindowId Window() const { return Window_; }
    // Puts the window below every other, window managers' frames included.
    void Lower() const;
    // The grid again, without fills; returns once the server has drawn it.
    void Reset();

    // How many cells the band has, and the centre of cell `index` (modulo that), row by row.
    static long long Cells();
    static xtest::Point CellCentre(long long index);

    // The colour (0xRRGGBB) shown at `at` now.
    std::uint32_t ColorAt(xtest::Point at) const;
    // Fills `area` with a colour never shown before and sends it at once, without a round
    // trip; returns that colour.
    std::uint32_t Fill(const xtest::Rect& area);

private:
    std::uint32_t PixelOf(std::uint32_t rgb) const;
    void Paint(const xtest::Rect& area, std::uint32_t rgb);

    xtest::XConnection X_;
    XcbVisual Visual_;
    xtest::WindowId Window_ = 0;
    std::uint32_t Gc_ = 0;
    std::uint32_t Fresh_ = 0;
    // What was filled since the last Reset(), oldest first; none lies wholly under a later one.
    std::vector<std::pair<xtest::Rect, std::uint32_t>> Fills_;
};

} // namespace prismet::bench
