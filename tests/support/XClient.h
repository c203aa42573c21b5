#pragma once

#include "Point.h"
#include "Process.h"
#include "WindowId.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace prismet::xtest {

class XSession;

// Another X program changing the screen or the pointer, the way real ones do: the
// prismet_xclient helper on a session's display. Every call throws std::runtime_error when the
// helper fails.
class XClient {
public:
    // How a paint reaches the screen: "core" (PolyFillRectangle), "putimage", "shm" (MIT-SHM)
    // or "render" (RENDER FillRectangles).
    using Method = std::string;

    // Fills all of `window` (any client's) with 0xRRGGBB `rgb`; returns once it is drawn.
    static void Paint(const XSession& session, const Method& method, WindowId window,
                      std::uint32_t rgb);
    // Fills `window` with each of `colours` in turn, one every `period`, until the returned
    // process ends; returns once the first is drawn.
    static Process Animate(const XSession& session, WindowId window,
                           const std::vector<std::uint32_t>& colours,
                           std::chrono::milliseconds period);
    // Warps the pointer to `to` with XInput 2's XIWarpPointer; returns once it is there.
    static void XIWarp(const XSession& session, Point to);
    // Holds an active grab of the "pointer" or the "keyboard" until the returned process ends.
    static Process Grab(const XSession& session, const std::string& device);

    // The helper program, as built alongside this library.
    [[nodiscard]] static std::filesystem::path Program();
};

} // namespace prismet::xtest
