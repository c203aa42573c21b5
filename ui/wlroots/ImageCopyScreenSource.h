#pragma once

#include "CaptureOutput.h"
#include "ScreenSource.h"
#include "WaylandDisplay.h"

#include <memory>
#include <vector>

struct wl_pointer;
struct wl_seat;

namespace prismet {

// The screen of a Wayland compositor with ext-image-copy-capture (sway 1.11 and later, labwc
// and other wlroots desktops), read over a connection of Prismet's own with no portal and no
// question: each output's newest frame and where the pointer's hot spot is on it. A pixel is a
// look-up in that frame.
//
// Its screen points are device pixels: each output's top-left corner is its logical position
// times its scale.
class ImageCopyScreenSource final : public ScreenSource {
    Q_OBJECT

public:
    // Whether `display` offers what this source needs.
    static bool CanCapture(const WaylandDisplay& display);
    // Whether `display` is a wlroots compositor that lacks it (one that offers only the older
    // wlr-screencopy, which cannot follow the pointer).
    static bool IsOlderWlroots(const WaylandDisplay& display);
    // The sentence that tells the user a compositor lacks it.
    static QString MissingMessage();

    // Starts capturing every output of `display`, on which CanCapture() holds.
    explicit ImageCopyScreenSource(std::unique_ptr<WaylandDisplay> display,
                                   QObject* parent = nullptr);
    ~ImageCopyScreenSource() override;

    Updates UpdateMode() const override { return Updates::Signalled; }
    Readings ReadingAvailability() const override { return Readings::Intermittent; }

    // Where the pointer's hot spot is, while it is on an output whose frame has come.
    std::optional<ScreenPoint> PointerPosition() override;
    // The pixel at `point` in the newest frame, InvalidColor where no frame covers it.
    TColor ReadPixel(ScreenPoint point) override;

private:
    void OnGlobal(const WaylandDisplay::Global& global);
    void OnGlobalRemoved(std::uint32_t name);
    void OnSeatCapabilities(std::uint32_t capabilities);
    void OnBroken();
    // Says once, for as long as it holds, that no output can be captured.
    void CheckOutputs();
    void DestroyAll();

    std::unique_ptr<WaylandDisplay> Display_;
    CaptureOutput::Managers Managers_;
    wl_seat* Seat_ = nullptr;
    std::uint32_t SeatName_ = 0;
    // The seat's pointer; none until the seat has one.
    wl_pointer* Pointer_ = nullptr;
    std::vector<std::unique_ptr<CaptureOutput>> Outputs_;
    enum class Told { Nothing, Unreadable };
    Told Told_ = Told::Nothing;
};

} // namespace prismet
