#pragma once

#include "SystemColors.h"

namespace prismet::test {

// A desktop scheme that depends only on the index, so expected texts are easy to derive:
// index i gives 0x00(i)(i^0x5A)(0xFF-i) as BBGGRR, and index 255 gives black.
class FixedSystemColors final : public SystemColors {
public:
    TColor GetSysColor(int index) const override {
        if (index == 255)
            return 0;
        const int red = 0xFF - index;
        const int green = index ^ 0x5A;
        const int blue = index;
        return red | (green << 8) | (blue << 16);
    }
};

} // namespace prismet::test
