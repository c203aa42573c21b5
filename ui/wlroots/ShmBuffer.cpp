/*
 * Allocates a memfd, maps it and wraps it in a wl_shm buffer, so the compositor writes into the
 * same memory that Pixels() exposes. Create returns a complete object or null; on failure it
 * closes the descriptor itself and leaves the rest to the destructor, which skips whatever was not
 * acquired.
 */
#include "ShmBuffer.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace prismet {

std::unique_ptr<ShmBuffer> ShmBuffer::Create(wl_shm* shm, int width, int height,
                                             std::uint32_t format, PixelLayout layout) {
    if (width <= 0 || height <= 0 || layout.BytesPerPixel <= 0)
        return nullptr;
    std::unique_ptr<ShmBuffer> buffer(new ShmBuffer);
    buffer->Width_ = width;
    buffer->Height_ = height;
    buffer->Format_ = format;
    buffer->Layout_ = layout;
    // Rows of whole 32-bit words, as compositors expect of 24-bit formats too.
    buffer->Stride_ = (width * layout.BytesPerPixel + 3) / 4 * 4;
    // With 5 pixels of 3 bytes the stride is (15 + 3) / 4 * 4 = 16, so 10 rows take 160 bytes.
    buffer->Size_ = static_cast<std::size_t>(buffer->Stride_) * static_cast<std::size_t>(height);

    const int fd = memfd_create("prismet-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(buffer->Size_)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* data = mmap(nullptr, buffer->Size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // mmap reports failure as MAP_FAILED, not null, so Data_ is set only after this check and the
    // destructor never unmaps a bad address.
    if (data == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    buffer->Data_ = data;
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(buffer->Size_));
    buffer->Buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, buffer->Stride_, format);
    // The buffer keeps the pool's memory, and libwayland its own copy of the descriptor until
    // the request is sent.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    return buffer;
}

ShmBuffer::~ShmBuffer() {
    if (Buffer_ != nullptr)
        wl_buffer_destroy(Buffer_);
    if (Data_ != nullptr)
        munmap(Data_, Size_);
}

FramePixels ShmBuffer::Pixels() const {
    return FramePixels(static_cast<const std::uint8_t*>(Data_), Size_, Width_, Height_, Stride_,
                       Layout_);
}

} // namespace prismet
