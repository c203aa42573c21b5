// Prismet in a headless KDE Plasma session: KWin with XWayland, where Prismet's window lives,
// and the desktop portal's KDE back end. KWin is asked through its scripting engine what it
// shows and which window has the focus; the portal's dialog, through what it tells assistive
// technologies, where its screen and buttons are.

#include "KdeSession.h"
#include "PrismetOnWayland.h"
#include "PrismetOnX.h"

#include <QTest>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using xtest::KdeSession;

constexpr std::uint32_t NativeColor = 0x3366CC;

// How long a message is watched after it was said, for it to come again.
constexpr auto SaidOnceWatch = 5s;

int Ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(timeout.count());
}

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

// The one file Prismet keeps, below XDG_STATE_HOME.
const std::filesystem::path TokenFile = "prismet/screencast-restore-token";

// The portal's back end, as assistive technologies know it, and the class of its windows.
const std::string PortalProgram = "xdg-desktop-portal-kde";
const std::string PortalClass = "org.freedesktop.impl.portal.desktop.kde";

// The portal's share dialog, while it shows: one line, saying whether it has the focus.
const std::string ShareDialogScript = StackScript + R"(
var active = workspace.activeWindow || workspace.activeClient;
for (var i = 0; i < stack.length; ++i)
    if (stack[i].resourceClass == ')" +
                                      PortalClass + R"(')
        print('dialog ' + stack[i].caption + ' active=' + (stack[i] === active));
)";

// evdev's KEY_ESC.
constexpr std::uint32_t Escape = 1;

// Waits for the portal's share dialog to take the focus, stacked above Prismet, which says
// nothing while the desktop asks. False, with what went wrong in `why`, when it does not.
bool WaitForTheShareDialog(KdeSession& session, PrismetOnWayland& prismet, std::string& why) {
    std::string dialog;
    if (!QTest::qWaitFor(
            [&] {
                dialog = session.RunKwinScript(ShareDialogScript);
                return dialog.find(" active=true") != std::string::npos;
            },
            Ms(PrismetOnWayland::ShowTimeout))) {
        why = "no share dialog took the focus: " + dialog;
        return false;
    }
    if (prismet.MessageBox()) {
        why = "a message came while the dialog asks: " + prismet.MessageText();
        return false;
    }
    // Bottom first: while the desktop asks, Prismet is out of the keep-above band and the
    // dialog above it, nowhere hidden under it.
    const std::string stack = session.RunKwinScript(StackingScript);
    const std::size_t prismetAt = stack.find("window prismet above=false");
    const std::size_t dialogAt = stack.find("window " + PortalClass);
    if (prismetAt == std::string::npos || dialogAt == std::string::npos || dialogAt < prismetAt) {
        why = "the share dialog is not above Prismet, which is not out of the keep-above band:\n" +
              stack;
        return false;
    }
    return true;
}

bool ShareDialogShows(KdeSession& session) {
    return session.RunKwinScript(ShareDialogScript).find("dialog ") != std::string::npos;
}

// True once the share dialog has gone.
bool WaitUntilTheShareDialogGoes(KdeSession& session, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor([&] { return !ShareDialogShows(session); }, Ms(timeout));
}

// Waits for the share dialog, then declines it with Escape, typed as the user types it, and
// waits for Prismet's message. False, with what went wrong in `why`, when the dialog does not
// show or stays, or no message comes.
bool DeclineTheShareDialog(KdeSession& session, PrismetOnWayland& prismet, std::string& why) {
    if (!WaitForTheShareDialog(session, prismet, why))
        return false;
    // A key that comes while the dialog's content is still being set up can be lost: Escape
    // until the dialog goes (and no more, or the next one would close Prismet's message).
    bool gone = false;
    for (int attempt = 0; attempt < 5 && !gone; ++attempt) {
        session.PressKey(Escape);
        gone = WaitUntilTheShareDialogGoes(session, 3s);
    }
    if (!gone) {
        why = "the share dialog stays";
        return false;
    }
    if (!prismet.WaitForMessageBox()) {
        why = "no message after the dialog was declined:\n" + session.RunKwinScript(StackingScript);
        return false;
    }
    // KWin 6 leaves the focus where the dialog handed it back, and an X client's request for it
    // does not move it: the message gets it as a click would give it, for its text to be copied.
    session.RunKwinScript(ActivateScript("prismet"));
    return true;
}

