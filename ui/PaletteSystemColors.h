#pragma once

#include "SystemColors.h"

#include <QPalette>
#include <optional>

namespace prismet {

// The desktop's system colours, taken from the application's palette as it is at each call.
class PaletteSystemColors final : public SystemColors {
public:
    TColor GetSysColor(int index) const override;

    // The palette colour that system colour `index` maps to; nothing for an index that names no
    // system colour (25, 31-255), which GetSysColor gives as black.
    static std::optional<std::pair<QPalette::ColorGroup, QPalette::ColorRole>> RoleOf(int index);
};

} // namespace prismet
