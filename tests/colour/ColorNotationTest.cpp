/*
 * Checks the colour texts at three levels: worked examples for both notations, edge cases of the
 * table, the system colour lookup and the hexadecimal helper, and a long random comparison with
 * printf. System colours come from a fixed scheme that computes them from the index, so every
 * expected text can be derived by hand. The random test repeats the byte order and the system
 * colour rule in its own code, so a change to either rule has to be made there too.
 */
#include "ColorNotation.h"

#include "ColorIdentTable.h"
#include "FixedSystemColors.h"

#include <cinttypes>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>

namespace prismet {
namespace {

const test::FixedSystemColors Scheme;

// Value is unsigned so that system references such as 0xFF00000F can be written as they are; the
// test casts them to the signed TColor.
struct NotationCase {
    std::uint32_t Value;
    const char* Delphi;
    const char* Html;
};

class NotationExamples : public testing::TestWithParam<NotationCase> {};

TEST_P(NotationExamples, GiveBothTexts) {
    const NotationCase& c = GetParam();
    const auto color = static_cast<TColor>(c.Value);
    EXPECT_EQ(DelphiNotation(color), c.Delphi);
    EXPECT_EQ(HTMLNotation(color, Scheme), c.Html);
}

// The bytes are BBGGRR in the value and RRGGBB in the HTML text: 0x00F0CAA6 has blue F0, green CA
// and red A6, which gives #A6CAF0. 0x00C0C0C1 is one away from clSilver and must lose the name.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamplesAndEdges, NotationExamples,
    testing::Values(NotationCase{0x000000FF, "clRed", "#FF0000"},
                    NotationCase{0x0000FF00, "clLime", "#00FF00"},
                    NotationCase{0x00FF0000, "clBlue", "#0000FF"},
                    NotationCase{0x00000000, "clBlack", "#000000"},
                    NotationCase{0x00FFFFFF, "clWhite", "#FFFFFF"},
                    NotationCase{0x00F0CAA6, "clSkyBlue", "#A6CAF0"},
                    NotationCase{0x00123456, "$00123456", "#563412"},
                    NotationCase{0x000080FF, "$000080FF", "#FF8000"},
                    NotationCase{0x00010203, "$00010203", "#030201"},
                    NotationCase{0x00ABCDEF, "$00ABCDEF", "#EFCDAB"},
                    NotationCase{0x00C0C0C0, "clSilver", "#C0C0C0"},
                    NotationCase{0x00C0C0C1, "$00C0C0C1", "#C1C0C0"},
                    NotationCase{0x00C0DCC0, "clMoneyGreen", "#C0DCC0"},
                    NotationCase{0x00A4A0A0, "clMedGray", "#A0A0A4"},
                    NotationCase{0x00F0FBFF, "clCream", "#FFFBF0"},
                    NotationCase{0x00000001, "$00000001", "#010000"},
                    // Index 255 names no system colour; this scheme gives black for it.
                    NotationCase{0xFFFFFFFF, "$FFFFFFFF", "#000000"},
                    // Index 15 in this scheme: red F0, green 55, blue 0F.
                    NotationCase{0xFF00000F, "clBtnFace", "#F0550F"},
                    // Only bits 0-7 select the system colour.
                    NotationCase{0x8000000F, "$8000000F", "#F0550F"},
                    NotationCase{0xFFABCD0F, "$FFABCD0F", "#F0550F"}));

// Near misses of table rows: 0x010000FF has the low 24 bits of clRed, 0x7F000000 and 0x80000000
// those of clBlack, and 0x20000001 is one above clDefault.
TEST(DelphiNotation, MatchesOnlyAllThirtyTwoBits) {
    EXPECT_EQ(DelphiNotation(0x010000FF), "$010000FF");
    EXPECT_EQ(DelphiNotation(0x7F000000), "$7F000000");
    EXPECT_EQ(DelphiNotation(static_cast<TColor>(0x80000000u)), "$80000000");
    EXPECT_EQ(DelphiNotation(0x1FFFFFFF), "clNone");
    EXPECT_EQ(DelphiNotation(0x20000000), "clDefault");
    EXPECT_EQ(DelphiNotation(0x20000001), "$20000001");
}

TEST(ColorIdentTable, HasFiftyTwoDistinctRowsInOrder) {
    const auto idents = ColorIdents();
    // Stops here on a wrong size, because the fixed positions below would otherwise be read past
    // the end.
    ASSERT_EQ(idents.size(), 52u);
    EXPECT_EQ(idents.front().Name, "clBlack");
    // The plain colours end at row 19. Row 29 is the one marker that stands in the middle of the
    // system references.
    EXPECT_EQ(idents[19].Name, "clMedGray");
    EXPECT_EQ(idents[29].Name, "clDefault");
    EXPECT_EQ(idents.back().Name, "clWindowText");
    std::set<TColor> values;
    std::set<std::string_view> names;
    for (const TColorIdent& row : idents) {
        values.insert(row.Value);
        names.insert(row.Name);
        // Finding each row by its value returns the row's own name only if no earlier row has the
        // same value.
        EXPECT_EQ(FindColorIdent(row.Value), row.Name);
        EXPECT_EQ(DelphiNotation(row.Value), row.Name);
    }
    EXPECT_EQ(values.size(), 52u);
    EXPECT_EQ(names.size(), 52u);
    // The system colour lookup has no index 25.
    EXPECT_FALSE(FindColorIdent(SystemColorRef(25)));
}

TEST(ColorIdentTable, SystemReferencesSitAtTheirIndexes) {
    struct Ref {
        const char* Name;
        int Index;
    };
    for (const Ref ref : {Ref{"clScrollBar", 0}, Ref{"clBtnFace", 15}, Ref{"clInfoBk", 24},
                          Ref{"clHotLight", 26}, Ref{"clMenuBar", 30}, Ref{"clWindowText", 8}})
        EXPECT_EQ(FindColorIdent(SystemColorRef(ref.Index)), ref.Name) << ref.Index;
}

// The sign bit alone decides, so 0x7FFFFFFF, the largest positive value, comes back unchanged.
// 0x80001200 is negative and its bits 0-7 are 00, so it asks for index 0. -1 asks for index 255,
// which is black in this scheme.
TEST(ResolveSystemColor, ResolvesNegativeValuesOnly) {
    EXPECT_EQ(ResolveSystemColor(0x00123456, Scheme), 0x00123456);
    EXPECT_EQ(ResolveSystemColor(0x1FFFFFFF, Scheme), 0x1FFFFFFF);
    EXPECT_EQ(ResolveSystemColor(0x20000000, Scheme), 0x20000000);
    EXPECT_EQ(ResolveSystemColor(0x7FFFFFFF, Scheme), 0x7FFFFFFF);
    EXPECT_EQ(ResolveSystemColor(SystemColorRef(15), Scheme), Scheme.GetSysColor(15));
    EXPECT_EQ(ResolveSystemColor(static_cast<TColor>(0x80001200u), Scheme), Scheme.GetSysColor(0));
    EXPECT_EQ(ResolveSystemColor(-1, Scheme), 0);
}

// The minimum width only adds zeros: 0x1234567 keeps its seven digits at a width of six. Zero at
// width 0 still gives one digit. -1 is read as 64 bits and gives sixteen F, not eight.
TEST(HexText, FillsButNeverCuts) {
    struct HexCase {
        std::int64_t Value;
        int MinDigits;
        const char* Text;
    };
    for (const HexCase c :
         {HexCase{255, 6, "0000FF"}, HexCase{0x1234567, 6, "1234567"}, HexCase{0, 6, "000000"},
          HexCase{0, 0, "0"}, HexCase{0xABCDEF, 1, "ABCDEF"}, HexCase{-1, 6, "FFFFFFFFFFFFFFFF"},
          HexCase{0x10, 8, "00000010"}})
        EXPECT_EQ(HexText(c.Value, c.MinDigits), c.Text) << c.Value << " " << c.MinDigits;
}

// Both notations against an independent computation, over the whole 32-bit range.
TEST(Notations, AgreeWithPrintfOverRandomValues) {
    // The seed is fixed, so each run draws the same values and a failure can be repeated.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::uint32_t> any;
    char expected[16];
    for (int i = 0; i < 1'500'000; ++i) {
        // Half of the draws are plain colours, the values that really reach the window.
        std::uint32_t bits = any(random);
        // Clearing the top byte on even rounds makes them plain colours. Without it only about one
        // draw in 256 would be one.
        if (i % 2 == 0)
            bits &= 0x00FFFFFFu;
        const auto color = static_cast<TColor>(bits);

        const std::string delphi = DelphiNotation(color);
        if (const auto ident = FindColorIdent(color)) {
            // ASSERT ends the test at the first mismatch instead of reporting up to 1.5 million of
            // them.
            ASSERT_EQ(delphi, *ident);
        } else {
            std::snprintf(expected, sizeof expected, "$%08" PRIX32, bits);
            ASSERT_EQ(delphi, expected) << bits;
        }

        // Plain colours and negative values have a defined HTML text. For the values between,
        // 0x01000000 to 0x7FFFFFFF, only the length of seven is checked.
        if (bits <= 0x00FFFFFFu || (bits & 0x80000000u) != 0) {
            const std::uint32_t plain =
                (bits & 0x80000000u) != 0
                    ? static_cast<std::uint32_t>(Scheme.GetSysColor(static_cast<int>(bits & 0xFFu)))
                    : bits;
            // Red is the lowest byte, so it is printed first: 0x00123456 gives 56, 34, 12.
            std::snprintf(expected, sizeof expected, "#%02" PRIX32 "%02" PRIX32 "%02" PRIX32,
                          plain & 0xFFu, (plain >> 8) & 0xFFu, (plain >> 16) & 0xFFu);
            ASSERT_EQ(HTMLNotation(color, Scheme), expected) << bits;
        } else {
            ASSERT_EQ(HTMLNotation(color, Scheme).size(), 7u) << bits;
        }
    }
}

} // namespace
} // namespace prismet