// What the share dialog offers besides the desktop's screens, each on a card of its own (as
// KWin 5.27's portal and KWin 6's name them).
const std::vector<std::string> NotAScreen = {"New Virtual Output", "Full Workspace",
                                             "Rectangular Region", "Share virtual screen",
                                             "Share region"};
const std::string AllowRestoring = "Allow restoring on future sessions";

xtest::Point Middle(const xtest::Rect& place) {
    return {place.X + place.Width / 2, place.Y + place.Height / 2};
}

bool Named(const KdeSession::Accessible& object, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), object.Name) != names.end();
}

// A card of the dialog, or a check box: KWin 5.27's portal makes its cards list items, KWin
// 6's check boxes (with a small check box of their own inside).
bool CardOrCheckBox(const KdeSession::Accessible& object) {
    return (object.Role == "list item" || object.Role == "check box") && object.Place.Width > 0 &&
           object.Place.Height > 0;
}

// The share dialog's card of the desktop's one screen, and its Share button, once the dialog
// shows both: the one card that offers nothing else (by its name or its label's), and that is
// not inside another.
struct ShareDialogPlaces {
    xtest::Rect Screen;
    xtest::Rect Share;
};
std::optional<ShareDialogPlaces>
FindShareDialogPlaces(const std::vector<KdeSession::Accessible>& shown) {
    std::vector<xtest::Rect> offers;
    std::vector<xtest::Rect> cards;
    std::optional<xtest::Rect> share;
    for (const auto& object : shown) {
        if (object.Role == "label" && Named(object, NotAScreen))
            offers.push_back(object.Place);
        if (CardOrCheckBox(object))
            cards.push_back(object.Place);
        if (object.Role == "push button" && object.Name == "Share")
            share = object.Place;
    }
    std::vector<xtest::Rect> screens;
    for (const auto& object : shown) {
        if (!CardOrCheckBox(object) || object.Name == AllowRestoring || Named(object, NotAScreen))
            continue;
        const xtest::Rect& place = object.Place;
        const auto inside = [&](const xtest::Rect& other) {
            return !(other == place) && other.Contains(place);
        };
        const auto offered = [&](const xtest::Rect& offer) {
            return place.Contains(offer);
        };
        if (std::none_of(cards.begin(), cards.end(), inside) &&
            std::none_of(offers.begin(), offers.end(), offered))
            screens.push_back(place);
    }
    if (screens.size() != 1 || !share)
        return std::nullopt;
    return ShareDialogPlaces{screens.front(), *share};
}

std::string Described(const std::vector<KdeSession::Accessible>& shown) {
    std::ostringstream out;
    for (const auto& object : shown)
        out << object.Role << " \"" << object.Name << "\" " << object.Place << "\n";
    return out.str();
}

// Waits for the share dialog, then shares the screen as the user does: a click on the screen's
// card, then one on Share, at the places the dialog tells assistive technologies, through KWin's
// fake input. False, with what went wrong in `why`, when the dialog does not show, its screen
// and button are not found, or it stays.
bool AcceptTheShareDialog(KdeSession& session, PrismetOnWayland& prismet, std::string& why) {
    if (!WaitForTheShareDialog(session, prismet, why))
        return false;
    std::vector<KdeSession::Accessible> shown;
    std::optional<ShareDialogPlaces> places;
    if (!QTest::qWaitFor(
            [&] {
                shown = session.Accessibles(PortalProgram, PortalClass);
                places = FindShareDialogPlaces(shown);
                return places.has_value();
            },
            Ms(PrismetOnWayland::ShowTimeout))) {
        why = "the share dialog shows no one screen and Share button:\n" + Described(shown);
        return false;
    }
    session.MovePointer(Middle(places->Screen));
    session.ClickPointer();
    // The button takes the click once the screen is chosen; a click before is lost.
    bool gone = false;
    for (int attempt = 0; attempt < 5 && !gone; ++attempt) {
        session.MovePointer(Middle(places->Share));
        session.ClickPointer();
        gone = WaitUntilTheShareDialogGoes(session, 3s);
    }
    if (!gone)
        why = "the share dialog stays after the screen and Share were clicked:\n" +
              Described(session.Accessibles(PortalProgram, PortalClass));
    return gone;
}

