// The few promises of the harness that the product tests build on and that would make them fail
// confusingly if broken: exact pixels read back, how a child ended, a session that cleans up
// after itself and leaves out the extensions it is told to, the windows a query finds, and
// the clipboard a field's text is read through.
#include "ChildProcess.h"
#include "Screenshot.h"
#include "XClient.h"
#include "XInput.h"
#include "XPattern.h"
#include "XSession.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// Colours with three different channels, so swapped or misplaced channels show.
constexpr std::uint32_t Teal = 0x12ABEF;
constexpr std::uint32_t Dark = 0x0A1B2C;
constexpr std::uint32_t Pale = 0xD4E5F6;

TEST(Screenshot, ReadsBackExactlyThePixelsOfAPattern) {
    XSession session;
    // Away from the origin, so the checkerboard's parity follows the window, not the screen.
    const XPattern checker(session, XPattern::Checker(Dark, Pale), {.Geometry = {101, 50, 20, 20}});
    const XPattern rects(session,
                         XPattern::Rects(Teal, {{{2, 3, 4, 5}, Pale}, {{4, 4, 4, 4}, Dark}}),
                         {.Geometry = {200, 100, 10, 10}});
    struct Case {
        Point At;
        std::uint32_t Rgb;
    };
    const std::vector<Case> cases{
        {{101, 50}, Dark},     {{102, 50}, Pale},  {{101, 51}, Pale},  {{120, 69}, Dark},
        {{100, 50}, 0x000000}, {{200, 100}, Teal}, {{202, 103}, Pale}, {{205, 107}, Dark},
        {{207, 107}, Dark},    {{208, 108}, Teal}, {{209, 109}, Teal}, {{210, 109}, 0x000000},
    };
    const Screenshot whole = Screenshot::Grab(session.Connection());
    ASSERT_EQ(whole.Width(), 1024);
    ASSERT_EQ(whole.Height(), 768);
    const Screenshot part = Screenshot::Grab(session.Connection(), {100, 50, 120, 70});
    for (const Case& c : cases) {
        EXPECT_EQ(whole.Pixel(c.At.X, c.At.Y), c.Rgb) << c.At;
        EXPECT_EQ(part.Pixel(c.At.X - 100, c.At.Y - 50), c.Rgb) << c.At << " in a part";
    }
    EXPECT_THROW(part.Pixel(120, 0), std::out_of_range);
}

TEST(ChildProcess, TellsHowAChildEnded) {
    const auto env = QProcessEnvironment::systemEnvironment();
    const ChildProcess three =
        ChildProcess::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, env);
    EXPECT_TRUE(three.ExitedWith(3)) << three.Describe();
    EXPECT_FALSE(three.Signalled());
    EXPECT_EQ(three.Output(), "out\n");
    EXPECT_EQ(three.Errors(), "err\n");

    const ChildProcess killed = ChildProcess::Run({"sh", "-c", "kill -9 $$"}, env);
    EXPECT_TRUE(killed.KilledBy(SIGKILL)) << killed.Describe();
    EXPECT_FALSE(killed.ExitedWith(0));

    const ChildProcess hung = ChildProcess::Run({"sleep", "30"}, env, 200ms);
    EXPECT_TRUE(hung.TimedOut());
    EXPECT_FALSE(hung.Ok());
}

TEST(ChildProcess, RunsAsAnotherUserWithThatUsersGroupAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start a child as another user";
    const ChildProcess::Options nobody{.Env = QProcessEnvironment::systemEnvironment(),
                                       .As = ChildProcess::User{.Uid = 65534, .Gid = 65534}};
    EXPECT_EQ(ChildProcess::RunForOutput({"sh", "-c", "id -u; id -g; id -G"}, nobody),
              "65534\n65534\n65534\n");
}

// A build tree in a folder closed to others (a clone in /root) still runs as the session's user.
TEST(ChildProcess, RunsAProgramOfAClosedFolderAsAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start a child as another user";
    QTemporaryDir closed;
    ASSERT_TRUE(closed.isValid());
    std::filesystem::permissions(closed.path().toStdString(), std::filesystem::perms::owner_all);
    const std::filesystem::path program = closed.filePath("id").toStdString();
    std::filesystem::copy_file("/usr/bin/id", program);
    const ChildProcess::Options nobody{.Env = QProcessEnvironment::systemEnvironment(),
                                       .As = ChildProcess::User{.Uid = 65534, .Gid = 65534}};
    EXPECT_EQ(ChildProcess::RunForOutput({QString::fromStdString(program.string()), "-u"}, nobody),
              "65534\n");
}

TEST(ChildProcess, TakesItsWholeProcessGroupAlong) {
    pid_t helper = 0;
    {
        ChildProcess parent({"sh", "-c", "sleep 30 & echo $!; wait"});
        const auto line = parent.ReadLine(5s);
        ASSERT_TRUE(line.has_value());
        helper = std::stoi(*line);
        ASSERT_EQ(::kill(helper, 0), 0);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(helper, 0) != 0; }, 2000))
        << "the helper the child forked outlived it";
}

