/*
 * Exercises the life of a private X session: it starts on a display of its own, gives its clients
 * a controlled environment, and takes its server, files and clients with it when destroyed. Tests
 * compare what the session reports with what screenshots, window queries and outside programs see.
 * Some put misleading variables into this process first, which has to happen before the session is
 * constructed. Others turn on a window manager or define monitors through the options, and the
 * last asks for a screen the server refuses.
 */
#include "RunCommand.h"
#include "Screenshot.h"
#include "XConnection.h"
#include "XPattern.h"
#include "XSession.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable of this process for one test, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    // Restores a variable that was set, even to an empty string, and removes one that was not.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not copied, so the string has to outlive this object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(XSession, StartsOnAFreeDisplayAndStopsWithoutLeftovers) {
    // Kept outside the inner scope so that leftovers can be looked for once the session is gone.
    std::string display;
    pid_t server = 0;
    std::filesystem::path dir;
    {
        XSession session;
        display = session.Display();
        server = session.ServerPid();
        dir = session.Dir();
        EXPECT_EQ(session.Env().Get("DISPLAY"), display);
        EXPECT_TRUE(XConnection::CanConnect(display));
        // The screen is what was asked for, not whatever DISPLAY points at.
        const auto info = RunChecked({"xdpyinfo"}, session.Env()).stdOut;
        EXPECT_NE(info.find("dimensions:    1024x768 pixels"), std::string::npos) << info;
        EXPECT_NE(info.find("depth of root window:    24 planes"), std::string::npos) << info;
        EXPECT_TRUE(std::filesystem::exists(dir));
    }
    EXPECT_FALSE(XConnection::CanConnect(display));
    // Signal 0 delivers nothing and just asks whether the process exists. A server that had ended
    // but not been waited for would still count as existing.
    EXPECT_NE(::kill(server, 0), 0) << "Xvfb is still running";
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The display name without its colon is the number in both paths: ":7" gives /tmp/.X11-unix/X7
    // and /tmp/.X7-lock.
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)));
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X" + display.substr(1) + "-lock"));
}

TEST(XSession, IgnoresTheCallersDisplay) {
    // A DISPLAY that does not exist must not matter to a session or its clients.
    const ScopedEnv bogus("DISPLAY", ":31999");
    // Constructed after the bogus value is in place, so the session starts with it in its caller's
    // environment.
    XSession session;
    EXPECT_NE(session.Display(), ":31999");
    XPattern pattern(session, XPattern::Solid(0x123456), {.geometry = {0, 0, 10, 10}});
    EXPECT_EQ(Screenshot::Grab(session.Display()).Pixel(5, 5), 0x123456U);
    session.Tools().MoveMouse(5, 6);
    EXPECT_EQ(session.Tools().MousePosition(), (Point{5, 6}));
}

TEST(XSession, TwoSessionsRunSideBySideWithSeparateScreens) {
    XSession first(XSession::Options{.width = 640, .height = 480});
    XSession second(XSession::Options{.width = 800, .height = 600});
    ASSERT_NE(first.Display(), second.Display());

    XPattern red(first, XPattern::Solid(0xFF0000), {.geometry = {0, 0, 50, 50}});
    XPattern blue(second, XPattern::Solid(0x0000FF), {.geometry = {0, 0, 50, 50}});
    const auto a = Screenshot::Grab(first.Display());
    const auto b = Screenshot::Grab(second.Display());
    EXPECT_EQ(a.Width(), 640);
    EXPECT_EQ(a.Height(), 480);
    EXPECT_EQ(b.Width(), 800);
    EXPECT_EQ(b.Height(), 600);
    EXPECT_EQ(a.Pixel(10, 10), 0xFF0000U);
    EXPECT_EQ(b.Pixel(10, 10), 0x0000FFU);
}

TEST(XSession, ClientsEndWhenTheSessionEnds) {
    // An optional lets reset() end the session while the client's Process object stays alive to be
    // waited for.
    std::optional<XSession> session(std::in_place);
    Process client = session->Launch({XPattern::Program().string(), "solid", "00FF00"},
                                     Process::Options{.pipeStdout = true});
    // The first line of output shows that the client is up, so its end below is not that of a
    // program that failed to start.
    ASSERT_TRUE(client.ReadStdoutLine(10s).has_value());
    session.reset();
    const auto status = client.Wait(5s);
    ASSERT_TRUE(status.has_value()) << "a client outlived its X server";
}

TEST(XSession, ClientEnvironmentIsIsolatedFromTheDesktop) {
    // Differs from the 2 requested further down, so a value leaking in from here cannot pass for
    // that one.
    const ScopedEnv scale("QT_SCALE_FACTOR", "3");
    const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    XSession session;
    const Environment& env = session.Env();
    EXPECT_EQ(env.Get("QT_QPA_PLATFORM"), "xcb");
    EXPECT_FALSE(env.Get("QT_SCALE_FACTOR").has_value());
    EXPECT_FALSE(env.Get("WAYLAND_DISPLAY").has_value());
    const auto config = env.Get("XDG_CONFIG_HOME");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, session.ConfigHome().string());
    EXPECT_TRUE(std::filesystem::is_directory(*config));
    // A test can still ask for scaling explicitly.
    Process shell =
        session.Launch({"sh", "-c", "echo $QT_SCALE_FACTOR $DISPLAY"},
                       {.env = Environment().Set("QT_SCALE_FACTOR", "2"), .pipeStdout = true});
    // The session's display in the answer shows that the extra variables were added to its
    // environment and did not replace it.
    EXPECT_EQ(shell.ReadStdoutLine(5s), "2 " + session.Display());
}

