#pragma once

#include <optional>
#include <string>

namespace prismet {

// Run before the application object is made. The screen is read through X11, so the window
// lives there too (under Wayland: XWayland) unless another Qt platform is chosen explicitly.
// Says why the window cannot be shown there, if it cannot: Qt itself would abort. Defined by the
// display layer.
std::optional<std::string> ChooseWindowSystem();

} // namespace prismet
