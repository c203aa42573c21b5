#pragma once

#include "TColor.h"

#include <cstdint>

struct xcb_connection_t;
struct xcb_screen_t;

namespace prismet {

// How a screen's root visual lays out red, green and blue in a pixel value, and how many bytes a
// pixel of it takes in an image, so pixels can be turned into colours and back.
class XcbVisual {
public:
    XcbVisual() = default;
    XcbVisual(xcb_connection_t* connection, const xcb_screen_t& screen);

    // Whether the visual is true or direct colour with all three channels, in whole bytes.
    bool Readable() const;

    // The colour 0x00BBGGRR of the pixel that starts at `data`, in the server's byte order.
    // `length` is how many bytes there are; too few give InvalidColor.
    TColor ColorOf(const std::uint8_t* data, int length) const;

    // The pixel value of plain colour 0x00BBGGRR in this visual.
    std::uint32_t PixelOf(TColor color) const;

private:
    struct ChannelMask {
        std::uint32_t Mask = 0;
        int Shift = 0;
        int Bits = 0;
        std::uint32_t Extract(std::uint32_t pixel) const;
        std::uint32_t Insert(std::uint32_t value) const;
    };

    ChannelMask Red_, Green_, Blue_;
    int BytesPerPixel_ = 0;
    bool MsbFirst_ = false;
};

} // namespace prismet
