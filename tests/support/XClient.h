#pragma once

#include "ChildProcess.h"
#include "Point.h"
#include "WindowId.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace prismet::xtest {

class XSession;

// Another X program changing the screen or the pointer the ways real ones do, where XPattern
// only shows fixed pixels: the prismet_xclient helper on a session's display. Every call throws
// std::runtime_error when the helper fails.
class XClient {
public:
    // How a paint reaches the screen.
    enum class Method {
        Core,     // PolyFillRectangle
        PutImage, // PutImage, a row at a time
        Shm,      // MIT-SHM ShmPutImage
        Render,   // RENDER FillRectangles
    };
    // What a grab takes.
    enum class Device { Pointer, Keyboard };

    // Fills all of `window` (any client's) with 0xRRGGBB `rgb`; returns once it is drawn.
    static void Paint(XSession& session, Method method, WindowId window, std::uint32_t rgb);
    // Fills `window` with each of `colors` in turn, one every `period`, until the returned
    // process ends; returns once the first is drawn.
    static ChildProcess Animate(const XSession& session, WindowId window,
                                const std::vector<std::uint32_t>& colors,
                                std::chrono::milliseconds period);
    // Warps the pointer to `to` with XInput 2's XIWarpPointer; returns once it is there.
    static void XIWarp(XSession& session, Point to);
    // Holds an active grab of `device` on the root window until the returned process ends.
    static ChildProcess Grab(const XSession& session, Device device);
    // Makes and drops short-lived windows on the root without pause until the returned process
    // ends, as mutter does for every clipboard read.
    static ChildProcess Churn(const XSession& session);
};

} // namespace prismet::xtest
