#pragma once

#include "ChildProcess.h"
#include "Rect.h"
#include "WindowId.h"

#include <QProcessEnvironment>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace prismet::xtest {

class DesktopSession;

// A window of exactly known pixels on a session's screen, drawn by the prismet_xpattern
// helper, so a test can point the picker at colours it knows in advance.
class XPattern {
public:
    // 0xRRGGBB as the helper programs take a colour: "RRGGBB".
    static std::string ColorArg(std::uint32_t rgb);

    // What to paint, counted from the window's own top-left pixel.
    struct Fill {
        std::vector<std::string> Args{};
    };
    // One colour everywhere (0xRRGGBB).
    static Fill Solid(std::uint32_t rgb);
    // One-pixel checkerboard: `even` where x + y is even, `odd` elsewhere.
    static Fill Checker(std::uint32_t even, std::uint32_t odd);
    // A filled rectangle; later ones paint over earlier ones.
    struct ColorRect {
        Rect Area{};
        std::uint32_t Rgb = 0;
    };
    // `background` with `rects` on top.
    static Fill Rects(std::uint32_t background, const std::vector<ColorRect>& rects);

    struct Options {
        // Where and how big, in root coordinates. For a managed window this is a request the
        // window manager may adjust.
        Rect Geometry{0, 0, 100, 100};
        // false: override-redirect, so no frame and exactly `Geometry`. true: an ordinary
        // top-level window that a window manager frames and places.
        bool Managed = false;
    };

    // Starts the helper as a client of `session` and returns once its window is mapped and
    // painted. Throws std::runtime_error if that takes longer than `timeout` or the helper
    // fails.
    XPattern(const DesktopSession& session, const Fill& fill, const Options& options,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    XPattern(const DesktopSession& session, const Fill& fill)
        : XPattern(session, fill, Options{}) {}
    // The same on the display that `env` names.
    XPattern(const QProcessEnvironment& env, const Fill& fill, const Options& options,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The helper's window.
    WindowId Window() const { return Window_; }
    // The helper process, e.g. to wait for it to exit after a close request.
    ChildProcess& Proc() { return Process_; }

private:
    XPattern(const ChildProcess::Options& client, const Fill& fill, const Options& options,
             std::chrono::milliseconds timeout);

    ChildProcess Process_;
    WindowId Window_ = 0;
};

} // namespace prismet::xtest
