#include "PrismetOnX.h"

#include "TextFile.h"

#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <iostream>
#include <stdexcept>

namespace prismet::test {
namespace {

xtest::ChildProcess Start(const xtest::XSession& session, const PrismetOnX::Options& options) {
    QProcessEnvironment env = options.Env.isEmpty() ? session.Env() : options.Env;
    env.insert("QT_SCALE_FACTOR", QString::fromStdString(options.Scale));
    const QString log = QString::fromStdString((session.Dir() / "prismet.log").string());
    return xtest::ChildProcess({PRISMET_PROGRAM},
                               {.Env = env, .StdoutFile = log, .StderrFile = log});
}

} // namespace

std::string Hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFFu);
    return text;
}

void SaveScreenOnFailure(const xtest::XSession& session) {
    if (!testing::Test::HasFailure())
        return;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    std::cerr << "screen saved to " << session.SaveScreen(name) << "\n";
}

PrismetOnX::PrismetOnX(xtest::XSession& session, Options options)
    : Session_(session), Scale_(std::stod(options.Scale)), Process_(Start(session, options)) {
    // The live swatch has a native window of its own inside the main one, with the same class
    // and pid, and until the window manager has framed the main window both sit at the same
    // depth: the main window is the one larger than a swatch.
    const int swatchArea = static_cast<int>(Shape1.Width * Scale_ * Shape1.Height * Scale_);
    const bool found = QTest::qWaitFor(
        [&] {
            for (const xtest::WindowId window : session.Tools().FindWindows(
                     {.ClassName = "^prismet$", .Pid = Process_.Pid(), .MaxDepth = 2})) {
                try {
                    const xtest::Rect client = session.Tools().WindowGeometry(window).Client;
                    if (client.Width * client.Height > swatchArea) {
                        Window_ = window;
                        return true;
                    }
                } catch (const std::runtime_error&) {
                    // gone since the search
                }
            }
            return false;
        },
        10000);
    if (!found)
        throw std::runtime_error("Prismet's main window did not appear within 10 s; its log:\n" +
                                 Log());
}

std::string PrismetOnX::Log() const {
    return xtest::ReadTextFile(Session_.Dir() / "prismet.log").value_or("(no log)");
}

xtest::XTools::Geometry PrismetOnX::Geometry() const {
    return Session_.Tools().WindowGeometry(Window_);
}

xtest::Point PrismetOnX::At(int x, int y) const {
    const xtest::Rect client = Geometry().Client;
    // Qt rounds each layout edge to device pixels; sample the pixel the layout pixel starts in.
    return {client.X + static_cast<int>(std::lround(x * Scale_)),
            client.Y + static_cast<int>(std::lround(y * Scale_))};
}

std::uint32_t PrismetOnX::PixelAt(int x, int y) const {
    const xtest::Point point = At(x, y);
    return xtest::Screenshot::Grab(Session_.Connection(), {point.X, point.Y, 1, 1}).Pixel(0, 0);
}

xtest::Screenshot PrismetOnX::Grab() const {
    return xtest::Screenshot::Grab(Session_.Connection(), Geometry().Client);
}

bool PrismetOnX::WaitForLiveColor(std::uint32_t rgb) const {
    return QTest::qWaitFor([&] { return PixelAt(Shape1.X + 60, Shape1.Y + 20) == rgb; }, 5000);
}

void PrismetOnX::PressInWindow(const std::string& chord) {
    if (Session_.Tools().FocusedWindow() != Window_)
        Session_.Tools().Activate(Window_);
    Session_.Tools().Key(chord);
}

std::string PrismetOnX::FieldText(const std::string& name) {
    const xtest::Rect field = name == "DelphiColor" ? DelphiColor : HTMLColor;
    xtest::XTools& tools = Session_.Tools();
    tools.SetClipboard("");
    tools.MoveMouse(At(field.X + field.Width / 2, field.Y + field.Height / 2));
    tools.Click(1);
    tools.Key("ctrl+a");
    tools.Key("ctrl+c");
    // The copy is asynchronous to us: wait for the clipboard to change hands, briefly. An empty
    // field never changes it, so the wait ends empty-handed then.
    std::string text;
    [[maybe_unused]] const bool copied = QTest::qWaitFor(
        [&] {
            text = tools.Clipboard().value_or("");
            return !text.empty();
        },
        1000);
    return text;
}

} // namespace prismet::test
