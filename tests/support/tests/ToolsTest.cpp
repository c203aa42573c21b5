/*
 * Drives the session's input and query tools against a real X server and checks what comes out at
 * the other end. For input, a focused window reports its events as lines; the fixture parses each
 * line and skips ahead to the next event of the wanted kind. Skipped events are gone, so a test
 * has to ask for events in the order it caused them. The remaining tests search for windows, read
 * properties and pass text through the selections.
 */
#include "XPattern.h"
#include "XSession.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// X modifier bits as they appear in event state.
constexpr unsigned kShift = 0x1;
constexpr unsigned kControl = 0x4;

// One reported input event, split into its fields.
struct Event {
    std::string kind;
    std::vector<long> fields;
};

Event Parse(const std::string& line) {
    std::istringstream in(line);
    Event event;
    in >> event.kind;
    for (std::string field; in >> field;) {
        // Base 0 takes both decimal and 0x-prefixed numbers, and stol throws on a field that is no
        // number. A line "button-press 1 0x1 10 20" gives the fields 1, 1, 10 and 20.
        event.fields.push_back(std::stol(field, nullptr, 0));
    }
    return event;
}

class ToolsTest : public ::testing::Test {
protected:
    // The next event of `kind`, skipping others (modifier presses, releases).
    Event Next(XPattern& window, const std::string& kind) {
        // The 5 s limit applies to each line and starts again after a skipped event.
        for (;;) {
            const auto line = window.NextEvent(5s);
            if (!line) {
                // FAIL() cannot be used in a function that returns a value, so the failure is
                // recorded and an event without fields returned. Callers check the field count or
                // use at() before relying on it.
                ADD_FAILURE() << "no " << kind << " event arrived";
                return {};
            }
            if (Event event = Parse(*line); event.kind == kind) {
                return event;
            }
        }
    }

    // A focused window that reports the input it gets.
    XPattern InputWindow() {
        XPattern window(session_, XPattern::Solid(0x204060),
                        {.geometry = {100, 100, 200, 100}, .reportInput = true});
        // Key events go to the focused window, so without this they could miss it.
        x_.Activate(window.Window());
        return window;
    }

    XSession session_;
    // Members are built in declaration order, so session_ has to stay above this reference
    // obtained from it.
    XTools& x_ = session_.Tools();
};

TEST_F(ToolsTest, PointerGoesWhereItIsSent) {
    for (const Point to : {Point{0, 0}, Point{1023, 767}, Point{1, 766}, Point{512, 3}}) {
        x_.MoveMouse(to);
        EXPECT_EQ(x_.MousePosition(), to);
    }
}

struct ChordCase {
    const char* chord;
    unsigned keysym;
    unsigned modifiers;
};

void PrintTo(const ChordCase& c, std::ostream* out) {
    *out << c.chord;
}

class KeyChord : public ToolsTest, public ::testing::WithParamInterface<ChordCase> {};

// Keysyms of Shift_L .. Hyper_R: presses of the chord's modifiers, not the key itself.
bool IsModifier(long keysym) {
    return keysym >= 0xffe1 && keysym <= 0xffee;
}

TEST_P(KeyChord, ArrivesAsThatKeyWithThoseModifiers) {
    XPattern window = InputWindow();
    x_.Key(GetParam().chord);
    Event press;
    do {
        press = Next(window, "key-press");
        // Also ends the test when Next() timed out: its empty event has no fields, and the loop
        // condition would read past the end.
        ASSERT_EQ(press.fields.size(), 3U);
    } while (IsModifier(press.fields[2]));
    EXPECT_EQ(static_cast<unsigned>(press.fields[2]), GetParam().keysym);
    // The mask leaves out other state bits, such as Num Lock, that the chord says nothing about.
    EXPECT_EQ(static_cast<unsigned>(press.fields[1]) & (kShift | kControl), GetParam().modifiers);
}

// Return and KP_Enter are different keys; a picker may treat them alike, the harness must not.
INSTANTIATE_TEST_SUITE_P(Chords, KeyChord,
                         ::testing::Values(ChordCase{"Return", 0xff0d, 0},
                                           ChordCase{"ctrl+Return", 0xff0d, kControl},
                                           ChordCase{"ctrl+KP_Enter", 0xff8d, kControl},
                                           ChordCase{"shift+Escape", 0xff1b, kShift}),
                         [](const auto& testParam) {
                             std::string name = testParam.param.chord;
                             std::replace(name.begin(), name.end(), '+', '_');
                             return name;
                         });

