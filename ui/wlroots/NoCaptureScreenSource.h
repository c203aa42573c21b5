#pragma once

#include "ScreenSource.h"

namespace prismet {

// The screen of a wlroots compositor without ext-image-copy-capture (sway before 1.11 and the
// like): neither it nor its portal can tell where the pointer is, so nothing is read, and the
// user is told once what is needed.
class NoCaptureScreenSource final : public ScreenSource {
    Q_OBJECT

public:
    // Says why as soon as the event loop runs, once the window listens.
    explicit NoCaptureScreenSource(QObject* parent = nullptr);

    Updates UpdateMode() const override { return Updates::Signalled; }
    Readings ReadingAvailability() const override { return Readings::Intermittent; }
    std::optional<ScreenPoint> PointerPosition() override { return std::nullopt; }
    TColor ReadPixel(ScreenPoint /*point*/) override { return InvalidColor; }
};

} // namespace prismet
