#pragma once

#include "TColor.h"

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace prismet {

// A point on the X screen in device pixels, root-window coordinates.
struct ScreenPoint {
    std::int32_t X;
    std::int32_t Y;
};

// Reads the pointer position and screen pixels on an X connection of its own, so the reads do
// not queue behind the toolkit's traffic. Opened once, kept for the reader's life.
class XcbScreenReader {
public:
    // Connects to `displayName` (null: $DISPLAY). Check Connected() afterwards.
    explicit XcbScreenReader(const char* displayName);
    ~XcbScreenReader();
    XcbScreenReader(const XcbScreenReader&) = delete;
    XcbScreenReader& operator=(const XcbScreenReader&) = delete;

    // Whether the connection is open and the screen's visual can be read as RGB.
    bool Connected() const;

    // The pointer's hot spot, or nothing when it is on another screen or the server did not answer.
    std::optional<ScreenPoint> PointerPosition() const;

    // The colour of the pixel at `point` as 0x00BBGGRR, or InvalidColor when it cannot be read
    // (outside the screen, or the server refused).
    TColor ReadPixel(ScreenPoint point) const;

    // The pixel value of plain colour 0x00BBGGRR in the screen's visual.
    std::uint32_t PixelOf(TColor color) const;

private:
    friend class XcbFillWindow;

    struct ChannelMask {
        std::uint32_t Mask = 0;
        int Shift = 0;
        int Bits = 0;
        std::uint32_t Extract(std::uint32_t pixel) const;
        std::uint32_t Insert(std::uint32_t value) const;
    };

    xcb_connection_t* Connection_ = nullptr;
    std::uint32_t Root_ = 0;
    ChannelMask Red_, Green_, Blue_;
    int BitsPerPixel_ = 0;
    bool MsbFirst_ = false;
};

} // namespace prismet
