#pragma once

namespace prismet {

// Whether an X server answers on $DISPLAY. Qt aborts when it cannot connect, so the program asks
// first and fails with a message of its own.
bool XDisplayReachable();

} // namespace prismet
