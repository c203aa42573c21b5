#include "PrismetOnWayland.h"

#include "Screenshot.h"

#include <QTest>
#include <set>
#include <stdexcept>

namespace prismet::test {
namespace {

// A point on the first line of a message box's text, right of its icon.
constexpr xtest::Point MessageTextInside{200, 25};

} // namespace

bool PrismetOnWayland::LiveSwatchShowsNoReading() const {
    std::set<std::uint32_t> colors;
    try {
        const xtest::Screenshot window = xtest::Screenshot::Grab(Session_.Connection(), Window());
        for (int y = Shape1.Y + 1; y < Shape1.Bottom() - 1; ++y)
            for (int x = Shape1.X + 1; x < Shape1.Right() - 1; ++x)
                colors.insert(window.Pixel(x, y));
    } catch (const std::runtime_error&) {
        return false;
    }
    return colors.size() >= 2;
}

std::optional<xtest::WindowId> PrismetOnWayland::MessageBox() {
    // KWin frames a window two levels deep (a frame and a wrapper), other window managers one.
    try {
        for (const xtest::WindowId window : Session_.Tools().FindWindows({.Name = "^Prismet$",
                                            .ClassName = "^prismet$",
                                            .Pid = Proc().Pid(),
                                            .MaxDepth = 3}))
            if (window != Window() && !Session_.Connection().IsInside(window, Window()))
                return window;
    } catch (const std::runtime_error&) {
        // A window going away during the search; there is none then.
    }
    return std::nullopt;
}

bool PrismetOnWayland::WaitForMessageBox() {
    return QTest::qWaitFor([&] { return MessageBox().has_value(); },
                           static_cast<int>(std::chrono::milliseconds(ShowTimeout).count()));
}

std::string PrismetOnWayland::MessageText() {
    const auto box = MessageBox();
    if (!box)
        return {};
    // The copy keys go where the focus is: a box that came up while the main window took the
    // focus does not have it.
    Session_.Tools().Activate(*box);
    const xtest::Rect place = Session_.Connection().Geometry(*box);
    return Session_.Tools().CopyText(
        {place.X + MessageTextInside.X, place.Y + MessageTextInside.Y});
}

void PrismetOnWayland::CloseMessageBox() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto box = MessageBox();
        if (!box)
            return;
        Session_.Tools().RequestClose(*box);
        if (QTest::qWaitFor([&] { return !MessageBox(); }, 5000))
            return;
    }
    throw std::runtime_error("the message box does not close");
}

testing::AssertionResult PrismetOnWayland::SaidClaimingNoColor(const std::string& text,
                                                               const std::string& says) {
    std::string wrong;
    if (text.find(says) == std::string::npos)
        wrong += "the message does not say \"" + says + "\": " + text + "\n";
    if (!LiveSwatchShowsNoReading())
        wrong += "the live swatch claims " + Hex(LiveSwatch()) + "\n";
    CloseMessageBox();
    PressInWindow("ctrl+Return");
    const std::string captured = FieldText("DelphiColor") + FieldText("HTMLColor");
    if (!captured.empty())
        wrong += "Ctrl+Enter captured " + captured + "\n";
    if (!wrong.empty())
        return testing::AssertionFailure() << wrong;
    return testing::AssertionSuccess();
}

testing::AssertionResult PrismetOnWayland::SaidNothingMore() {
    if (MessageBox())
        return testing::AssertionFailure() << "said again: " << MessageText();
    if (!LiveSwatchShowsNoReading())
        return testing::AssertionFailure() << "the live swatch claims " << Hex(LiveSwatch());
    if (!Proc().Running())
        return testing::AssertionFailure() << "Prismet has ended:\n" << Log();
    return testing::AssertionSuccess();
}

} // namespace prismet::test
