/*
 * Checks that screenshots of a private X display return the exact colours that test windows paint.
 * Tests open pattern windows on the fixture's session, grab the screen and compare single pixels
 * with the colours due there. A window lasts as long as its XPattern object, so a grab has to
 * happen while that object is in scope. When a test has failed, the fixture saves the screen
 * before the session goes away.
 */
#include "Screenshot.h"
#include "WaitFor.h"
#include "XPattern.h"
#include "XSession.h"

#include <QImage>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// Colours with three different channels, so swapped or misplaced channels show.
constexpr std::uint32_t kTeal = 0x12ABEF;
constexpr std::uint32_t kDark = 0x0A1B2C;
constexpr std::uint32_t kPale = 0xD4E5F6;
constexpr std::uint32_t kRoot = 0x000000;

class ScreenTest : public ::testing::Test {
protected:
    // googletest calls this before it destroys the fixture, so session_ still has a running
    // display to grab. HasFailure() is true after fatal and non-fatal failures alike.
    void TearDown() override {
        if (HasFailure()) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            const auto path = std::filesystem::path(::testing::TempDir()) /
                              (std::string(test->test_suite_name()) + "." + test->name() + ".png");
            Screenshot::Grab(session_.Display()).Save(path);
            std::cerr << "screen saved to " << path << '\n';
        }
    }

    // googletest builds a new fixture for each test, so windows from one test cannot show up in
    // another.
    XSession session_;
};

TEST_F(ScreenTest, SolidWindowReadsBackExactlyAndOnlyWhereItIs) {
    XPattern window(session_, XPattern::Solid(kTeal), {.geometry = {10, 20, 50, 40}});
    const auto shot = Screenshot::Grab(session_.Display());
    ASSERT_EQ(shot.Width(), 1024);
    ASSERT_EQ(shot.Height(), 768);
    for (const Point inside :
         {Point{10, 20}, Point{59, 20}, Point{10, 59}, Point{59, 59}, Point{35, 40}}) {
        EXPECT_EQ(shot.Pixel(inside.x, inside.y), kTeal) << inside;
    }
    // Width 50 from x = 10 ends at column 59, and height 40 from y = 20 at row 59. Each probe lies
    // one pixel beyond an edge, so an off-by-one shows.
    for (const Point outside : {Point{9, 20}, Point{60, 20}, Point{10, 19}, Point{10, 60}}) {
        EXPECT_EQ(shot.Pixel(outside.x, outside.y), kRoot) << outside;
    }
}

struct CheckerCase {
    int dx;
    int dy;
    std::uint32_t expected;
};

void PrintTo(const CheckerCase& c, std::ostream* out) {
    *out << "offset (" << c.dx << ", " << c.dy << ")";
}

class CheckerParity : public ScreenTest, public ::testing::WithParamInterface<CheckerCase> {};

TEST_P(CheckerParity, FollowsTheWindowOriginNotTheScreenOrigin) {
    // An odd origin: screen parity and window parity differ, which is the point.
    XPattern window(session_, XPattern::Checker(kDark, kPale), {.geometry = {101, 57, 16, 16}});
    const auto [dx, dy, expected] = GetParam();
    EXPECT_EQ(Screenshot::Grab(session_.Display()).Pixel(101 + dx, 57 + dy), expected);
}

// An even sum of the offsets gives kDark and an odd one kPale: (3, 2) adds up to 5 and is pale,
// while (15, 15), the last pixel of the 16 by 16 window, adds up to 30 and is dark.
INSTANTIATE_TEST_SUITE_P(Pixels, CheckerParity,
                         ::testing::Values(CheckerCase{0, 0, kDark}, CheckerCase{1, 0, kPale},
                                           CheckerCase{0, 1, kPale}, CheckerCase{1, 1, kDark},
                                           CheckerCase{2, 0, kDark}, CheckerCase{3, 2, kPale},
                                           CheckerCase{15, 15, kDark}, CheckerCase{14, 15, kPale}),
                         [](const auto& testParam) {
                             return "dx" + std::to_string(testParam.param.dx) + "_dy" +
                                    std::to_string(testParam.param.dy);
                         });

