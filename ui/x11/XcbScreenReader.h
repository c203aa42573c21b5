#pragma once

#include "ScreenSource.h"
#include "XcbVisual.h"

#include <cstdint>

struct xcb_connection_t;

namespace prismet {

// Reads the pointer position and screen pixels of an X server on a connection of its own, so
// the reads do not queue behind the toolkit's traffic. Opened once, kept for the reader's life.
class XcbScreenReader final : public ScreenSource {
    Q_OBJECT

public:
    // Connects to `displayName` (null: $DISPLAY). Check Connected() afterwards.
    explicit XcbScreenReader(const char* displayName, QObject* parent = nullptr);
    ~XcbScreenReader() override;
    XcbScreenReader(const XcbScreenReader&) = delete;
    XcbScreenReader& operator=(const XcbScreenReader&) = delete;

    // Whether the connection is open and the screen's visual can be read as RGB.
    bool Connected() const;

    Updates UpdateMode() const override { return Updates::Polled; }

    // The pointer's hot spot, or nothing when it is on another screen or the server did not answer.
    std::optional<ScreenPoint> PointerPosition() override;

    // The colour of the pixel at `point`, or InvalidColor when it cannot be read (outside the
    // screen, or the server refused).
    TColor ReadPixel(ScreenPoint point) override;

private:
    xcb_connection_t* Connection_ = nullptr;
    std::uint32_t Root_ = 0;
    XcbVisual Visual_;
};

} // namespace prismet
