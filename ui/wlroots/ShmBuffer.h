#pragma once

#include "FramePixels.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct wl_buffer;
struct wl_shm;

namespace prismet {

// One wl_shm buffer in memory of its own (a memfd mapped here), that the compositor copies a
// frame into and Prismet reads pixels out of.
class ShmBuffer {
public:
    // A `width` × `height` buffer of the wl_shm format `format`, whose pixels are laid out as
    // `layout` says. Null when the memory cannot be had.
    static std::unique_ptr<ShmBuffer> Create(wl_shm* shm, int width, int height,
                                             std::uint32_t format, PixelLayout layout);
    ~ShmBuffer();
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;

    wl_buffer* Buffer() const { return Buffer_; }
    int Width() const { return Width_; }
    int Height() const { return Height_; }
    std::uint32_t Format() const { return Format_; }
    // Its pixels as they are now; valid while the buffer lives.
    FramePixels Pixels() const;

private:
    ShmBuffer() = default;

    wl_buffer* Buffer_ = nullptr;
    void* Data_ = nullptr;
    std::size_t Size_ = 0;
    int Width_ = 0;
    int Height_ = 0;
    int Stride_ = 0;
    std::uint32_t Format_ = 0;
    PixelLayout Layout_;
};

} // namespace prismet
