// The parts of the Wayland screen sources that need no desktop: reading pixels out of a frame in
// each format PipeWire or a compositor's shm buffers may bring, and the one file Prismet keeps.

#include "FramePixels.h"
#include "wayland/PipeWireStream.h"
#include "wayland/RestoreTokenStore.h"
#include "wlroots/CaptureOutput.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spa/param/video/raw.h>
#include <sys/stat.h>
#include <vector>
#include <wayland-client-protocol.h>

namespace prismet {
namespace {

// A row of either format table below: Format holds a SPA constant in one suite and a wl_shm
// constant in the other, and the length of Bytes doubles as the pixel size the layout must report.
struct FormatCase {
    const char* Name;
    std::uint32_t Format;
    // One pixel's bytes in memory, for red 0x12, green 0x34 and blue 0x56 (0xFF for padding or
    // alpha).
    std::vector<std::uint8_t> Bytes;
};

// Reads back the pixel `c` describes from a frame laid out as `layout` says.
void ExpectReadBack(const FormatCase& c, PixelLayout layout) {
    // Fatal, so a layout of the wrong pixel size ends the check before its size is used to place
    // the bytes. A layout of zero bytes per pixel stops here too.
    ASSERT_EQ(static_cast<std::size_t>(layout.BytesPerPixel), c.Bytes.size());
    // A 2×2 frame with rows padded to 16 bytes; the pixel under test at (1, 1), black elsewhere.
    constexpr int Stride = 16;
    std::vector<std::uint8_t> frame(2 * Stride, 0);
    // Pixel (1, 1) starts one stride plus one pixel in: byte 16 + 4 = 20, or 16 + 3 = 19 for
    // three-byte formats. A reader that took rows as packed would look at byte 12 or 9 and find
    // black.
    std::copy(c.Bytes.begin(), c.Bytes.end(), frame.begin() + Stride + layout.BytesPerPixel);
    const FramePixels pixels(frame.data(), frame.size(), 2, 2, Stride, layout);
    // Red is the lowest byte and blue the third, so 0x12, 0x34, 0x56 read back as 0x00563412. The
    // top byte must stay zero although the padding or alpha byte in the frame is 0xFF.
    EXPECT_EQ(pixels.At(1, 1), 0x00563412);
    // The left neighbour in the same row was left black, so a reader that ignored x would fail one
    // of the two checks.
    EXPECT_EQ(pixels.At(0, 1), 0x00000000);
}

class FrameFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(FrameFormat, ReadsTheChannelsWhereTheFormatPutsThem) {
    ExpectReadBack(GetParam(), PipeWireStream::LayoutOf(GetParam().Format));
}

// SPA names list the channels in memory order, so BGRx is 0x56, 0x34, 0x12 and then the padding
// byte.
INSTANTIATE_TEST_SUITE_P(
    EightBitRgb, FrameFormat,
    testing::Values(FormatCase{"BGRx", SPA_VIDEO_FORMAT_BGRx, {0x56, 0x34, 0x12, 0xFF}},
                    FormatCase{"BGRA", SPA_VIDEO_FORMAT_BGRA, {0x56, 0x34, 0x12, 0xFF}},
                    FormatCase{"RGBx", SPA_VIDEO_FORMAT_RGBx, {0x12, 0x34, 0x56, 0xFF}},
                    FormatCase{"RGBA", SPA_VIDEO_FORMAT_RGBA, {0x12, 0x34, 0x56, 0xFF}},
                    FormatCase{"xRGB", SPA_VIDEO_FORMAT_xRGB, {0xFF, 0x12, 0x34, 0x56}},
                    FormatCase{"ARGB", SPA_VIDEO_FORMAT_ARGB, {0xFF, 0x12, 0x34, 0x56}},
                    FormatCase{"xBGR", SPA_VIDEO_FORMAT_xBGR, {0xFF, 0x56, 0x34, 0x12}},
                    FormatCase{"ABGR", SPA_VIDEO_FORMAT_ABGR, {0xFF, 0x56, 0x34, 0x12}},
                    FormatCase{"RGB", SPA_VIDEO_FORMAT_RGB, {0x12, 0x34, 0x56}},
                    FormatCase{"BGR", SPA_VIDEO_FORMAT_BGR, {0x56, 0x34, 0x12}}),
    [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.Name); });

// wl_shm formats are little-endian: ARGB8888 is B, G, R, A in memory.
class ShmFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(ShmFormat, ReadsTheChannelsWhereTheFormatPutsThem) {
    const auto layout = CaptureOutput::LayoutOf(GetParam().Format);
    // This lookup answers with an optional, unlike the PipeWire one, so it must hold a layout
    // before it is dereferenced below.
    ASSERT_TRUE(layout.has_value());
    ExpectReadBack(GetParam(), *layout);
}

// The names run from the highest byte of the pixel value down, so memory order is the reverse:
// RGBX8888 is 0x123456FF, stored as FF 56 34 12.
INSTANTIATE_TEST_SUITE_P(
    EightBitRgb, ShmFormat,
    testing::Values(FormatCase{"XRGB8888", WL_SHM_FORMAT_XRGB8888, {0x56, 0x34, 0x12, 0xFF}},
                    FormatCase{"ARGB8888", WL_SHM_FORMAT_ARGB8888, {0x56, 0x34, 0x12, 0xFF}},
                    FormatCase{"XBGR8888", WL_SHM_FORMAT_XBGR8888, {0x12, 0x34, 0x56, 0xFF}},
                    FormatCase{"ABGR8888", WL_SHM_FORMAT_ABGR8888, {0x12, 0x34, 0x56, 0xFF}},
                    FormatCase{"RGBX8888", WL_SHM_FORMAT_RGBX8888, {0xFF, 0x56, 0x34, 0x12}},
                    FormatCase{"RGBA8888", WL_SHM_FORMAT_RGBA8888, {0xFF, 0x56, 0x34, 0x12}},
                    FormatCase{"BGRX8888", WL_SHM_FORMAT_BGRX8888, {0xFF, 0x12, 0x34, 0x56}},
                    FormatCase{"BGRA8888", WL_SHM_FORMAT_BGRA8888, {0xFF, 0x12, 0x34, 0x56}},
                    FormatCase{"RGB888", WL_SHM_FORMAT_RGB888, {0x56, 0x34, 0x12}},
                    FormatCase{"BGR888", WL_SHM_FORMAT_BGR888, {0x12, 0x34, 0x56}}),
    [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.Name); });

