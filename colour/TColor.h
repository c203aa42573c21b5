#pragma once

#include <cstdint>

namespace prismet {

// A colour as the notations see it: 0x00BBGGRR for a plain colour, a negative value for a
// reference to a system colour (index in bits 0-7), or one of the two special markers.
using TColor = std::int32_t;

// The few colours the program names in code; every identifier lives in ColorIdentTable.
inline constexpr TColor clBlack = 0x00000000;
inline constexpr TColor clSilver = 0x00C0C0C0;
inline constexpr TColor clRed = 0x000000FF;
inline constexpr TColor clBlue = 0x00FF0000;
inline constexpr TColor clWhite = 0x00FFFFFF;

// What a failed pixel read gives: all 32 bits set, a system colour reference of index 255.
inline constexpr TColor InvalidColor = -1;

// A reference to system colour `index` (0-255), as the identifier table writes them.
constexpr TColor SystemColorRef(int index) {
    return static_cast<TColor>(0xFF000000u | (static_cast<std::uint32_t>(index) & 0xFFu));
}

} // namespace prismet
