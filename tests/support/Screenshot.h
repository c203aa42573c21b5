#pragma once

#include "Rect.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace prismet::xtest {

class XConnection;

// The pixels of the real screen, read back from the server (GetImage on the root window),
// so it shows exactly what a colour picker would sample there.
class Screenshot {
public:
    // Grabs the whole root window of `display`.
    [[nodiscard]] static Screenshot Grab(const std::string& display);
    // Grabs `area` of the root window (root coordinates; must lie on the screen).
    [[nodiscard]] static Screenshot Grab(const std::string& display, const Rect& area);
    // Same, over an existing connection; an empty `area` means the whole root window.
    [[nodiscard]] static Screenshot Grab(const XConnection& connection, const Rect& area = {});

    [[nodiscard]] int Width() const { return area_.width; }
    [[nodiscard]] int Height() const { return area_.height; }
    // Where the grab came from, in root coordinates.
    [[nodiscard]] const Rect& Area() const { return area_; }

    // The colour at (x, y) counted from the grab's own top-left, as 0xRRGGBB.
    // Throws std::out_of_range outside the grab.
    [[nodiscard]] std::uint32_t Pixel(int x, int y) const;

    // Writes an 8-bit RGB PNG, for looking at after a failure.
    void Save(const std::filesystem::path& pngPath) const;

private:
    Screenshot(Rect area, std::vector<std::uint32_t> pixels)
        : area_(area), pixels_(std::move(pixels)) {}

    Rect area_;
    // Row-major 0xRRGGBB.
    std::vector<std::uint32_t> pixels_;
};

} // namespace prismet::xtest
