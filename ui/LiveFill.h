#pragma once

#include "TColor.h"

namespace prismet {

// The live swatch's fill where the display server paints it: a new sample costs no repaint
// through the toolkit.
class LiveFill {
public:
    virtual ~LiveFill() = default;

    // Fills it with plain colour `color` (0x00BBGGRR), on screen within the call.
    virtual void SetColor(TColor color) = 0;
};

} // namespace prismet
