// Prismet in a headless KDE Plasma session: KWin with XWayland, where Prismet's window lives,
// and the desktop portal's KDE back end. KWin is asked through its scripting engine what it
// shows and which window has the focus.

#include "KdeSession.h"
#include "PrismetOnX.h"

#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::KdeSession;

constexpr std::uint32_t NativeColor = 0x3366CC;

// Every window KWin stacks, bottom first, in `stack`. KWin 5 calls windows clients and has no
// list in stacking order, only each window's place in it.
const std::string StackScript = R"(
var stack = (workspace.stackingOrder || workspace.clientList()).slice();
stack.sort(function(a, b) { return a.stackingOrder - b.stackingOrder; });
)";

// One line for each window, bottom first: its class, whether it is kept above, whether it has
// the focus.
const std::string StackingScript = StackScript + R"(
var active = workspace.activeWindow || workspace.activeClient;
for (var i = 0; i < stack.length; ++i)
    print('window ' + stack[i].resourceClass + ' above=' + stack[i].keepAbove +
          ' active=' + (stack[i] === active));
)";

// Gives the focus to the window whose class is `resourceClass`.
std::string ActivateScript(const std::string& resourceClass) {
    return StackScript +
           "for (var i = 0; i < stack.length; ++i)\n"
           "    if (stack[i].resourceClass == '" +
           resourceClass +
           "') {\n"
           "        if (workspace.activeWindow !== undefined) workspace.activeWindow = stack[i];\n"
           "        else workspace.activeClient = stack[i];\n"
           "    }\n";
}

class KdePortal : public testing::Test {
protected:
    void SetUp() override {
        try {
            Session_.emplace();
        } catch (const KdeSession::Unavailable& error) {
            GTEST_SKIP() << "no KDE Plasma session could be started here: " << error.what();
        }
    }
    void TearDown() override {
        if (Session_)
            SaveScreenOnFailure(*Session_);
    }

    std::optional<KdeSession> Session_;
};

TEST_F(KdePortal, StaysAboveTheFocusedNativeWindow) {
    PrismetOnX prismet(*Session_);
    const xtest::ChildProcess native = Session_->ShowNativeWindow(NativeColor);
    Session_->RunKwinScript(ActivateScript("prismet_wayland_pattern"));
    std::string stack;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            stack = Session_->RunKwinScript(StackingScript);
            return stack.find("prismet_wayland_pattern above=false active=true") !=
                   std::string::npos;
        },
        15000))
        << "the native window does not get the focus:\n"
        << stack << Session_->Logs();
    // Bottom first: Prismet's window comes after the native one, kept above.
    const std::size_t nativeAt = stack.find("window prismet_wayland_pattern");
    const std::size_t prismetAt = stack.find("window prismet above=true active=false");
    EXPECT_NE(prismetAt, std::string::npos) << stack;
    EXPECT_GT(prismetAt, nativeAt) << stack;
}

} // namespace
} // namespace prismet::test