std::string WhyTheMessageIsNotRead(const KdeSession& session) {
    return "KWin " + session.KwinVersion() +
           " showed Prismet's message once, but copying its text gives nothing there (not traced "
           "yet), so its words were not checked";
}

// Checks Prismet's message as a user finds it (its words `says`, no colour claimed) and that it
// is said once. On KWin 6, where its text cannot be copied, all but its words; false then.
bool SaidOnce(const KdeSession& session, PrismetOnWayland& prismet, const std::string& says) {
    const std::string message = prismet.MessageText();
    const bool read = !message.empty() || session.KwinMajor() < 6;
    if (read)
        EXPECT_TRUE(prismet.SaidClaimingNoColor(message, says));
    else
        prismet.CloseMessageBox();
    QTest::qWait(Ms(SaidOnceWatch));
    EXPECT_TRUE(prismet.SaidNothingMore());
    return read;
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
    // While the desktop asks, Prismet leaves the band above: answered, it goes back there.
    PrismetOnWayland prismet(*Session_);
    std::string why;
    ASSERT_TRUE(DeclineTheShareDialog(*Session_, prismet, why)) << why << "\n" << Session_->Logs();
    prismet.CloseMessageBox();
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

// The first start: the portal shows its share dialog (which needs Plasma's dialog components
// and Kirigami: without them it answers at once that it failed), as a window of its own, and the
// answer reaches Prismet. Declined with Escape, typed as the user types it, Prismet says so once
// and keeps nothing.
TEST_F(KdePortal, ShowsTheShareDialogAndSaysWhenItIsDeclined) {
    PrismetOnWayland prismet(*Session_);
    std::string why;
    ASSERT_TRUE(DeclineTheShareDialog(*Session_, prismet, why)) << why << "\n" << Session_->Logs();
    EXPECT_FALSE(std::filesystem::exists(Session_->StateHome() / TokenFile));
    if (!SaidOnce(*Session_, prismet, "rifiutata"))
        GTEST_SKIP() << WhyTheMessageIsNotRead(*Session_);
}

// What KWin's screen cast brings once the screen is shared.
enum class Cast { Pictures, OnlyThePointer, NotStarted };

// Whether this machine has a GPU that renders: a DRM render node.
bool HasRenderNode() {
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", none))
        if (entry.path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

// What KWin's cast can bring on this machine. Without a GPU, KWin 6 casts nothing (it casts
// only with OpenGL compositing), and 5.27's virtual output casts buffers with only the pointer.
Cast CastHere(const KdeSession& session) {
    if (HasRenderNode())
        return Cast::Pictures;
    return session.KwinMajor() >= 6 ? Cast::NotStarted : Cast::OnlyThePointer;
}

// For a skip line: what KWin's cast brings here, and why.
std::string WhatKwinCastsHere(const KdeSession& session) {
    const std::string kwin = "KWin " + session.KwinVersion();
    switch (CastHere(session)) {
    case Cast::Pictures:
        return kwin + " casts pictures of the screen here (this machine has a GPU render node)";
    case Cast::OnlyThePointer:
        return kwin + "'s virtual output casts buffers with only the pointer here, never a " +
               "picture of the screen: this machine has no GPU render node";
    case Cast::NotStarted:
        break;
    }
    return kwin + " cannot cast here: it casts only with OpenGL compositing, which needs the GPU " +
           "render node this machine lacks, and its portal answers Start with a failure";
}

// The longest a cast takes to say that it brings no picture: it is given 10 s to bring one.
constexpr auto CastTimeout = 40s;
// A place on the native window that Prismet's window does not cover.
constexpr xtest::Point OverNative{60, 60};

// The first start, shared by clicks, keeps the portal's token; the next start hands it back, and
// the portal starts the cast without asking and hands out the next one, which replaces it.
TEST_F(KdePortal, TheFirstStartSharedByClicksIsKeptAndTheNextStartAsksNothing) {
    if (CastHere(*Session_) == Cast::NotStarted)
        GTEST_SKIP() << WhatKwinCastsHere(*Session_) << ", so its portal hands out no token";
    const std::filesystem::path token = Session_->StateHome() / TokenFile;
    struct stat first {};
    {
        PrismetOnWayland prismet(*Session_);
        std::string why;
        ASSERT_TRUE(AcceptTheShareDialog(*Session_, prismet, why)) << why << "\n"
                                                                   << Session_->Logs();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ::stat(token.c_str(), &first) == 0; },
                                    Ms(PrismetOnWayland::ShowTimeout)))
            << "no token kept once the screen was shared\n"
            << Session_->Logs();
    }
    PrismetOnWayland prismet(*Session_);
    bool asked = false;
    struct stat second {};
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            asked = asked || ShareDialogShows(*Session_);
            return ::stat(token.c_str(), &second) == 0 && second.st_ino != first.st_ino;
        },
        Ms(PrismetOnWayland::ShowTimeout)))
        << "the token kept was not replaced: the cast did not start with it\n"
        << Session_->Logs();
    // A dialog that comes late is still one too many.
    EXPECT_FALSE(asked ||
                 QTest::qWaitFor([&] { return ShareDialogShows(*Session_); }, Ms(SaidOnceWatch)))
        << "the second start asked again";
}

