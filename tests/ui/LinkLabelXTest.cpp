// The maker's link under the fields, on a real X server with a window manager: how it looks
// under the pointer and what opens it. Opening goes to the desktop's opener, xdg-open; a
// stand-in of ours earlier on PATH writes down each address it is given instead.
#include "PrismetOnX.h"
#include "TextFile.h"
#include "XSession.h"

#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::Point;
using xtest::Rect;
using xtest::XSession;

const std::string Address = "https://www.example.com/";

bool StronglyRed(std::uint32_t pixel) {
    return (pixel >> 16 & 0xFF) > 0xC0 && (pixel >> 8 & 0xFF) < 0x60 && (pixel & 0xFF) < 0x60;
}
bool StronglyBlue(std::uint32_t pixel) {
    return (pixel & 0xFF) > 0xC0 && (pixel >> 16 & 0xFF) < 0x60 && (pixel >> 8 & 0xFF) < 0x60;
}

int CountIf(const xtest::Screenshot& shot, const Rect& box,
            const std::function<bool(std::uint32_t)>& match) {
    int n = 0;
    for (int y = box.Y; y < box.Bottom(); ++y)
        for (int x = box.X; x < box.Right(); ++x)
            n += match(shot.Pixel(x, y)) ? 1 : 0;
    return n;
}

class LinkLabelOnX : public testing::Test {
protected:
    LinkLabelOnX() {
        const auto bin = Session.Dir() / "opener";
        std::filesystem::create_directories(bin);
        {
            std::ofstream script(bin / "xdg-open");
            script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << Opened_.string() << "'\n";
        }
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        QProcessEnvironment env = Session.Env();
        env.insert("PATH",
                   QString::fromStdString(bin.string()) + ":" + env.value("PATH", "/usr/bin"));
        App_.emplace(Session, PrismetOnX::Options{.Env = env});
    }

    void TearDown() override { SaveScreenOnFailure(Session); }

    PrismetOnX& App() { return *App_; }

    // One line per time the opener ran, with the arguments it got.
    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        std::istringstream in(xtest::ReadTextFile(Opened_).value_or(""));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits for the opener to have run `count` times in all, then a little longer, so that a
    // run too many shows too.
    std::vector<std::string> OpenedOnceSettled(std::size_t count) const {
        EXPECT_TRUE(QTest::qWaitFor([&] { return Opened().size() >= count; }, 10000))
            << "the opener did not run";
        std::this_thread::sleep_for(500ms);
        return Opened();
    }

    // Where the link's text is drawn, in layout pixels (at scale 1 those are device pixels):
    // the box around its blue ink.
    Rect Ink() const {
        const xtest::Screenshot shot = App_->Grab();
        int left = shot.Width(), top = shot.Height(), right = -1, bottom = -1;
        // The link's row below the fields.
        for (int y = 136; y < shot.Height(); ++y)
            for (int x = 0; x < shot.Width(); ++x)
                if (StronglyBlue(shot.Pixel(x, y))) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        return right < 0 ? Rect{} : Rect{left, top, right - left + 1, bottom - top + 1};
    }

    // The text's colour now: red or blue and nothing of the other, or neither.
    enum class Look { Blue, Red, Mixed };
    Look LinkLook(const Rect& ink) const {
        const xtest::Screenshot shot = App_->Grab();
        const Rect around{ink.X - 2, ink.Y - 2, ink.Width + 4, ink.Height + 4};
        const int red = CountIf(shot, around, StronglyRed);
        const int blue = CountIf(shot, around, StronglyBlue);
        if (blue > 40 && red == 0)
            return Look::Blue;
        if (red > 40 && blue == 0)
            return Look::Red;
        return Look::Mixed;
    }
    bool Becomes(Look look, const Rect& ink) const {
        return QTest::qWaitFor([&] { return LinkLook(ink) == look; }, 5000);
    }

    void PointAt(Point layout) { Session.Tools().MoveMouse(App_->At(layout.X, layout.Y)); }

    XSession Session{XSession::WithWindowManager()};

private:
    std::filesystem::path Opened_ = Session.Dir() / "opened.txt";
    std::optional<PrismetOnX> App_;
};