TEST_F(ToolsTest, HeldKeyModifiesClicksUntilReleased) {
    XPattern window = InputWindow();
    x_.MoveMouse(110, 120);
    x_.KeyDown("shift");
    x_.Click(1);
    Event click = Next(window, "button-press");
    ASSERT_EQ(click.fields.size(), 4U);
    EXPECT_EQ(click.fields[0], 1);
    EXPECT_EQ(static_cast<unsigned>(click.fields[1]) & kShift, kShift);
    // Window coordinates: the window starts at (100, 100).
    EXPECT_EQ(click.fields[2], 10);
    EXPECT_EQ(click.fields[3], 20);

    x_.KeyUp("shift");
    x_.Click(3);
    // Passes over the release events of the first click and of the shift key.
    click = Next(window, "button-press");
    ASSERT_EQ(click.fields.size(), 4U);
    EXPECT_EQ(click.fields[0], 3);
    EXPECT_EQ(static_cast<unsigned>(click.fields[1]) & kShift, 0U);
}

TEST_F(ToolsTest, MouseDownAndUpArriveSeparately) {
    XPattern window = InputWindow();
    x_.MoveMouse(150, 150);
    x_.MouseDown(1);
    EXPECT_EQ(Next(window, "button-press").fields.at(0), 1);
    // The pointer moves while the button is held, so the release reports the new place: 160 - 100
    // = 60 and 155 - 100 = 55.
    x_.MoveMouse(160, 155);
    x_.MouseUp(1);
    const Event release = Next(window, "button-release");
    ASSERT_EQ(release.fields.size(), 4U);
    EXPECT_EQ(release.fields[2], 60);
    EXPECT_EQ(release.fields[3], 55);
}

TEST_F(ToolsTest, TypeSendsEachCharacterInOrder) {
    XPattern window = InputWindow();
    x_.Type("-q1");
    for (const unsigned keysym : {0x2dU, 0x71U, 0x31U}) { // '-', 'q', '1'
        EXPECT_EQ(static_cast<unsigned>(Next(window, "key-press").fields.at(2)), keysym);
    }
}

TEST_F(ToolsTest, FindsWindowsByTitleClassAndPid) {
    XPattern window(session_, XPattern::Solid(0x101010),
                    {.geometry = {0, 0, 10, 10}, .title = "Prismet probe", .className = "Probe"});
    const std::vector<WindowId> expected{window.Window()};
    EXPECT_EQ(x_.FindWindows({.name = "^Prismet probe$"}), expected);
    EXPECT_EQ(x_.FindWindows({.className = "^Probe$"}), expected);
    EXPECT_EQ(x_.FindWindows({.pid = window.Proc().Pid()}), expected);
    // The title matches but the class does not, so the criteria have to hold together and not
    // singly.
    EXPECT_EQ(x_.FindWindows({.name = "^Prismet probe$", .className = "^Other$"}),
              std::vector<WindowId>{});
    EXPECT_EQ(x_.WaitForWindow({.name = "probe"}), window.Window());
    EXPECT_THROW((void)x_.WaitForWindow({.name = "^absent$"}, 200ms), std::runtime_error);
}

TEST_F(ToolsTest, ReadsWindowProperties) {
    XPattern window(session_, XPattern::Solid(0x101010),
                    {.geometry = {0, 0, 10, 10}, .title = "titled", .className = "Probe"});
    EXPECT_EQ(x_.Property(window.Window(), "WM_NAME"), "\"titled\"");
    EXPECT_EQ(x_.Property(window.Window(), "WM_CLASS"), "\"prismet_xpattern\", \"Probe\"");
    EXPECT_EQ(x_.Property(window.Window(), "_NET_WM_PID"), std::to_string(window.Proc().Pid()));
    // A property the window lacks gives an empty result, while a window that does not exist makes
    // the call throw.
    EXPECT_EQ(x_.Property(window.Window(), "_NET_FRAME_EXTENTS"), std::nullopt);
    EXPECT_THROW((void)x_.Property(0x7FFFFFF, "WM_NAME"), std::runtime_error);
}

TEST_F(ToolsTest, SelectionsRoundTripIndependently) {
    EXPECT_EQ(x_.Clipboard(), std::nullopt) << "a fresh session has no clipboard owner";
    const std::string text = "#12ABEF clBtnFace \xC3\xA9\xE2\x9C\x93"; // é and a check mark
    x_.SetClipboard(text);
    x_.SetSelection(XTools::Selection::Primary, "primary text");
    // Read back after both are set, so one selection overwriting the other would show.
    EXPECT_EQ(x_.Clipboard(), text);
    EXPECT_EQ(x_.ReadSelection(XTools::Selection::Primary), "primary text");
    x_.SetClipboard("replaced");
    EXPECT_EQ(x_.Clipboard(), "replaced");
}

} // namespace
} // namespace prismet::xtest