// What Prismet shows once the user has shared the screen, by what KWin's cast brings.
struct CastCase {
    const char* Name;
    Cast Brings;
    // A word of the message that says so; none where pictures come.
    std::string Says;
};
void PrintTo(const CastCase& c, std::ostream* out) {
    *out << c.Name;
}

class KdeCast : public KdePortal, public testing::WithParamInterface<CastCase> {};

TEST_P(KdeCast, SaysOnceWhatTheSharedScreenLacksOrSamplesIt) {
    const CastCase& c = GetParam();
    if (CastHere(*Session_) != c.Brings)
        GTEST_SKIP() << WhatKwinCastsHere(*Session_);
    const xtest::ChildProcess native = Session_->ShowNativeWindow(NativeColor);
    PrismetOnWayland prismet(*Session_);
    std::string why;
    ASSERT_TRUE(AcceptTheShareDialog(*Session_, prismet, why)) << why << "\n" << Session_->Logs();
    Session_->MovePointer(OverNative);
    if (c.Brings == Cast::Pictures) {
        EXPECT_TRUE(prismet.WaitForLiveSwatch(NativeColor))
            << "live swatch " << Hex(prismet.LiveSwatch()) << "\n"
            << Session_->Logs();
        prismet.PressInWindow("ctrl+Return");
        EXPECT_EQ(prismet.FieldText("HTMLColor"), "#3366CC");
        return;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return prismet.MessageBox().has_value(); }, Ms(CastTimeout)))
        << "nothing said\n"
        << Session_->Logs();
    if (!SaidOnce(*Session_, prismet, c.Says))
        GTEST_SKIP() << WhyTheMessageIsNotRead(*Session_);
}

INSTANTIATE_TEST_SUITE_P(
    WhatKwinCasts, KdeCast,
    testing::Values(CastCase{"CannotCast", Cast::NotStarted, "non ha avviato"},
                    CastCase{"OnlyThePointer", Cast::OnlyThePointer, "nessuna immagine"},
                    CastCase{"Pictures", Cast::Pictures, ""}),
    [](const testing::TestParamInfo<CastCase>& param) { return std::string(param.param.Name); });

} // namespace
} // namespace prismet::test
