#pragma once

#include "TColor.h"

#include <optional>
#include <span>
#include <string_view>

namespace prismet {

// One row of the colour identifier table.
struct TColorIdent {
    TColor Value;
    std::string_view Name;
};

// The 52 identifiers in their fixed order; no value occurs twice.
std::span<const TColorIdent> ColorIdents();

// The identifier of the first row whose value equals all 32 bits of `color`, if any.
std::optional<std::string_view> FindColorIdent(TColor color);

} // namespace prismet
