/*
 * Reads pixels back from the X server and wraps them in a Screenshot, an RGB32 image paired with
 * the rectangle it covers. Both Grab overloads fetch and decode through Read. The screen grab
 * tries the root window first, and only when Read returns nothing does it assemble the picture
 * from the child windows with PaintChildren. On that path positions pass between root coordinates,
 * the window's own, and the canvas's, whose origin is the top-left of the grabbed area.
 */
#include "Screenshot.h"

#include "XConnection.h"
#include "XcbReply.h"
#include "XcbVisual.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <xcb/xcb.h>

namespace prismet::xtest {
namespace {

// `area` of `drawable`, in the drawable's own coordinates, decoded as the picker decodes it;
// nothing when the server answers BadMatch, as XWayland does for its root window. Throws for
// any other refusal.
std::optional<QImage> Read(const XConnection& connection, xcb_drawable_t drawable,
                           const Rect& area) {
    xcb_connection_t* c = connection.Raw();
    const xcb_screen_t* screen = connection.Screen();
    xcb_generic_error_t* error = nullptr;
    const XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(area.X),
                      static_cast<std::int16_t>(area.Y), static_cast<std::uint16_t>(area.Width),
                      static_cast<std::uint16_t>(area.Height), ~0U),
        &error));
    if (error != nullptr) {
        // xcb hands the error over to the caller, so the code is copied out before the error is
        // freed.
        const int code = error->error_code;
        std::free(error);
        if (code == XCB_MATCH)
            return std::nullopt;
        throw std::runtime_error("GetImage failed (X error " + std::to_string(code) + ")");
    }
    // Null without an error means the connection itself failed.
    if (!reply)
        throw std::runtime_error("GetImage failed");
    const XcbVisual visual(c, *screen);
    if (!visual.Readable() || reply->visual != screen->root_visual)
        throw std::runtime_error("the pixels cannot be read as RGB of the root visual");

    // One row of the reply is padded to the server's scanline unit.
    const xcb_setup_t* setup = xcb_get_setup(c);
    // If no format has the reply's depth, this stays 0 and the size check below throws.
    int bitsPerPixel = 0;
    int pad = 8;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats))
        if (formats.data->depth == reply->depth) {
            bitsPerPixel = formats.data->bits_per_pixel;
            pad = formats.data->scanline_pad;
        }
    const int bytesPerPixel = bitsPerPixel / 8;
    // Rounds the row up to a whole number of pad units, then converts bits to bytes: 3 pixels of
    // 24 bits with a pad of 32 are 72 bits, rounded up to 96, so 12 bytes rather than 9.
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
            // Red is in the lowest byte here, the reverse of QRgb: 0x00112233 becomes red 0x33,
            // green 0x22, blue 0x11. qRgb also sets the alpha to 0xFF, as Format_RGB32 expects.
            line[x] = qRgb(static_cast<int>(bgr & 0xFF), static_cast<int>(bgr >> 8 & 0xFF),
                           static_cast<int>(bgr >> 16 & 0xFF));
        }
    }
    return image;
}

// Paints what the viewable children of `parent` show of `area` (root coordinates), bottom to
// top. A window in another visual than the root's (a frame with an alpha channel, say) cannot
// be decoded: its children stand in for it.
void PaintChildren(const XConnection& connection, WindowId parent, const Rect& area,
                   QImage& canvas) {
    xcb_connection_t* c = connection.Raw();
    for (const WindowId window : connection.Children(parent)) {
        const XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        // Input-only windows have no pixels, and GetImage on an unviewable window is a BadMatch.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        const Rect place = connection.Geometry(window);
        const Rect shown = place.Intersected(area);
        if (shown.Width <= 0 || shown.Height <= 0)
            continue;
        if (attributes->visual != connection.Screen()->root_visual) {
            // The area is passed on unchanged because places are compared with it in root
            // coordinates at every depth.
            PaintChildren(connection, window, area, canvas);
            continue;
        }
        // A window that goes away meanwhile shows nothing.
        try {
            // With the window at (100, 50), 200×100, and the area at (150, 0), 100×100, the shown
            // part is (150, 50), 100×50. It is read from (50, 0) in the window and lands at column
            // 0, row 50 of the canvas. Read throws before any row is copied, so a failed window
            // leaves what was painted beneath it intact.
            if (const auto image =
                    Read(connection, window,
                         {shown.X - place.X, shown.Y - place.Y, shown.Width, shown.Height}))
                for (int y = 0; y < shown.Height; ++y)
                    std::copy_n(reinterpret_cast<const QRgb*>(image->constScanLine(y)), shown.Width,
                                reinterpret_cast<QRgb*>(canvas.scanLine(shown.Y - area.Y + y)) +
                                    (shown.X - area.X));
        } catch (const std::runtime_error&) {
        }
    }
}

} // namespace

Screenshot Screenshot::Grab(const XConnection& connection, const Rect& requested) {
    const Rect whole = connection.ScreenArea();
    // Only a rectangle with both sides 0 means the whole screen, whatever its X and Y; one with a
    // single zero side is rejected below.
    const Rect area = requested.Width == 0 && requested.Height == 0 ? whole : requested;
    // Must come before Read: a rectangle reaching past the root also gets BadMatch, which would be
    // mistaken for a server that withholds its root pixels.
    if (area.Width <= 0 || area.Height <= 0 || !whole.Contains(area))
        throw std::out_of_range("cannot grab outside the screen");
    if (auto image = Read(connection, connection.Root(), area))
        return Screenshot(area, std::move(*image));
    QImage image(area.Width, area.Height, QImage::Format_RGB32);
    // A new QImage is uninitialised, so spots that no window covers need their black set here.
    image.fill(Qt::black);
    PaintChildren(connection, connection.Root(), area, image);
    return Screenshot(area, std::move(image));
}

Screenshot Screenshot::Grab(const XConnection& connection, WindowId window) {
    const Rect place = connection.Geometry(window);
    if (place.Width <= 0 || place.Height <= 0)
        throw std::runtime_error("window " + std::to_string(window) + " is gone");
    // GetImage answers BadMatch unless the whole rectangle lies on the screen, so a window partly
    // off it ends in the exception below, as an unviewable one does.
    auto image = Read(connection, window, {0, 0, place.Width, place.Height});
    if (!image)
        throw std::runtime_error("the server gives no pixels of window " + std::to_string(window));
    return Screenshot(place, std::move(*image));
}

Screenshot Screenshot::Of(QImage image) {
    // The size is taken before the image is moved from.
    const Rect area{0, 0, image.width(), image.height()};
    return Screenshot(area, std::move(image));
}

std::uint32_t Screenshot::Pixel(int x, int y) const {
    if (!Image_.valid(x, y))
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is outside the " + std::to_string(Width()) + "x" +
                                std::to_string(Height()) + " screenshot");
    // Drops the alpha byte, so 0xFF336699 is returned as 0x336699.
    return Image_.pixel(x, y) & 0xFFFFFFU;
}

void Screenshot::Save(const std::filesystem::path& pngPath) const {
    // QImage::save reports failure only through its result, so it is turned into an exception
    // here.
    if (!Image_.save(QString::fromStdString(pngPath.string()), "PNG"))
        throw std::runtime_error("cannot write " + pngPath.string());
}

} // namespace prismet::xtest