TEST(XSession, StartsOnItsOwnDisplayAndLeavesNothingBehind) {
    std::string display;
    pid_t server = 0;
    std::filesystem::path dir;
    {
        XSession session(XSession::WithWindowManager());
        display = session.Display();
        server = session.ServerPid();
        dir = session.Dir();
        EXPECT_EQ(session.Env().value("DISPLAY").toStdString(), display);
        EXPECT_NE(qEnvironmentVariable("DISPLAY").toStdString(), display);
        EXPECT_TRUE(XConnection::CanConnect(display));
        EXPECT_TRUE(std::filesystem::exists(dir));
    }
    EXPECT_FALSE(XConnection::CanConnect(display));
    EXPECT_NE(::kill(server, 0), 0) << "Xvfb is still running";
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)));
}

TEST(XInput, PutsThePointerWhereAskedByXtestAndByWarp) {
    XSession session;
    XInput input(session.Display());
    struct Case {
        const char* How;
        void (XInput::*Move)(Point);
        Point To;
    };
    // Each one away from the last, and the screen's far corner, so no axis is lost.
    const std::vector<Case> cases{
        {"XTEST", &XInput::Move, {700, 20}},   {"warp", &XInput::Warp, {30, 500}},
        {"XTEST", &XInput::Move, {1023, 767}}, {"warp", &XInput::Warp, {1023, 0}},
        {"warp", &XInput::Warp, {5, 6}},
    };
    for (const Case& c : cases) {
        (input.*c.Move)(c.To);
        input.Sync();
        EXPECT_EQ(session.Tools().MousePosition(), c.To) << c.How;
    }
}

// The fallback tests skip where the server keeps an extension, so a server that ignored the
// option would pass them unseen.
TEST(XSession, LeavesOutTheExtensionsItIsTold) {
    const XSession full;
    XSession::Options options;
    options.DisabledExtensions = {"DAMAGE", "RECORD"};
    const XSession reduced(options);
    for (const char* name : {"DAMAGE", "RECORD"}) {
        EXPECT_TRUE(full.Connection().HasExtension(name)) << name;
        EXPECT_FALSE(reduced.Connection().HasExtension(name)) << name;
    }
    EXPECT_TRUE(reduced.Connection().HasExtension("XFIXES"));
}

TEST(XTools, FindsTheWindowsThatMeetEveryCriterion) {
    XSession session;
    XPattern one(session, XPattern::Solid(Teal), {.Geometry = {0, 0, 10, 10}});
    XPattern two(session, XPattern::Solid(Dark), {.Geometry = {20, 0, 10, 10}});
    const std::string title = "^prismet-xpattern$";
    const std::string wmClass = "^PrismetXPattern$";
    struct Case {
        const char* What;
        XTools::WindowQuery Query;
        std::vector<WindowId> Found;
    };
    const std::vector<Case> cases{
        {"class", {.ClassName = wmClass}, {one.Window(), two.Window()}},
        {"title and class", {.Name = title, .ClassName = wmClass}, {one.Window(), two.Window()}},
        {"another title", {.Name = "^other$", .ClassName = wmClass}, {}},
        {"another class", {.Name = title, .ClassName = "^Other$"}, {}},
        {"title, class and pid",
         {.Name = title, .ClassName = wmClass, .Pid = two.Proc().Pid()},
         {two.Window()}},
    };
    for (const Case& c : cases) {
        std::vector<WindowId> found = session.Tools().FindWindows(c.Query);
        std::sort(found.begin(), found.end());
        std::vector<WindowId> expected = c.Found;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.What;
    }
}

// A window that goes away in the middle of a search is one that does not match, not the end of
// the search: mutter makes and drops a window for every clipboard read.
TEST(XTools, FindsWindowsWhileOthersComeAndGo) {
    XSession session;
    XPattern pattern(session, XPattern::Solid(Teal), {.Geometry = {0, 0, 10, 10}});
    const ChildProcess churn = XClient::Churn(session);
    int missed = 0;
    for (int search = 0; search < 200; ++search)
        if (session.Tools().FindWindows({.ClassName = "^PrismetXPattern$"}) !=
            std::vector<WindowId>{pattern.Window()})
            ++missed;
    EXPECT_EQ(missed, 0) << "of 200 searches";
}

TEST(XTools, ClipboardHoldsWhatWasSetUntilReplaced) {
    XSession session;
    XTools& tools = session.Tools();
    EXPECT_EQ(tools.Clipboard(), std::nullopt);
    for (const std::string text : {"#563412", "$00123456", "clMoneyGreen", ""}) {
        tools.SetClipboard(text);
        EXPECT_EQ(tools.Clipboard(), text);
    }
}

} // namespace
} // namespace prismet::xtest