TEST_F(ScreenTest, StripesAndRectanglesLandOnTheirPixels) {
    // Stripes three pixels wide that repeat after the last colour: offset 9 is in stripe 9 / 3 =
    // 3, which wraps round to the first colour, red.
    XPattern columns(session_, XPattern::Stripes(true, 3, {0xFF0000, 0x00FF00, 0x0000FF}),
                     {.geometry = {200, 200, 10, 4}});
    XPattern rows(session_, XPattern::Stripes(false, 2, {0x112233, 0x445566}),
                  {.geometry = {300, 200, 4, 6}});
    // The rectangles cover offsets 2 to 7 and 4 to 9 both ways. Where they overlap the later one
    // wins, so (404, 204) is green while (403, 207) stays red.
    XPattern rects(session_,
                   XPattern::Rects(0x808080, {{{2, 2, 6, 6}, 0xAA0000}, {{4, 4, 6, 6}, 0x00AA00}}),
                   {.geometry = {400, 200, 12, 12}});
    const auto shot = Screenshot::Grab(session_.Display());
    struct Probe {
        Point at;
        std::uint32_t expected;
    };
    const std::vector<Probe> probes{
        {{200, 201}, 0xFF0000}, {{202, 201}, 0xFF0000}, {{203, 201}, 0x00FF00},
        {{205, 203}, 0x00FF00}, {{206, 200}, 0x0000FF}, {{209, 200}, 0xFF0000},
        {{300, 200}, 0x112233}, {{303, 201}, 0x112233}, {{300, 202}, 0x445566},
        {{301, 205}, 0x112233}, {{400, 200}, 0x808080}, {{402, 202}, 0xAA0000},
        {{403, 207}, 0xAA0000}, {{404, 204}, 0x00AA00}, {{409, 209}, 0x00AA00},
        {{410, 203}, 0x808080}, {{411, 211}, 0x808080},
    };
    for (const auto& [at, expected] : probes) {
        EXPECT_EQ(shot.Pixel(at.x, at.y), expected) << "at " << at;
    }
}

TEST_F(ScreenTest, AreaGrabCountsFromItsOwnCornerAndRejectsOutsidePixels) {
    XPattern window(session_, XPattern::Checker(kDark, kPale), {.geometry = {101, 57, 16, 16}});
    // Covers columns 102 to 104 and rows 57 to 58. The grab's (0, 0) is the window's offset (1,
    // 0), whose odd sum makes it pale.
    const auto shot = Screenshot::Grab(session_.Display(), Rect{102, 57, 3, 2});
    EXPECT_EQ(shot.Area(), (Rect{102, 57, 3, 2}));
    EXPECT_EQ(shot.Pixel(0, 0), kPale);
    EXPECT_EQ(shot.Pixel(1, 0), kDark);
    EXPECT_EQ(shot.Pixel(0, 1), kDark);
    EXPECT_THROW((void)shot.Pixel(3, 0), std::out_of_range);
    EXPECT_THROW((void)shot.Pixel(0, -1), std::out_of_range);
    // 1020 + 8 = 1028 runs past the screen's 1024 columns, and the grab must throw instead of
    // returning a clipped picture.
    EXPECT_THROW((void)Screenshot::Grab(session_.Display(), Rect{1020, 0, 8, 8}),
                 std::out_of_range);
}

TEST_F(ScreenTest, WindowRepaintsAfterBeingUncovered) {
    XPattern below(session_, XPattern::Checker(kDark, kPale), {.geometry = {0, 0, 40, 40}});
    {
        XPattern cover(session_, XPattern::Solid(kTeal), {.geometry = {10, 10, 20, 20}});
        // Shows that the cover was really on top; otherwise the wait below would succeed at once
        // and prove nothing.
        ASSERT_EQ(Screenshot::Grab(session_.Display()).Pixel(10, 10), kTeal);
    }
    // The cover's client is gone; its window goes with the connection, exposing `below`.
    WaitFor([&] { return Screenshot::Grab(session_.Display()).Pixel(10, 10) != kTeal; }, 5s,
            "the covering window to disappear");
    const auto shot = Screenshot::Grab(session_.Display());
    for (const Point at : {Point{10, 10}, Point{11, 10}, Point{20, 25}, Point{29, 29}}) {
        EXPECT_EQ(shot.Pixel(at.x, at.y), (at.x + at.y) % 2 == 0 ? kDark : kPale) << at;
    }
}

TEST_F(ScreenTest, SavedPngHoldsTheSamePixels) {
    XPattern window(session_, XPattern::Checker(kDark, kPale), {.geometry = {101, 57, 16, 16}});
    const auto shot = Screenshot::Grab(session_.Display());
    const auto path = std::filesystem::path(::testing::TempDir()) / "xtest-screen.png";
    shot.Save(path);
    const QImage image(QString::fromStdString(path.string()));
    ASSERT_FALSE(image.isNull()) << "Qt cannot read " << path;
    EXPECT_EQ(image.width(), 1024);
    EXPECT_EQ(image.height(), 768);
    for (const Point at : {Point{101, 57}, Point{102, 57}, Point{0, 0}, Point{1023, 767}}) {
        // QImage::pixel puts alpha in the top byte, which the mask drops to leave the 24 bits of
        // colour that the screenshot returns.
        EXPECT_EQ(image.pixel(at.x, at.y) & 0xFFFFFFU, shot.Pixel(at.x, at.y)) << at;
    }
    std::filesystem::remove(path);
}

} // namespace
} // namespace prismet::xtest
