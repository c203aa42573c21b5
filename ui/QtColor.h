#pragma once

#include "TColor.h"

#include <QColor>

namespace prismet {

// The QColor of a plain colour 0x00BBGGRR; the high byte is ignored.
inline QColor ToQColor(TColor color) {
    const auto bits = static_cast<unsigned>(color);
    return QColor(static_cast<int>(bits & 0xFFu), static_cast<int>((bits >> 8) & 0xFFu),
                  static_cast<int>((bits >> 16) & 0xFFu));
}

// The plain colour 0x00BBGGRR of a QColor.
inline TColor FromQColor(const QColor& color) {
    return static_cast<TColor>(static_cast<unsigned>(color.red()) |
                               static_cast<unsigned>(color.green()) << 8 |
                               static_cast<unsigned>(color.blue()) << 16);
}

} // namespace prismet
