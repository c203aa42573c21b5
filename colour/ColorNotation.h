#pragma once

#include "SystemColors.h"
#include "TColor.h"

#include <cstdint>
#include <string>

namespace prismet {

// The identifier of `color` if the table has one, else "$" and its 32 bits as eight upper-case
// hexadecimal digits ("$FFFFFFFF" for -1).
std::string DelphiNotation(TColor color);

// A system colour reference becomes the plain colour that `colors` gives for its bits 0-7; every
// other value is returned unchanged.
TColor ResolveSystemColor(TColor color, const SystemColors& colors);

// `value` read as an unsigned 64-bit number in upper-case hexadecimal, left-filled with "0" up to
// `minDigits` and never cut.
std::string HexText(std::int64_t value, int minDigits);

// "#RRGGBB" of the resolved colour. For values above 0x00FFFFFF that are not system colour
// references (no caller hands them in) only the low 24 bits are written.
std::string HTMLNotation(TColor color, const SystemColors& colors);

} // namespace prismet
