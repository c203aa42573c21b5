#pragma once

#include <Qt>
#include <QtGlobal>
#include <optional>
#include <string>

namespace prismet {

// Run before the application object is made. The screen is read through X11, so the window
// lives there too (under Wayland: XWayland) unless another Qt platform is chosen explicitly.
// Says why the window cannot be shown there, if it cannot: Qt itself would abort. Defined by the
// display layer.
std::optional<std::string> ChooseWindowSystem();

// The modifiers that a key event's native modifier state holds and Qt may leave out of the
// event: AltGr, which newer Qt reports as no modifier at all. Defined by the display layer.
Qt::KeyboardModifiers NativeKeyModifiers(quint32 nativeModifiers);

} // namespace prismet
