// Prismet reading screen cast streams that a stand-in compositor publishes the way mutter,
// KWin 5.27 and KWin 6 each do (what the portal reports of a stream, and where the cursor
// metadata says the pointer is), offered through the stand-in portal: two monitors at different
// scales, the pointer moved across them, each colour captured and read back through the
// clipboard. Each device pixel of the picture has a colour of its own, so a capture one pixel
// off, or on the wrong monitor, shows.

#include "GnomeSession.h"
#include "MonitorPlaces.h"
#include "PrismetOnX.h"
#include "StandInPattern.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::GnomeSession;

struct WayCase {
    const char* Name;
    const char* Way;
    // Each monitor as the stand-in takes it: logical WxH+X+Y@scale.
    QStringList Monitors;
    // Each monitor's frame in device pixels.
    std::vector<FrameSize> Frames;
};

// A session whose only screen cast is the stand-in's, one stream per monitor.
class StandInStreams : public testing::TestWithParam<WayCase> {
protected:
    void SetUp() override {
        const WayCase& c = GetParam();
        try {
            Session_.emplace(GnomeSession::Portal::None);
        } catch (const GnomeSession::Unavailable& error) {
            GTEST_SKIP() << "no GNOME Wayland session could be started here: " << error.what();
        }
        QStringList args{PRISMET_STANDIN_STREAMS_PATH, "--way", c.Way};
        for (const QString& monitor : c.Monitors)
            args << "--monitor" << monitor;
        std::string portalArgs;
        Streams_.emplace(Session_->StartHelper(args, "standin-streams", &portalArgs));
        Portal_.emplace(Session_->StartHelper(
            QStringList{PRISMET_FAKE_PORTAL_PATH, "--cursor-modes", "7"} +
                QString::fromStdString(portalArgs).split(' ', Qt::SkipEmptyParts),
            "fake-portal"));
    }
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    // Puts the pointer on monitor `monitor` at device pixel (x, y) of its frame.
    void MovePointer(int monitor, int x, int y) {
        Streams_->Write("pointer " + std::to_string(monitor) + " " + std::to_string(x) + " " +
                        std::to_string(y) + "\n");
        ASSERT_EQ(Streams_->ReadLine(10s), "ok") << Session_->Logs();
    }

    std::optional<GnomeSession> Session_;
    std::optional<xtest::ChildProcess> Streams_;
    std::optional<xtest::ChildProcess> Portal_;
};

TEST_P(StandInStreams, CapturesTheDevicePixelUnderThePointerOnEachMonitor) {
    const WayCase& c = GetParam();
    PrismetOnX prismet(*Session_);
    for (const MonitorPlace& place : CrossingPlaces(c.Frames[0], c.Frames[1])) {
        SCOPED_TRACE(std::string(place.What) + " (" + std::to_string(place.X) + ", " +
                     std::to_string(place.Y) + ")");
        MovePointer(place.Monitor, place.X, place.Y);
        const std::uint32_t expected = xtest::StandInColor(place.Monitor, place.X, place.Y);
        ASSERT_TRUE(prismet.WaitForLiveColor(expected, 15s))
            << "live swatch " << Hex(prismet.LiveColor()) << ", wanted " << Hex(expected) << "\n"
            << Session_->Logs() << "--- prismet\n"
            << prismet.Log();
        prismet.PressInWindow("ctrl+Return");
        EXPECT_EQ(prismet.FieldText("HTMLColor"), Hex(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, StandInStreams,
    testing::Values(
        // Logical positions and sizes; the second monitor left of the first.
        WayCase{
            "Mutter", "mutter", {"640x360+800+0@2", "800x600+0+0@1"}, {{1280, 720}, {800, 600}}},
        // Device sizes, no positions.
        WayCase{"Kwin5", "kwin5", {"640x360+0+0@1.5", "640x480+640+0@1"}, {{960, 540}, {640, 480}}},
        // Logical sizes, no positions; the second monitor above the first.
        WayCase{
            "Kwin6", "kwin6", {"800x500+0+0@1.5", "640x400+0+-400@2"}, {{1200, 750}, {1280, 800}}}),
    [](const testing::TestParamInfo<WayCase>& param) { return std::string(param.param.Name); });

} // namespace
} // namespace prismet::test
