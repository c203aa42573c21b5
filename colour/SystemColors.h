#pragma once

#include "TColor.h"

namespace prismet {

// The desktop's colour scheme, as the notations need it: the window supplies the live desktop's
// colours, tests a fixed table.
class SystemColors {
public:
    virtual ~SystemColors() = default;

    // The current plain colour (0x000000-0xFFFFFF) of system colour `index`, 0-255. An index that
    // names no system colour still gives a plain colour.
    virtual TColor GetSysColor(int index) const = 0;
};

} // namespace prismet
