/*
 * Feeds fixed values to the interface's plain functions and compares what they return: message
 * endings, link captions, window positions, key codes and palette roles. No test opens a window or
 * shares state with another, so they can run alone or in any order. The checks are EXPECT ones, so
 * a failing row of a table does not hide the rows after it, and the streamed value names the row.
 */
#include "ErrorText.h"
#include "LinkCaption.h"
#include "PaletteSystemColors.h"
#include "VirtualKey.h"
#include "WindowPlacement.h"

#include <gtest/gtest.h>

namespace prismet {
namespace {

TEST(ErrorBoxText, AddsAFullStopOnlyAfterCharactersSortingAfterIt) {
    struct Case {
        const char* Message;
        const char* Text;
    };
    // A full stop has code 0x2E. The slash (0x2F), the question mark and letters sort after it and
    // gain one; the exclamation mark (0x21) and hyphen (0x2D) sort before it and do not. An empty
    // message stays empty.
    for (const Case c : {Case{"Canvas does not allow drawing", "Canvas does not allow drawing."},
                         Case{"Done.", "Done."}, Case{"Why?", "Why?."}, Case{"Wait!", "Wait!"},
                         Case{"Path /", "Path /."}, Case{"a-", "a-"}, Case{"", ""},
                         Case{"Not enough timers available", "Not enough timers available."}})
        EXPECT_EQ(ErrorBoxText(c.Message), c.Text) << c.Message;
}

TEST(LinkCaption, ParsesTheAnchorAndIgnoresTheTitle) {
    const LinkCaption link = LinkCaption::Parse(
        R"(<A HREF="https://www.example.com/" TITLE="Author WebSite">https://www.example.com/</A>)");
    EXPECT_EQ(link.Target, "https://www.example.com/");
    EXPECT_EQ(link.Text, "https://www.example.com/");

    // The title holds the word href inside its quotes, so a plain search for that word would stop
    // in the wrong attribute. Lower case and single quotes must parse too.
    const LinkCaption lower =
        LinkCaption::Parse(R"(<a title='x href' href='mailto:me@example.com'>me</a>)");
    EXPECT_EQ(lower.Target, "mailto:me@example.com");
    EXPECT_EQ(lower.Text, "me");

    // Without an anchor the whole caption is the text, and the target is empty.
    const LinkCaption plain = LinkCaption::Parse("no link here");
    EXPECT_EQ(plain.Target, "");
    EXPECT_EQ(plain.Text, "no link here");
}

TEST(LinkCaption, OpensOnlySchemesAndMailAddresses) {
    struct Case {
        const char* Target;
        bool Opens;
    };
    // Having a scheme is not enough, as file: is refused; mailto needs its colon but may be in any
    // case.
    for (const Case c : {Case{"https://www.example.com/", true}, Case{"ftp://example.com", true},
                         Case{"mailto:me@example.com", true}, Case{"MailTo:me@example.com", true},
                         Case{"www.example.com", false}, Case{"/etc/passwd", false},
                         Case{"", false}, Case{"mailto-me", false}, Case{"file:/tmp/x", false}})
        EXPECT_EQ(IsOpenableLinkTarget(c.Target), c.Opens) << c.Target;
}

TEST(WindowPlacement, CentresTheFrameOnThePrimaryMonitor) {
    const QRect single(0, 0, 1024, 768);
    // (1024 - 182) / 2 = 421 and (768 - 184) / 2 = 292.
    EXPECT_EQ(CentredOnPrimary(single, single, {182, 184}), QPoint(421, 292));
    // Odd spare room truncates.
    EXPECT_EQ(CentredOnPrimary(single, single, {183, 185}), QPoint(420, 291));
    // A primary monitor that does not start at 0,0 adds its origin.
    const QRect primary(1280, 200, 1024, 768);
    EXPECT_EQ(CentredOnPrimary(primary, QRect(0, 0, 2304, 968), {182, 184}), QPoint(1701, 492));
    // A window larger than the monitor stays right of and below the desktop's corner.
    EXPECT_EQ(CentredOnPrimary(QRect(0, 0, 100, 100), QRect(-50, -20, 300, 300), {400, 200}),
              QPoint(-50, -20));
    // -3 / 2 truncates to -1, which the desktop's corner then raises to 0.
    EXPECT_EQ(CentredOnPrimary(QRect(0, 0, 100, 100), QRect(0, 0, 100, 100), {103, 103}),
              QPoint(0, 0));
}

TEST(WindowPlacement, PutsTheChooserAThirdDownTheMonitor) {
    EXPECT_EQ(ChooserPlace(QRect(0, 0, 1024, 768), {500, 400}), QPoint(262, 122));
    // Across, 1024 + 299 / 2 = 1173; down, 100 + 199 / 3 = 166.
    EXPECT_EQ(ChooserPlace(QRect(1024, 100, 800, 600), {501, 401}), QPoint(1173, 166));
    // Larger than the monitor: the divisions truncate toward zero.
    EXPECT_EQ(ChooserPlace(QRect(0, 0, 100, 100), {103, 104}), QPoint(-1, -1));
}

TEST(WindowPlacement, PicksTheMonitorShowingMostOrTheNearest) {
    const QList<QRect> monitors{QRect(0, 0, 1024, 768), QRect(1024, 0, 1024, 768)};
    // The window spans x 900 to 1080: 124 columns on the first monitor, 56 on the second. Starting
    // at 950 it has 74 and 106, so the answer flips.
    EXPECT_EQ(MonitorShowingMost(QRect(900, 10, 180, 160), monitors), 0);
    EXPECT_EQ(MonitorShowingMost(QRect(950, 10, 180, 160), monitors), 1);
    // This window and the next touch no monitor, so distance decides.
    EXPECT_EQ(MonitorShowingMost(QRect(3000, 10, 180, 160), monitors), 1);
    EXPECT_EQ(MonitorShowingMost(QRect(-500, 900, 180, 160), monitors), 0);
    // With no monitors the result is -1, which must not be used as an index.
    EXPECT_EQ(MonitorShowingMost(QRect(0, 0, 10, 10), {}), -1);
}

TEST(VirtualKey, BothEnterKeysAreThirteen) {
    EXPECT_EQ(VirtualKeyOf(Qt::Key_Return), 13);
    EXPECT_EQ(VirtualKeyOf(Qt::Key_Enter), 13);
    EXPECT_EQ(VirtualKeyOf(Qt::Key_M), 'M');
    EXPECT_EQ(VirtualKeyOf(Qt::Key_Escape), 27);
    EXPECT_EQ(VirtualKeyOf(Qt::Key_F1), 0x70);
    // A key without a code gives 0.
    EXPECT_EQ(VirtualKeyOf(Qt::Key_Eacute), 0);
}

TEST(VirtualKey, ShiftStateTakesModifiersAndButtons) {
    // The keypad modifier has no counterpart in the shift state and is dropped, as is Meta below.
    EXPECT_EQ(ShiftStateOf(Qt::ControlModifier | Qt::KeypadModifier, Qt::NoButton),
              TShiftState{ssCtrl});
    EXPECT_EQ(ShiftStateOf(Qt::ShiftModifier | Qt::AltModifier, Qt::LeftButton | Qt::MiddleButton),
              (TShiftState{ssShift, ssAlt, ssLeft, ssMiddle}));
    EXPECT_EQ(ShiftStateOf(Qt::MetaModifier, Qt::RightButton), TShiftState{ssRight});
    // AltGr, as Qt's X11 platform reports it.
    EXPECT_EQ(ShiftStateOf(Qt::ControlModifier | Qt::GroupSwitchModifier, Qt::NoButton),
              (TShiftState{ssCtrl, ssAlt}));
}

TEST(PaletteSystemColors, UnnamedIndexesHaveNoRole) {
    // 25 is a gap inside the range, since 24 and 30 have roles.
    for (const int index : {25, 31, 100, 255})
        EXPECT_FALSE(PaletteSystemColors::RoleOf(index)) << index;
    for (const int index : {0, 5, 8, 15, 16, 20, 24, 30})
        EXPECT_TRUE(PaletteSystemColors::RoleOf(index)) << index;
    EXPECT_EQ(PaletteSystemColors::RoleOf(24)->second, QPalette::ToolTipBase);
    EXPECT_EQ(PaletteSystemColors::RoleOf(23)->second, QPalette::ToolTipText);
    EXPECT_EQ(PaletteSystemColors::RoleOf(15)->second, QPalette::Button);
}

} // namespace
} // namespace prismet