TEST_F(LinkLabelOnX, IsRedOnlyWhileThePointerRestsOnItsText) {
    Session.Tools().MoveMouse(0, 0);
    const Rect ink = Ink();
    ASSERT_GT(ink.Width, 100) << "no blue link text under the fields";
    EXPECT_NEAR(ink.X, 8, 2) << ink;
    EXPECT_TRUE(Becomes(Look::Blue, ink));
    const Point middle{ink.X + ink.Width / 2, ink.Y + ink.Height / 2};

    struct Off {
        const char* Where;
        Point At;
    };
    const std::vector<Off> offs{
        {"left of the text", {ink.X - 4, middle.Y}},
        {"right of the text", {ink.Right() + 8, middle.Y}},
        {"above the text", {middle.X, ink.Y - 6}},
        {"below the text", {middle.X, 161}},
    };
    for (const Off& off : offs) {
        SCOPED_TRACE(off.Where);
        PointAt(middle);
        EXPECT_TRUE(Becomes(Look::Red, ink));
        PointAt(off.At);
        EXPECT_TRUE(Becomes(Look::Blue, ink));
    }
    // Both ends of the text count as on it.
    for (const Point end : {Point{ink.X + 1, middle.Y}, Point{ink.Right() - 2, middle.Y}}) {
        PointAt(end);
        EXPECT_TRUE(Becomes(Look::Red, ink)) << end;
        PointAt({ink.X - 4, middle.Y});
        EXPECT_TRUE(Becomes(Look::Blue, ink)) << end;
    }

    // Straight from the text to somewhere off the window.
    PointAt(middle);
    EXPECT_TRUE(Becomes(Look::Red, ink));
    Session.Tools().MoveMouse(0, 0);
    EXPECT_TRUE(Becomes(Look::Blue, ink)) << "off the window";

    // Resting on the text well past the hint delay: it stays red and shows no hint (its
    // anchor's title is not one).
    PointAt(middle);
    PointAt({middle.X + 1, middle.Y});
    const auto tooltips = [&] {
        std::size_t n = 0;
        for (const auto window : Session.Tools().FindWindows({.Pid = App().Proc().Pid()})) {
            try {
                const auto types = Session.Connection().Property32(window, "_NET_WM_WINDOW_TYPE");
                const auto tooltip = Session.Connection().Atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
                if (types && std::find(types->begin(), types->end(), tooltip) != types->end())
                    ++n;
            } catch (const std::runtime_error&) {
                // Gone between the search and the look.
            }
        }
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(tooltips(), 0u) << "a hint over the link";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(LinkLook(ink), Look::Red);
}

TEST_F(LinkLabelOnX, EachReleaseOfAnyMainButtonOnTheTextOpensTheAddressOnce) {
    Session.Tools().MoveMouse(0, 0);
    const Rect ink = Ink();
    ASSERT_GT(ink.Width, 100) << "no blue link text under the fields";
    PointAt({ink.X + ink.Width / 2, ink.Y + ink.Height / 2});

    std::size_t releases = 0;
    for (const int button : {1, 2, 3, 1}) {
        SCOPED_TRACE(button);
        Session.Tools().Click(button);
        ++releases;
        EXPECT_EQ(OpenedOnceSettled(releases).size(), releases);
    }
    // A double click is two releases.
    Session.Tools().Click(1);
    Session.Tools().Click(1);
    releases += 2;
    const auto opened = OpenedOnceSettled(releases);
    EXPECT_EQ(opened, std::vector<std::string>(releases, Address));
    EXPECT_TRUE(App().Proc().Running());
}

TEST_F(LinkLabelOnX, ReleasesOffTheTextOpenNothing) {
    Session.Tools().MoveMouse(0, 0);
    const Rect ink = Ink();
    ASSERT_GT(ink.Width, 100) << "no blue link text under the fields";
    const Point middle{ink.X + ink.Width / 2, ink.Y + ink.Height / 2};
    xtest::XTools& tools = Session.Tools();

    struct Gesture {
        std::string Name;
        std::function<void()> Do;
    };
    std::vector<Gesture> gestures;
    // On the window beside, above and below the text, with each button.
    for (const auto& [where, at] :
         {std::pair{"right of", Point{ink.Right() + 8, middle.Y}},
          std::pair{"above", Point{middle.X, ink.Y - 6}}, std::pair{"below", Point{middle.X, 161}},
          std::pair{"left of", Point{ink.X - 4, middle.Y}}})
        for (const int button : {1, 2, 3})
            gestures.push_back({"button " + std::to_string(button) + " " + where + " the text",
                                [this, &tools, point = at, button] {
                                    PointAt(point);
                                    tools.Click(button);
                                }});
    gestures.push_back({"pressed on the text, released off it", [&, this] {
                            PointAt(middle);
                            tools.MouseDown(1);
                            PointAt({middle.X, 161});
                            tools.MouseUp(1);
                        }});
    gestures.push_back({"wheel on the text", [&, this] {
                            PointAt(middle);
                            tools.Click(4);
                            tools.Click(5);
                        }});

    // Each gesture is followed by a click on the text: releases are handled in order, so once
    // that one has opened the address, an opening by the gesture would have started too.
    std::size_t expected = 0;
    for (const Gesture& gesture : gestures) {
        SCOPED_TRACE(gesture.Name);
        gesture.Do();
        PointAt(middle);
        tools.Click(1);
        ++expected;
        EXPECT_TRUE(QTest::qWaitFor([&] { return Opened().size() >= expected; }, 10000))
            << "the opener did not run";
        EXPECT_EQ(Opened().size(), expected);
    }
    EXPECT_EQ(OpenedOnceSettled(expected), std::vector<std::string>(expected, Address));
}

} // namespace
} // namespace prismet::test