TEST(XSession, WindowManagerFramesManagedWindowsButNotOverrideRedirectOnes) {
    XSession session(XSession::Options{.windowManager = true});
    ASSERT_TRUE(session.HasWindowManager());
    XTools& x = session.Tools();

    XPattern managed(session, XPattern::Solid(0x336699),
                     {.geometry = {100, 100, 200, 150}, .managed = true, .title = "framed"});
    const auto framed = x.WindowGeometry(managed.Window());
    EXPECT_GT(framed.extents.top, 0) << "no title bar";
    EXPECT_EQ(framed.client.width, 200);
    EXPECT_EQ(framed.client.height, 150);
    EXPECT_TRUE(framed.frame.Contains(framed.client));
    // The borders add up around the client: with 20 pixels at the top and 4 at the bottom, a
    // client 150 high would need a frame of 174.
    EXPECT_EQ(framed.frame.height,
              framed.client.height + framed.extents.top + framed.extents.bottom);

    XPattern bare(session, XPattern::Solid(0x996633), {.geometry = {400, 300, 60, 40}});
    const auto unframed = x.WindowGeometry(bare.Window());
    EXPECT_EQ(unframed.extents, XTools::FrameExtents{});
    EXPECT_EQ(unframed.client, (Rect{400, 300, 60, 40}));
    EXPECT_EQ(unframed.frame, unframed.client);
}

TEST(XSession, WindowManagerActivatesAndClosesWindowsOnRequest) {
    XSession session(XSession::Options{.windowManager = true});
    XTools& x = session.Tools();
    XPattern first(session, XPattern::Solid(0x111111),
                   {.geometry = {10, 10, 100, 100}, .managed = true, .title = "first"});
    XPattern second(session, XPattern::Solid(0x222222),
                    {.geometry = {300, 10, 100, 100}, .managed = true, .title = "second"});
    x.Activate(first.Window());
    EXPECT_EQ(x.FocusedWindow(), first.Window());
    // The property reads as text with the window's id in lower-case hexadecimal and no leading
    // zeros, so the expected text is built with %x.
    EXPECT_EQ(
        x.RootProperty("_NET_ACTIVE_WINDOW"), "window id # 0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", first.Window());
            return std::string(hex);
        }());
    x.Activate(second.Window());
    EXPECT_EQ(x.FocusedWindow(), second.Window());

    x.RequestClose(second.Window());
    // A zero exit status shows that the program closed by itself when asked; death by a signal
    // would not count.
    const auto status = second.Proc().Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ExitedWith(0)) << status->Describe();
    x.WaitForNoWindow({.name = "^second$"});
}

TEST(XSession, MonitorsDefinedAtStartAreReportedWithTheirPrimary) {
    XSession session(XSession::Options{
        .monitors = {{.name = "LEFT", .geometry = {0, 0, 512, 768}},
                     {.name = "RIGHT", .geometry = {512, 0, 512, 768}, .primary = true}},
        .windowManager = true});
    auto monitors = session.Tools().Monitors();
    // Sorted by position so that the order in which monitors are reported does not matter. RIGHT
    // is the primary one although it is listed second, which rules out a result that simply marks
    // the first.
    std::sort(monitors.begin(), monitors.end(),
              [](const auto& a, const auto& b) { return a.geometry.x < b.geometry.x; });
    const std::vector<XTools::Monitor> expected{
        {.name = "LEFT", .geometry = {0, 0, 512, 768}},
        {.name = "RIGHT", .geometry = {512, 0, 512, 768}, .primary = true}};
    EXPECT_EQ(monitors, expected);
}

TEST(XSession, MonitorsCanBeRedefinedWhileRunning) {
    XSession session;
    XTools& x = session.Tools();
    ASSERT_EQ(x.Monitors().size(), 1U);
    x.SetMonitors({{.name = "A", .geometry = {0, 0, 600, 768}, .primary = true},
                   {.name = "B", .geometry = {600, 0, 424, 768}}});
    // Uses the same names with other sizes and another primary, so the first layout has to be
    // replaced; leftovers would lengthen the list or keep B at x = 600.
    x.SetMonitors({{.name = "A", .geometry = {0, 0, 512, 768}},
                   {.name = "B", .geometry = {512, 0, 512, 768}, .primary = true}});
    auto monitors = x.Monitors();
    std::sort(monitors.begin(), monitors.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::vector<XTools::Monitor> expected{
        {.name = "A", .geometry = {0, 0, 512, 768}},
        {.name = "B", .geometry = {512, 0, 512, 768}, .primary = true}};
    EXPECT_EQ(monitors, expected);
}

TEST(XSession, ReportsAServerThatCannotStart) {
    // Xvfb has no 13-bit visuals and refuses to start; the error must say so promptly and
    // carry the server's own words.
    const auto start = std::chrono::steady_clock::now();
    try {
        XSession session(XSession::Options{.depth = 13});
        // Reached only if the constructor returned without throwing.
        FAIL() << "a 13-bit screen started";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("Xvfb exited before it was ready"), std::string::npos) << message;
        EXPECT_NE(message.find("Couldn't add screen"), std::string::npos) << message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

} // namespace
} // namespace prismet::xtest
