/*
 * Finds a pixel's bytes from its row, the stride and the layout, checking the coordinates against
 * the frame and the offset against the buffer before reading.
 */
#include "FramePixels.h"

namespace prismet {

FramePixels::FramePixels(const std::uint8_t* data, std::size_t size, int width, int height,
                         int stride, PixelLayout layout)
    : Data_(data), Size_(size), Width_(width), Height_(height), Stride_(stride), Layout_(layout) {
}

TColor FramePixels::At(int x, int y) const {
    if (Data_ == nullptr || x < 0 || y < 0 || x >= Width_ || y >= Height_)
        return InvalidColor;
    const std::size_t offset =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride_) +
        static_cast<std::size_t>(x) * static_cast<std::size_t>(Layout_.BytesPerPixel);
    // The buffer may end before the last row does: with 4 bytes per pixel, stride 8 and size 12,
    // pixel (1, 1) starts at offset 12 and is refused.
    if (offset + static_cast<std::size_t>(Layout_.BytesPerPixel) > Size_)
        return InvalidColor;
    const std::uint8_t* pixel = Data_ + offset;
    return static_cast<TColor>(static_cast<unsigned>(pixel[Layout_.Red]) |
                               static_cast<unsigned>(pixel[Layout_.Green]) << 8 |
                               static_cast<unsigned>(pixel[Layout_.Blue]) << 16);
}

FramePixels FramePixels::CopiedTo(std::vector<std::uint8_t>& storage) const {
    if (Data_ == nullptr)
        return {};
    storage.assign(Data_, Data_ + Size_);
    // The new view points into the vector, so it lasts only until that is resized, reassigned or
    // destroyed.
    return {storage.data(), storage.size(), Width_, Height_, Stride_, Layout_};
}

} // namespace prismet
