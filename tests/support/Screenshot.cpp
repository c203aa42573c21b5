#include "Screenshot.h"

#include "XConnection.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <xcb/xcb.h>

namespace prismet::xtest {
namespace {

// Where one colour channel sits in a pixel value, and how to widen it to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(std::uint32_t channelMask)
        : mask(channelMask), shift(std::countr_zero(channelMask)),
          bits(std::popcount(channelMask)) {}

    [[nodiscard]] std::uint32_t To8Bit(std::uint32_t pixel) const {
        const std::uint32_t value = (pixel & mask) >> shift;
        if (bits == 8) {
            return value;
        }
        if (bits > 8) {
            return value >> (bits - 8);
        }
        const std::uint32_t max = (1U << bits) - 1U;
        return (value * 255U + max / 2U) / max;
    }
};

const xcb_visualtype_t* FindVisual(const xcb_screen_t* screen, xcb_visualid_t id) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == id) {
                return visuals.data;
            }
        }
    }
    return nullptr;
}

const xcb_format_t* FindFormat(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            return formats.data;
        }
    }
    return nullptr;
}

// ---- A minimal PNG encoder: stored (uncompressed) deflate blocks, no dependency needed. ----

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            entries[n] = c;
        }
        return entries;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void PutChunk(std::vector<std::uint8_t>& out, const char* type,
              const std::vector<std::uint8_t>& data) {
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBigEndian(out, Crc32(out.data() + typeAt, data.size() + 4));
}

std::vector<std::uint8_t> ZlibStored(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out{0x78, 0x01};
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521U;
        b = (b + a) % 65521U;
    }
    constexpr std::size_t kMaxBlock = 65535;
    std::size_t offset = 0;
    do {
        const std::size_t size = std::min(kMaxBlock, raw.size() - offset);
        const bool last = offset + size == raw.size();
        out.push_back(last ? 1 : 0);
        const auto len = static_cast<std::uint16_t>(size);
        const auto nlen = static_cast<std::uint16_t>(~len);
        out.push_back(static_cast<std::uint8_t>(len & 0xFFU));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(nlen & 0xFFU));
        out.push_back(static_cast<std::uint8_t>(nlen >> 8));
        const auto begin = raw.begin() + static_cast<std::ptrdiff_t>(offset);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(size));
        offset += size;
    } while (offset < raw.size());
    PutBigEndian(out, (b << 16) | a);
    return out;
}

} // namespace

Screenshot Screenshot::Grab(const std::string& display) {
    return Grab(XConnection(display));
}

Screenshot Screenshot::Grab(const std::string& display, const Rect& area) {
    return Grab(XConnection(display), area);
}

Screenshot Screenshot::Grab(const XConnection& connection, const Rect& requested) {
    xcb_connection_t* c = connection.Raw();
    const xcb_screen_t* screen = connection.Screen();
    const Rect whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    const Rect area = requested.width == 0 && requested.height == 0 ? whole : requested;
    if (area.width <= 0 || area.height <= 0 || !whole.Contains(area)) {
        throw std::out_of_range("cannot grab outside the screen");
    }

    xcb_generic_error_t* error = nullptr;
    const auto cookie =
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0U);
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(c, cookie, &error), &std::free);
    if (error != nullptr || !reply) {
        std::free(error);
        throw std::runtime_error("GetImage on the root window failed");
    }

    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_visualtype_t* visual = FindVisual(screen, reply->visual);
    const xcb_format_t* format = FindFormat(setup, reply->depth);
    if (visual == nullptr || format == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
        format->bits_per_pixel % 8 != 0) {
        throw std::runtime_error("the root window does not use a TrueColor visual");
    }
    const Channel red(visual->red_mask);
    const Channel green(visual->green_mask);
    const Channel blue(visual->blue_mask);
    const auto bytesPerPixel = static_cast<std::size_t>(format->bits_per_pixel / 8);
    const std::size_t pad = format->scanline_pad;
    const auto width = static_cast<std::size_t>(area.width);
    const auto height = static_cast<std::size_t>(area.height);
    const std::size_t stride = (width * format->bits_per_pixel + pad - 1) / pad * pad / 8;
    const bool bigEndian = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < stride * height) {
        throw std::runtime_error("GetImage returned fewer bytes than the image needs");
    }

    std::vector<std::uint32_t> pixels(width * height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = data + y * stride;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* bytes = row + x * bytesPerPixel;
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < bytesPerPixel; ++i) {
                const std::size_t index = bigEndian ? i : bytesPerPixel - 1 - i;
                value = (value << 8) | bytes[index];
            }
            pixels[y * width + x] =
                (red.To8Bit(value) << 16) | (green.To8Bit(value) << 8) | blue.To8Bit(value);
        }
    }
    return Screenshot(area, std::move(pixels));
}

std::uint32_t Screenshot::Pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= area_.width || y >= area_.height) {
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is outside the " + std::to_string(area_.width) + "x" +
                                std::to_string(area_.height) + " screenshot");
    }
    return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(area_.width) +
                   static_cast<std::size_t>(x)];
}

void Screenshot::Save(const std::filesystem::path& pngPath) const {
    const auto width = static_cast<std::uint32_t>(area_.width);
    const auto height = static_cast<std::uint32_t>(area_.height);
    std::vector<std::uint8_t> raw;
    raw.reserve((width * 3 + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t rgb = pixels_[y * width + x];
            raw.push_back(static_cast<std::uint8_t>(rgb >> 16));
            raw.push_back(static_cast<std::uint8_t>(rgb >> 8));
            raw.push_back(static_cast<std::uint8_t>(rgb));
        }
    }
    std::vector<std::uint8_t> header;
    PutBigEndian(header, width);
    PutBigEndian(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB, deflate, no filter, no interlace

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", ZlibStored(raw));
    PutChunk(png, "IEND", {});

    std::ofstream out(pngPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + pngPath.string());
    }
}

} // namespace prismet::xtest
