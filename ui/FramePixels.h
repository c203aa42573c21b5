#pragma once

#include "TColor.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace prismet {

// Where red, green and blue sit in one pixel of an 8-bit-per-channel RGB frame, counted in bytes
// from the pixel's first byte in memory.
struct PixelLayout {
    int BytesPerPixel = 0;
    int Red = 0;
    int Green = 0;
    int Blue = 0;
    friend bool operator==(const PixelLayout&, const PixelLayout&) = default;
};

// A read-only view of one video frame in memory: rows of `Stride` bytes, each pixel laid out as
// `Layout` says. It does not own the bytes; whoever made it keeps them alive while it is used.
class FramePixels {
public:
    // No frame: every read gives InvalidColor.
    FramePixels() = default;
    // `size` bytes from `data`; pixels that would lie past them read as InvalidColor.
    FramePixels(const std::uint8_t* data, std::size_t size, int width, int height, int stride,
                PixelLayout layout);

    bool Empty() const { return Data_ == nullptr; }
    int Width() const { return Width_; }
    int Height() const { return Height_; }

    // The colour 0x00BBGGRR of pixel (x, y), InvalidColor outside the frame.
    TColor At(int x, int y) const;

    // The same frame in `storage`, which takes a copy of its bytes: for keeping a frame whose
    // buffer goes away.
    FramePixels CopiedTo(std::vector<std::uint8_t>& storage) const;

private:
    const std::uint8_t* Data_ = nullptr;
    std::size_t Size_ = 0;
    int Width_ = 0;
    int Height_ = 0;
    int Stride_ = 0;
    PixelLayout Layout_;
};

} // namespace prismet
