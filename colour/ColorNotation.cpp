#include "ColorNotation.h"

#include "ColorIdentTable.h"

#include <array>

namespace prismet {

std::string DelphiNotation(TColor color) {
    if (const auto ident = FindColorIdent(color))
        return std::string(*ident);
    return "$" + HexText(static_cast<std::uint32_t>(color), 8);
}

TColor ResolveSystemColor(TColor color, const SystemColors& colors) {
    if (color >= 0)
        return color;
    return colors.GetSysColor(static_cast<int>(static_cast<std::uint32_t>(color) & 0xFFu));
}

std::string HexText(std::int64_t value, int minDigits) {
    constexpr std::array<char, 16> Digits{'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    auto bits = static_cast<std::uint64_t>(value);
    std::string reversed;
    do {
        reversed.push_back(Digits[bits & 0xFu]);
        bits >>= 4;
    } while (bits != 0);
    if (std::ssize(reversed) < minDigits)
        reversed.append(static_cast<std::size_t>(minDigits) - reversed.size(), '0');
    return {reversed.rbegin(), reversed.rend()};
}

std::string HTMLNotation(TColor color, const SystemColors& colors) {
    // Digits BBGGRR, reordered by position to RRGGBB. Longer digit texts only come from values
    // that never reach here; their last six digits keep the result seven characters long.
    const std::string digits = HexText(ResolveSystemColor(color, colors), 6);
    const std::string_view bgr = std::string_view(digits).substr(digits.size() - 6);
    return {'#', bgr[4], bgr[5], bgr[2], bgr[3], bgr[0], bgr[1]};
}

} // namespace prismet
