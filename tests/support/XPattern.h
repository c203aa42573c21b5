#pragma once

#include "Process.h"
#include "Rect.h"
#include "WindowId.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace prismet::xtest {

class XSession;

// A window of exactly known pixels on a session's screen, drawn by the prismet_xpattern
// helper, so a test can point the picker at colours it knows in advance.
class XPattern {
public:
    // What to paint, counted from the window's own top-left pixel.
    struct Fill {
        std::vector<std::string> args{};
    };
    // One colour everywhere.
    [[nodiscard]] static Fill Solid(std::uint32_t rgb);
    // One-pixel checkerboard: `even` where x + y is even, `odd` elsewhere.
    [[nodiscard]] static Fill Checker(std::uint32_t even, std::uint32_t odd);
    // Bands `width` pixels wide cycling through `colours`: side by side when `vertical`
    // (colour changes along x), stacked otherwise.
    [[nodiscard]] static Fill Stripes(bool vertical, int width,
                                      const std::vector<std::uint32_t>& colours);
    // A filled rectangle; later ones paint over earlier ones.
    struct ColourRect {
        Rect rect{};
        std::uint32_t rgb = 0;
    };
    // `background` with `rects` on top.
    [[nodiscard]] static Fill Rects(std::uint32_t background, const std::vector<ColourRect>& rects);

    struct Options {
        // Where and how big, in root coordinates. For a managed window this is a request the
        // window manager may adjust.
        Rect geometry{0, 0, 100, 100};
        // false: override-redirect, so no frame and exactly `geometry`. true: an ordinary
        // top-level window that a window manager frames and places.
        bool managed = false;
        // Title (WM_NAME and _NET_WM_NAME) and WM_CLASS class.
        std::string title = "prismet-xpattern";
        std::string className = "PrismetXPattern";
        // Report key and button events on stdout, for NextEvent().
        bool reportInput = false;
    };

    // Starts the helper on `session` and returns once its window is mapped and painted.
    // Throws std::runtime_error if that takes longer than `timeout` or the helper fails.
    XPattern(const XSession& session, const Fill& fill, const Options& options,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    XPattern(const XSession& session, const Fill& fill);

    // The helper's window.
    [[nodiscard]] WindowId Window() const { return window_; }
    // The helper process, e.g. to wait for it to exit after a close request.
    [[nodiscard]] Process& Proc() { return process_; }

    // The next reported input event, such as "key-press 36 0x4 0xff0d" (keycode, modifier
    // state, keysym) or "button-press 1 0x0 10 20" (button, state, window x, y); nullopt when
    // none arrives within `timeout`. Needs Options::reportInput.
    std::optional<std::string>
    NextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The helper program, as built alongside this library.
    [[nodiscard]] static std::filesystem::path Program();

private:
    Process process_;
    WindowId window_ = 0;
};

} // namespace prismet::xtest