// Ten-bit channels straddle byte boundaries, so no byte offsets can describe them, although a
// pixel still takes four bytes.
TEST(ShmFormat, OneWithoutEightBitRgbIsRefused) {
    EXPECT_FALSE(CaptureOutput::LayoutOf(WL_SHM_FORMAT_XRGB2101010).has_value());
}

TEST(FramePixels, OutsideTheFrameOrItsBytesIsNoColour) {
    const std::array<std::uint8_t, 8> bytes{1, 2, 3, 0, 4, 5, 6, 0};
    const PixelLayout bgrx = PipeWireStream::LayoutOf(SPA_VIDEO_FORMAT_BGRx);
    // Two rows are claimed, but only one row of bytes is there.
    const FramePixels frame(bytes.data(), bytes.size(), 2, 2, 8, bgrx);
    // The second pixel is bytes 4, 5, 6 as blue, green, red, which gives 0x00040506. This proves
    // the first row readable before the refusals below.
    EXPECT_EQ(frame.At(1, 0), 0x00040506);
    // The first four points lie one step outside the 2×2 size on each side. The last, (0, 1), is
    // inside it, but its bytes would start at offset 8, where the buffer ends.
    for (const auto& [x, y] : {std::pair{-1, 0}, {2, 0}, {0, -1}, {0, 2}, {0, 1}})
        EXPECT_EQ(frame.At(x, y), InvalidColor) << x << "," << y;
    EXPECT_EQ(FramePixels().At(0, 0), InvalidColor);
    // The PipeWire lookup marks a format it does not read with a pixel size of zero.
    EXPECT_EQ(PipeWireStream::LayoutOf(SPA_VIDEO_FORMAT_NV12).BytesPerPixel, 0)
        << "formats that are not 8-bit RGB are not read";
}

