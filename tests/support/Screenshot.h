#pragma once

#include "Rect.h"
#include "WindowId.h"

#include <QImage>
#include <cstdint>
#include <filesystem>

namespace prismet::xtest {

class XConnection;

// The pixels of the real screen, read back from the server (GetImage) and decoded as the picker
// decodes them, so it shows exactly what a colour picker would sample.
class Screenshot {
public:
    // Grabs `area` of the screen (root coordinates; must lie on the screen); an empty `area`
    // means the whole screen. Read from the root window; where the server cannot give the
    // root's pixels (XWayland), put together from the windows' own, so it shows the X windows
    // as they are stacked and black wherever none is (a native Wayland window, say). Throws
    // std::runtime_error when the server refuses.
    static Screenshot Grab(const XConnection& connection, const Rect& area = {});
    // The window's own pixels, whatever lies above it, with Area() its place on the screen.
    // Throws std::runtime_error when the server refuses them.
    static Screenshot Grab(const XConnection& connection, WindowId window);
    // A picture of the screen that came another way (a compositor's own screen cast), its
    // top-left corner at the screen's.
    static Screenshot Of(QImage image);

    int Width() const { return Image_.width(); }
    int Height() const { return Image_.height(); }
    // Where the grab came from, in root coordinates.
    const Rect& Area() const { return Area_; }
    const QImage& Image() const { return Image_; }

    // The colour at (x, y) counted from the grab's own top-left, as 0xRRGGBB.
    // Throws std::out_of_range outside the grab.
    std::uint32_t Pixel(int x, int y) const;

    // Writes it as a PNG, for looking at after a failure.
    void Save(const std::filesystem::path& pngPath) const;

private:
    Screenshot(Rect area, QImage image) : Area_(area), Image_(std::move(image)) {}

    Rect Area_;
    QImage Image_;
};

} // namespace prismet::xtest
