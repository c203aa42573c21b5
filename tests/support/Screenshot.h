#pragma once

#include "Rect.h"

#include <QImage>
#include <cstdint>
#include <filesystem>

namespace prismet::xtest {

class XConnection;

// The pixels of the real screen, read back from the server (GetImage on the root window) and
// decoded as the picker decodes them, so it shows exactly what a colour picker would sample.
class Screenshot {
public:
    // Grabs `area` of the root window (root coordinates; must lie on the screen); an empty
    // `area` means the whole screen. Throws std::runtime_error when the server refuses.
    static Screenshot Grab(const XConnection& connection, const Rect& area = {});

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
