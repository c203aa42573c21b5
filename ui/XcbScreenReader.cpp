/*
 * Reads the pointer and single pixels from an X server and converts between the screen's own pixel
 * layout and 0x00BBGGRR colours. The constructor learns that layout once, as a mask, shift and
 * width per channel plus the pixel size and byte order; the later reads and conversions depend on
 * it. A constructor that stops early leaves the channel widths at zero, which Connected() reports,
 * so it has to be asked before anything is read.
 */
#include "XcbScreenReader.h"

#include <bit>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace prismet {
namespace {

// XCB allocates replies with malloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

std::uint32_t XcbScreenReader::ChannelMask::Extract(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & Mask) >> Shift;
    if (Bits == 8)
        return value;
    if (Bits <= 0)
        return 0;
    // Spread a narrower or wider channel over 0-255 so full intensity stays 255.
    const std::uint32_t max = (1u << Bits) - 1u;
    // Adding half of max rounds to nearest: a 5-bit 16 becomes (16 * 255 + 15) / 31 = 132. Insert
    // turns 132 back into 16.
    return (value * 255u + max / 2u) / max;
}

std::uint32_t XcbScreenReader::ChannelMask::Insert(std::uint32_t value) const {
    // A channel without bits would make max zero, and Extract would divide by it.
    if (Bits <= 0)
        return 0;
    const std::uint32_t max = (1u << Bits) - 1u;
    const std::uint32_t scaled = Bits == 8 ? value : (value * max + 127u) / 255u;
    return (scaled << Shift) & Mask;
}

XcbScreenReader::XcbScreenReader(const char* displayName) {
    int screenNumber = 0;
    Connection_ = xcb_connect(displayName, &screenNumber);
    // xcb_connect returns an object even on failure, never null, so the error state has to be
    // asked for. The destructor still disconnects it to release its memory.
    if (xcb_connection_has_error(Connection_) != 0)
        return;

    const xcb_setup_t* setup = xcb_get_setup(Connection_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return;
    const xcb_screen_t* screen = screens.data;
    Root_ = screen->root;

    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id != screen->root_visual)
                continue;
            // In other visual classes a pixel is a colour map index or a grey level, so channel
            // masks would not describe it.
            if (visuals.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                visuals.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
                return;
            for (auto [channel, mask] : {std::pair{&Red_, visuals.data->red_mask},
                                         std::pair{&Green_, visuals.data->green_mask},
                                         std::pair{&Blue_, visuals.data->blue_mask}}) {
                // A mask of 0x00FF0000 gives shift 16 and 8 bits.
                channel->Mask = mask;
                channel->Shift = std::countr_zero(mask);
                channel->Bits = std::popcount(mask);
            }
            const std::uint8_t depth = depths.data->depth;
            // Depth counts the meaningful bits, not the storage: a depth of 24 is often stored in
            // 32 bits per pixel. ReadPixel needs the stored size.
            for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
                 xcb_format_next(&formats))
                if (formats.data->depth == depth)
                    BitsPerPixel_ = formats.data->bits_per_pixel;
        }
    }
    MsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
}

// XcbFillWindow sends requests on this connection even in its destructor, so such windows must be
// destroyed before the reader.
XcbScreenReader::~XcbScreenReader() {
    if (Connection_ != nullptr)
        xcb_disconnect(Connection_);
}

bool XcbScreenReader::Connected() const {
    // The error state is asked for on each call, so a connection lost later also turns this false.
    return xcb_connection_has_error(Connection_) == 0 && Red_.Bits > 0 && Green_.Bits > 0 &&
           Blue_.Bits > 0 && BitsPerPixel_ >= 8;
}

std::optional<ScreenPoint> XcbScreenReader::PointerPosition() const {
    const Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(Connection_, xcb_query_pointer(Connection_, Root_), nullptr));
    if (!reply || reply->same_screen == 0)
        return std::nullopt;
    return ScreenPoint{reply->root_x, reply->root_y};
}

TColor XcbScreenReader::ReadPixel(ScreenPoint point) const {
    // The request carries 16-bit coordinates; without this check an X of 70000 would wrap to 4464
    // and read the wrong pixel.
    if (point.X < INT16_MIN || point.X > INT16_MAX || point.Y < INT16_MIN || point.Y > INT16_MAX)
        return InvalidColor;
    const Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        Connection_,
        xcb_get_image(Connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, Root_, static_cast<int16_t>(point.X),
                      static_cast<int16_t>(point.Y), 1, 1, ~0u),
        nullptr));
    if (!reply)
        return InvalidColor;
    const int bytes = BitsPerPixel_ / 8;
    if (xcb_get_image_data_length(reply.get()) < bytes)
        return InvalidColor;
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    std::uint32_t pixel = 0;
    for (int i = 0; i < bytes; ++i) {
        // Bytes are taken from most to least significant. With the least significant first, 33 66
        // 99 00 is read from the back and gives 0x00996633; with red in the top mask, the result
        // is 0x00336699.
        const int index = MsbFirst_ ? i : bytes - 1 - i;
        pixel = pixel << 8 | data[index];
    }
    return static_cast<TColor>(Red_.Extract(pixel) | Green_.Extract(pixel) << 8 |
                               Blue_.Extract(pixel) << 16);
}

std::uint32_t XcbScreenReader::PixelOf(TColor color) const {
    const auto bits = static_cast<std::uint32_t>(color);
    return Red_.Insert(bits & 0xFFu) | Green_.Insert((bits >> 8) & 0xFFu) |
           Blue_.Insert((bits >> 16) & 0xFFu);
}

} // namespace prismet