// Gives each test a fresh folder of its own under /tmp and removes it with all its contents
// afterwards.
class RestoreTokenFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place; Dir takes the finished name
        // only after the call succeeds.
        char pattern[] = "/tmp/restore-token-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    // Gives only the permission bits, and 0 where stat fails, so a missing file or folder fails
    // the comparisons with 0600 or 0700.
    static unsigned ModeOf(const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
    }

    std::filesystem::path Dir;
};

TEST_F(RestoreTokenFile, LivesInTheStateFolderOrUnderHome) {
    struct Case {
        const char* StateHome;
        const char* Home;
        std::optional<std::filesystem::path> Expected;
    };
    // An absolute XDG_STATE_HOME wins over HOME, and with neither set there is no path at all.
    const Case cases[] = {
        {"/state", "/home/u", "/state/prismet/screencast-restore-token"},
        {nullptr, "/home/u", "/home/u/.local/state/prismet/screencast-restore-token"},
        // A relative XDG_STATE_HOME is to be ignored.
        {"state", "/home/u", "/home/u/.local/state/prismet/screencast-restore-token"},
        {nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // Both variables are set or unset on every pass, so nothing carries over from the case
        // before.
        c.StateHome != nullptr ? ::setenv("XDG_STATE_HOME", c.StateHome, 1)
                               : ::unsetenv("XDG_STATE_HOME");
        c.Home != nullptr ? ::setenv("HOME", c.Home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(RestoreTokenStore::DefaultPath(), c.Expected)
            << (c.StateHome ? c.StateHome : "(unset)") << " " << (c.Home ? c.Home : "(unset)");
    }
}

TEST_F(RestoreTokenFile, SavesPrivatelyInOneStepAndEachSaveReplacesTheLast) {
    // Neither "state" nor "prismet" exists yet, so the first save has to create both levels.
    const std::filesystem::path file = Dir / "state" / "prismet" / "screencast-restore-token";
    const RestoreTokenStore store(file);
    EXPECT_EQ(store.Load(), std::nullopt);

    ASSERT_TRUE(store.Save("first"));
    EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(file.parent_path().parent_path()), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    ASSERT_TRUE(store.Save("second"));
    EXPECT_EQ(store.Load(), "second");
    // A default-constructed iterator is the end, so the distance is the number of entries. A
    // temporary file left by either save would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing but the token file is left behind";

    store.Clear();
    EXPECT_EQ(store.Load(), std::nullopt);
    // Load alone could not tell a removed file from one it refuses to read, so the file itself is
    // looked for.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RestoreTokenFile, AnExistingFileKeepsNoLooserModeAndAFolderKeepsItsOwn) {
    const std::filesystem::path folder = Dir / "prismet";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const std::filesystem::path file = folder / "screencast-restore-token";
    // The temporary stream closes at the end of the statement, so the old text is written before
    // the mode is changed and the store replaces it.
    std::ofstream(file) << "old\n";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(RestoreTokenStore(file).Save("new"));
    // The file narrows from 0644 to 0600 on saving, while the folder, which the store did not
    // create, stays at 0755.
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(folder), 0755u);
}

TEST_F(RestoreTokenFile, NoPlaceOrAnUnwritablePlaceKeepsNothing) {
    // No path is what DefaultPath gives when neither variable is set: saving reports failure and
    // loading finds nothing.
    EXPECT_FALSE(RestoreTokenStore(std::nullopt).Save("token"));
    EXPECT_EQ(RestoreTokenStore(std::nullopt).Load(), std::nullopt);
    // A file where the folder should be.
    std::ofstream(Dir / "prismet") << "";
    // A regular file as a path component makes the save fail for root as well, which a folder with
    // its write permission removed would not.
    EXPECT_FALSE(RestoreTokenStore(Dir / "prismet" / "screencast-restore-token").Save("token"));
}

} // namespace
} // namespace prismet
