/*
 * Paints a grid of coloured cells on a full-screen window and keeps a client-side list of the
 * fills laid over it, so the colour at a point is computed without reading the screen back. The
 * constructor checks the screen, creates the window and its graphics context, then calls Reset.
 * Fill and Reset both draw through Paint, which only queues requests; Fill then flushes, while
 * Reset waits for the server. ColorAt answers from the list, so drawing and bookkeeping must stay
 * in step.
 */
#include "Canvas.h"

#include <algorithm>
#include <stdexcept>
#include <xcb/xcb.h>

namespace prismet::bench {
namespace {

using xtest::Point;
using xtest::Rect;

// Three colour families that never meet: the grey outside the band, one colour per cell (below
// 0x210000) and the fills (0x800000 and up).
constexpr std::uint32_t Grey = 0x404040;
constexpr std::uint32_t CellBase = 0x200000;
constexpr std::uint32_t FreshBase = 0x800000;
constexpr std::uint32_t FreshMask = 0x7FFFFF;

// 62 columns; with 12 rows the band has 744 cells, so cell colours run from 0x200000 to 0x2002E7.
constexpr int Columns = Canvas::Band.Width / Canvas::CellSize;

// `at` must lie in the band. Integer division gives all pixels of a cell one colour: (40, 24) is
// column 1, row 0, hence 0x200001.
std::uint32_t CellColor(Point at) {
    const int column = (at.X - Canvas::Band.X) / Canvas::CellSize;
    const int row = (at.Y - Canvas::Band.Y) / Canvas::CellSize;
    return CellBase + static_cast<std::uint32_t>(row * Columns + column);
}

} // namespace

Canvas::Canvas(const std::string& display) : X_(display) {
    xcb_connection_t* c = X_.Raw();
    const xcb_screen_t* screen = X_.Screen();
    Visual_ = XcbVisual(c, *screen);
    if (!Visual_.Readable() || screen->root_depth != 24)
        throw std::runtime_error("the canvas needs a 24-bit TrueColor screen");
    if (!X_.ScreenArea().Contains(Band) || !X_.ScreenArea().Contains(FarCorner))
        throw std::runtime_error("the canvas needs a screen of at least 1024x768");
    Window_ = xcb_generate_id(c);
    // In the order of the mask bits: background pixel, then override-redirect.
    const std::uint32_t values[2] = {PixelOf(Grey), 1};
    xcb_create_window(c, screen->root_depth, Window_, X_.Root(), 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    Gc_ = xcb_generate_id(c);
    xcb_create_gc(c, Gc_, Window_, 0, nullptr);
    xcb_map_window(c, Window_);
    // Unmanaged, so it is viewable as soon as the map is processed and can be drawn on.
    X_.Sync();
    Reset();
}

Canvas::~Canvas() {
    xcb_connection_t* c = X_.Raw();
    xcb_free_gc(c, Gc_);
    xcb_destroy_window(c, Window_);
    xcb_flush(c);
}

void Canvas::Lower() const {
    X_.Lower(Window_);
}

void Canvas::Reset() {
    Fills_.clear();
    Paint(X_.ScreenArea(), Grey);
    for (long long cell = 0; cell < Cells(); ++cell) {
        const Point centre = CellCentre(cell);
        Paint({centre.X - CellSize / 2, centre.Y - CellSize / 2, CellSize, CellSize},
              CellColor(centre));
    }
    X_.Sync();
}

long long Canvas::Cells() {
    return static_cast<long long>(Columns) * (Band.Height / CellSize);
}

Point Canvas::CellCentre(long long index) {
    // The second modulo brings negative indexes into range: -1 becomes 743, the last cell, centred
    // at (1000, 200).
    const long long cell = (index % Cells() + Cells()) % Cells();
    return {Band.X + static_cast<int>(cell % Columns) * CellSize + CellSize / 2,
            Band.Y + static_cast<int>(cell / Columns) * CellSize + CellSize / 2};
}

std::uint32_t Canvas::ColorAt(Point at) const {
    // Newest first, because a later fill covers an earlier one where they overlap.
    for (auto fill = Fills_.rbegin(); fill != Fills_.rend(); ++fill)
        if (fill->first.Contains(at))
            return fill->second;
    return Band.Contains(at) ? CellColor(at) : Grey;
}

std::uint32_t Canvas::Fill(const Rect& area) {
    Fresh_ = (Fresh_ + 1) & FreshMask;
    const std::uint32_t rgb = FreshBase | Fresh_;
    // Fills wholly under the new one can no longer show; dropping them keeps the list short when
    // the same square is repainted repeatedly.
    std::erase_if(Fills_, [&](const auto& fill) { return area.Contains(fill.first); });
    Fills_.emplace_back(area, rgb);
    Paint(area, rgb);
    xcb_flush(X_.Raw());
    return rgb;
}

// Swaps red and blue, so 0x123456 is passed on as 0x563412.
std::uint32_t Canvas::PixelOf(std::uint32_t rgb) const {
    // The visual takes 0x00BBGGRR.
    return Visual_.PixelOf(static_cast<TColor>((rgb & 0xFFU) << 16 | (rgb & 0xFF00U) | rgb >> 16));
}

void Canvas::Paint(const Rect& area, std::uint32_t rgb) {
    xcb_connection_t* c = X_.Raw();
    const std::uint32_t pixel = PixelOf(rgb);
    xcb_change_gc(c, Gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rectangle{
        static_cast<std::int16_t>(area.X), static_cast<std::int16_t>(area.Y),
        static_cast<std::uint16_t>(area.Width), static_cast<std::uint16_t>(area.Height)};
    xcb_poly_fill_rectangle(c, Window_, Gc_, 1, &rectangle);
}

} // namespace prismet::bench
