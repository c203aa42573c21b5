#pragma once

namespace prismet::xtest {

// A connection to the session's PipeWire daemon, through its socket in PIPEWIRE_RUNTIME_DIR or
// XDG_RUNTIME_DIR, as the desktop portal hands one out; -1 when it cannot be reached.
int ConnectToPipeWire();

} // namespace prismet::xtest
