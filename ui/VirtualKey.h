#pragma once

#include "TShiftState.h"

#include <QFlags>
#include <Qt>
#include <cstdint>

namespace prismet {

// The virtual-key code of a Qt key: 13 for both Enter keys, upper-case ASCII for letters and
// digits, the usual codes for modifiers, function and cursor keys, and 0 for the rest.
std::uint16_t VirtualKeyOf(int qtKey);

// The shift state of a key-down: modifiers from the event (AltGr counting as Alt), buttons from
// the pointer.
TShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons);

} // namespace prismet
