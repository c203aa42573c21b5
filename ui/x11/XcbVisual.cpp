/*
 * Translates between the server's raw pixel values and 0x00BBGGRR colours. The constructor finds
 * the root visual in the connection setup and stores its channel masks, pixel size and byte order;
 * the conversions work from these alone, with no request to the server. A visual that is not true
 * or direct colour leaves the masks empty, which Readable() reports.
 */
#include "XcbVisual.h"

#include <bit>
#include <utility>
#include <xcb/xcb.h>

namespace prismet {

std::uint32_t XcbVisual::ChannelMask::Extract(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & Mask) >> Shift;
    if (Bits == 8)
        return value;
    if (Bits <= 0)
        return 0;
    // Spread a narrower or wider channel over 0-255 so full intensity stays 255.
    const std::uint32_t max = (1u << Bits) - 1u;
    // Adding half of max rounds to nearest: with 5 bits, 16 gives (4080 + 15) / 31 = 132, which
    // Insert() turns back into 16.
    return (value * 255u + max / 2u) / max;
}

std::uint32_t XcbVisual::ChannelMask::Insert(std::uint32_t value) const {
    if (Bits <= 0)
        return 0;
    const std::uint32_t max = (1u << Bits) - 1u;
    const std::uint32_t scaled = Bits == 8 ? value : (value * max + 127u) / 255u;
    return (scaled << Shift) & Mask;
}

XcbVisual::XcbVisual(xcb_connection_t* connection, const xcb_screen_t& screen) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id != screen.root_visual)
                continue;
            if (visuals.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                visuals.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
                return;
            for (auto [channel, mask] : {std::pair{&Red_, visuals.data->red_mask},
                                         std::pair{&Green_, visuals.data->green_mask},
                                         std::pair{&Blue_, visuals.data->blue_mask}}) {
                channel->Mask = mask;
                channel->Shift = std::countr_zero(mask);
                channel->Bits = std::popcount(mask);
            }
            // An image's pixel size follows from the depth's pixmap format, not the depth itself:
            // depth 24 is often stored in 32 bits, so 4 bytes. Formats under 8 bits divide to 0,
            // which Readable() rejects.
            const std::uint8_t depth = depths.data->depth;
            for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
                 xcb_format_next(&formats))
                if (formats.data->depth == depth)
                    BytesPerPixel_ = formats.data->bits_per_pixel / 8;
        }
    }
    MsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
}

bool XcbVisual::Readable() const {
    return Red_.Bits > 0 && Green_.Bits > 0 && Blue_.Bits > 0 && BytesPerPixel_ >= 1;
}

TColor XcbVisual::ColorOf(const std::uint8_t* data, int length) const {
    // This check also keeps Extract() from an empty mask, whose countr_zero would be a shift of
    // 32.
    if (!Readable() || length < BytesPerPixel_)
        return InvalidColor;
    std::uint32_t pixel = 0;
    for (int i = 0; i < BytesPerPixel_; ++i) {
        // The most significant byte must be taken first: for 4 bytes in LSB order the indexes run
        // 3, 2, 1, 0.
        const int index = MsbFirst_ ? i : BytesPerPixel_ - 1 - i;
        pixel = pixel << 8 | data[index];
    }
    return static_cast<TColor>(Red_.Extract(pixel) | Green_.Extract(pixel) << 8 |
                               Blue_.Extract(pixel) << 16);
}

std::uint32_t XcbVisual::PixelOf(TColor color) const {
    const auto bits = static_cast<std::uint32_t>(color);
    return Red_.Insert(bits & 0xFFu) | Green_.Insert((bits >> 8) & 0xFFu) |
           Blue_.Insert((bits >> 16) & 0xFFu);
}

} // namespace prismet
