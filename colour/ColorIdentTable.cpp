/*
 * A constant table pairs 32-bit colour values with their identifiers, and a linear search maps a
 * value back to its name. Both functions hand out views of this static data, so nothing is
 * allocated and the results stay valid for the whole run.
 */
#include "ColorIdentTable.h"

#include <algorithm>
#include <array>

namespace prismet {
namespace {

using namespace std::string_view_literals;

// Plain values are 0x00BBGGRR, so clMaroon at 0x00000080 has only red, while SystemColorRef(15)
// gives 0xFF00000F. The size is fixed at 52: removing a row without lowering it would leave a last
// row with value 0 and no name, a second entry for black. The tests check some rows by position.
constexpr std::array<TColorIdent, 52> Idents{{
    {0x00000000, "clBlack"sv},
    {0x00000080, "clMaroon"sv},
    {0x00008000, "clGreen"sv},
    {0x00008080, "clOlive"sv},
    {0x00800000, "clNavy"sv},
    {0x00800080, "clPurple"sv},
    {0x00808000, "clTeal"sv},
    {0x00808080, "clGray"sv},
    {0x00C0C0C0, "clSilver"sv},
    {0x000000FF, "clRed"sv},
    {0x0000FF00, "clLime"sv},
    {0x0000FFFF, "clYellow"sv},
    {0x00FF0000, "clBlue"sv},
    {0x00FF00FF, "clFuchsia"sv},
    {0x00FFFF00, "clAqua"sv},
    {0x00FFFFFF, "clWhite"sv},
    {0x00C0DCC0, "clMoneyGreen"sv},
    {0x00F0CAA6, "clSkyBlue"sv},
    {0x00F0FBFF, "clCream"sv},
    {0x00A4A0A0, "clMedGray"sv},
    {SystemColorRef(10), "clActiveBorder"sv},
    {SystemColorRef(2), "clActiveCaption"sv},
    {SystemColorRef(12), "clAppWorkSpace"sv},
    {SystemColorRef(1), "clBackground"sv},
    {SystemColorRef(15), "clBtnFace"sv},
    {SystemColorRef(20), "clBtnHighlight"sv},
    {SystemColorRef(16), "clBtnShadow"sv},
    {SystemColorRef(18), "clBtnText"sv},
    {SystemColorRef(9), "clCaptionText"sv},
    {0x20000000, "clDefault"sv},
    {SystemColorRef(27), "clGradientActiveCaption"sv},
    {SystemColorRef(28), "clGradientInactiveCaption"sv},
    {SystemColorRef(17), "clGrayText"sv},
    {SystemColorRef(13), "clHighlight"sv},
    {SystemColorRef(14), "clHighlightText"sv},
    {SystemColorRef(26), "clHotLight"sv},
    {SystemColorRef(11), "clInactiveBorder"sv},
    {SystemColorRef(3), "clInactiveCaption"sv},
    {SystemColorRef(19), "clInactiveCaptionText"sv},
    {SystemColorRef(24), "clInfoBk"sv},
    {SystemColorRef(23), "clInfoText"sv},
    {SystemColorRef(4), "clMenu"sv},
    {SystemColorRef(30), "clMenuBar"sv},
    {SystemColorRef(29), "clMenuHighlight"sv},
    {SystemColorRef(7), "clMenuText"sv},
    {0x1FFFFFFF, "clNone"sv},
    {SystemColorRef(0), "clScrollBar"sv},
    {SystemColorRef(21), "cl3DDkShadow"sv},
    {SystemColorRef(22), "cl3DLight"sv},
    {SystemColorRef(5), "clWindow"sv},
    {SystemColorRef(6), "clWindowFrame"sv},
    {SystemColorRef(8), "clWindowText"sv},
}};

} // namespace

std::span<const TColorIdent> ColorIdents() {
    return Idents;
}

std::optional<std::string_view> FindColorIdent(TColor color) {
    // Compares the whole value, so 0x010000FF does not find clRed although its low 24 bits are the
    // same.
    const auto row = std::ranges::find(Idents, color, &TColorIdent::Value);
    if (row == Idents.end())
        return std::nullopt;
    return row->Name;
}

} // namespace prismet
