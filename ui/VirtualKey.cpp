/*
 * Translates Qt key input into two plain values: a numeric key code, and a set of held modifiers
 * and mouse buttons. The two functions keep no state and do not call each other, so the code for a
 * key is the same whatever else is held.
 */
#include "VirtualKey.h"

namespace prismet {

std::uint16_t VirtualKeyOf(int qtKey) {
    // Qt numbers these keys by their ASCII codes, so the value passes unchanged: Key_A gives 65.
    if ((qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) || (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9))
        return static_cast<std::uint16_t>(qtKey);
    // Qt numbers the function keys consecutively, so the offset from F1 carries over: F5 gives
    // 0x70 + 4 = 0x74.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return static_cast<std::uint16_t>(0x70 + (qtKey - Qt::Key_F1));
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Backspace:
        return 8;
    // Qt turns Shift+Tab into Backtab; both give 9, and the Shift shows only in the shift state.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 9;
    case Qt::Key_Shift:
        return 16;
    case Qt::Key_Control:
        return 17;
    case Qt::Key_Alt:
        return 18;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_PageUp:
        return 33;
    case Qt::Key_PageDown:
        return 34;
    case Qt::Key_End:
        return 35;
    case Qt::Key_Home:
        return 36;
    case Qt::Key_Left:
        return 37;
    case Qt::Key_Up:
        return 38;
    case Qt::Key_Right:
        return 39;
    case Qt::Key_Down:
        return 40;
    case Qt::Key_Insert:
        return 45;
    case Qt::Key_Delete:
        return 46;
    default:
        return 0;
    }
}

TShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
    unsigned bits = 0;
    const auto add = [&bits](bool held, TShiftMember member) {
        if (held)
            bits |= TShiftState{member}.Bits();
    };
    add(modifiers.testFlag(Qt::ShiftModifier), ssShift);
    // AltGr is an Alt key too, as the key rule sees it. Qt's X11 platform reports it (the level-3
    // shift of layouts such as the Italian one) as the group switch modifier, never as Alt.
    add(modifiers.testFlag(Qt::AltModifier) || modifiers.testFlag(Qt::GroupSwitchModifier), ssAlt);
    add(modifiers.testFlag(Qt::ControlModifier), ssCtrl);
    add(buttons.testFlag(Qt::LeftButton), ssLeft);
    add(buttons.testFlag(Qt::RightButton), ssRight);
    add(buttons.testFlag(Qt::MiddleButton), ssMiddle);
    return TShiftState::FromBits(bits);
}

} // namespace prismet
