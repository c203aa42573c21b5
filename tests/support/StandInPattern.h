#pragma once

#include <cstdint>

namespace prismet::xtest {

// The picture the stand-in screen cast streams carry: a different colour (0xRRGGBB) for every
// device pixel (x, y) of monitor `monitor`, for up to 4 monitors of up to 2048×2048, so a colour
// read tells exactly which pixel of which monitor it came from.
constexpr std::uint32_t StandInColor(int monitor, int x, int y) {
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    const std::uint32_t blue =
        static_cast<std::uint32_t>(monitor) << 6 | (ux >> 8 & 7) << 3 | (uy >> 8 & 7);
    return (ux & 0xFF) << 16 | (uy & 0xFF) << 8 | blue;
}

} // namespace prismet::xtest
