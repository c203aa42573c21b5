#pragma once

#include <cstdint>

namespace prismet::xtest {

// An X window id, as xdotool and xwininfo print it.
using WindowId = std::uint32_t;

} // namespace prismet::xtest
