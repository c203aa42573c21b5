#pragma once

#include "LiveFill.h"
#include "TColor.h"

#include <memory>

class QRect;
class QWidget;

namespace prismet {

// A screen source that can paint the live swatch's fill itself, which the window asks for by
// casting. Knowing where its own fill is, it need not signal the changes it makes there.
class LiveFillMaker {
public:
    virtual ~LiveFillMaker() = default;

    // A fill inside `swatch` (made a native window for it) over `deviceRect`, in device pixels
    // of the swatch, showing `color`; null where the source cannot make one. It keeps track of
    // where it is on the screen for as long as it lives, and must not outlive the source or
    // the swatch.
    virtual std::unique_ptr<LiveFill> MakeLiveFill(QWidget& swatch, const QRect& deviceRect,
                                                   TColor color) = 0;
};

} // namespace prismet
