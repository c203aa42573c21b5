#include "Screenshot.h"

#include "XConnection.h"
#include "XcbReply.h"
#include "XcbVisual.h"

#include <stdexcept>
#include <xcb/xcb.h>

namespace prismet::xtest {

Screenshot Screenshot::Grab(const XConnection& connection, const Rect& requested) {
    xcb_connection_t* c = connection.Raw();
    const xcb_screen_t* screen = connection.Screen();
    const Rect whole = connection.ScreenArea();
    const Rect area = requested.Width == 0 && requested.Height == 0 ? whole : requested;
    if (area.Width <= 0 || area.Height <= 0 || !whole.Contains(area))
        throw std::out_of_range("cannot grab outside the screen");

    const XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(area.X),
                      static_cast<std::int16_t>(area.Y), static_cast<std::uint16_t>(area.Width),
                      static_cast<std::uint16_t>(area.Height), ~0U),
        nullptr));
    if (!reply)
        throw std::runtime_error("GetImage on the root window failed");
    const XcbVisual visual(c, *screen);
    if (!visual.Readable() || reply->visual != screen->root_visual)
        throw std::runtime_error("the root window's pixels cannot be read as RGB");

    // One row of the reply is padded to the server's scanline unit.
    const xcb_setup_t* setup = xcb_get_setup(c);
    int bitsPerPixel = 0;
    int pad = 8;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats))
        if (formats.data->depth == reply->depth) {
            bitsPerPixel = formats.data->bits_per_pixel;
            pad = formats.data->scanline_pad;
        }
    const int bytesPerPixel = bitsPerPixel / 8;
    const int stride = (area.Width * bitsPerPixel + pad - 1) / pad * pad / 8;
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    const int length = xcb_get_image_data_length(reply.get());
    if (bytesPerPixel <= 0 || length < stride * area.Height)
        throw std::runtime_error("GetImage returned fewer bytes than the image needs");

    QImage image(area.Width, area.Height, QImage::Format_RGB32);
    for (int y = 0; y < area.Height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < area.Width; ++x) {
            // 0x00BBGGRR, the picker's own reading of the pixel.
            const auto bgr = static_cast<std::uint32_t>(
                visual.ColorOf(data + y * stride + x * bytesPerPixel, bytesPerPixel));
            line[x] = qRgb(static_cast<int>(bgr & 0xFF), static_cast<int>(bgr >> 8 & 0xFF),
                           static_cast<int>(bgr >> 16 & 0xFF));
        }
    }
    return Screenshot(area, std::move(image));
}

std::uint32_t Screenshot::Pixel(int x, int y) const {
    if (!Image_.valid(x, y))
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is outside the " + std::to_string(Width()) + "x" +
                                std::to_string(Height()) + " screenshot");
    return Image_.pixel(x, y) & 0xFFFFFFU;
}

void Screenshot::Save(const std::filesystem::path& pngPath) const {
    if (!Image_.save(QString::fromStdString(pngPath.string()), "PNG"))
        throw std::runtime_error("cannot write " + pngPath.string());
}

} // namespace prismet::xtest
