#pragma once

#include "FramePixels.h"
#include "ScreenSource.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct ext_image_capture_source_v1;
struct ext_image_copy_capture_cursor_session_v1;
struct ext_image_copy_capture_frame_v1;
struct ext_image_copy_capture_manager_v1;
struct ext_image_copy_capture_session_v1;
struct ext_output_image_capture_source_manager_v1;
struct wl_output;
struct wl_pointer;
struct wl_shm;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace prismet {

class ShmBuffer;

// One output of the compositor, captured over ext-image-copy-capture: a capture session that
// keeps the newest frame in one of two shm buffers while the compositor fills the other, and a
// cursor session that tells where the pointer's hot spot is on it. Its place on the desktop
// comes from xdg-output. It takes every frame while the pointer moves on it, and about ten a
// second while the pointer rests or is elsewhere.
class CaptureOutput final : public QObject {
    Q_OBJECT

public:
    // The compositor's globals an output is captured with, bound once for all outputs.
    struct Managers {
        wl_shm* Shm = nullptr;
        zxdg_output_manager_v1* XdgOutputs = nullptr;
        ext_output_image_capture_source_manager_v1* Sources = nullptr;
        ext_image_copy_capture_manager_v1* Capture = nullptr;
    };

    // Captures `output` (whose global is `globalName`), which it takes over.
    CaptureOutput(wl_output* output, std::uint32_t globalName, const Managers& managers);
    ~CaptureOutput() override;
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    std::uint32_t GlobalName() const { return GlobalName_; }

    // Follows `pointer` (a seat's) with a cursor session; null ends it.
    void FollowPointer(wl_pointer* pointer);

    // The pointer's hot spot in desktop device pixels, while it is on this output and a frame
    // of it has come.
    std::optional<ScreenPoint> Pointer() const;
    // The pixel at `point` (desktop device pixels) in the newest frame, InvalidColor where that
    // frame does not cover it or none has come.
    TColor ReadPixel(ScreenPoint point) const;

    // The wl_shm format's layout in memory, or none for a format Prismet cannot read.
    static std::optional<PixelLayout> LayoutOf(std::uint32_t format);

Q_SIGNALS:
    // A new frame came, or the pointer moved on, onto or off this output.
    void Changed();
    // The compositor stopped capturing this output, or offers no buffer Prismet can read.
    void Stopped();

private:
    struct Slot {
        std::unique_ptr<ShmBuffer> Buffer;
        enum class Contents { Nothing, Frame };
        Contents Contents = Contents::Nothing;
    };

    void OnPosition(QPoint at);
    void OnConstraintsDone();
    void StartFrame();
    void OnFrameReady();
    void OnFrameFailed(std::uint32_t reason);
    void EndFrame();
    void Stop();
    // The newest frame's top-left corner on the desktop, in device pixels.
    QPoint Origin() const;
    const Slot* Newest() const;

    std::uint32_t GlobalName_;
    Managers Managers_;
    wl_output* Output_;
    zxdg_output_v1* XdgOutput_ = nullptr;
    ext_image_capture_source_v1* Source_ = nullptr;
    ext_image_copy_capture_session_v1* Session_ = nullptr;
    ext_image_copy_capture_cursor_session_v1* Cursor_ = nullptr;
    ext_image_copy_capture_frame_v1* Frame_ = nullptr;

    // xdg-output's logical place, as of its last done event and as it comes in.
    QRect Logical_;
    QRect PendingLogical_;
    // The buffer constraints, as of the last done event and as they come in.
    QSize BufferSize_;
    std::vector<std::uint32_t> Formats_;
    QSize PendingBufferSize_;
    std::vector<std::uint32_t> PendingFormats_;

    std::array<Slot, 2> Slots_;
    // The slot with the newest frame, and the one the compositor fills now.
    std::optional<std::size_t> Newest_;
    std::size_t Filling_ = 0;
    // What changed in the newest frame, and what the frame being filled reports so far.
    std::vector<QRect> NewestDamage_;
    std::vector<QRect> FillingDamage_;
    // A capture that failed for no stated reason is tried again a little later.
    QTimer Retry_;
    // While the pointer rests, the next frame is asked for when this runs out.
    QTimer Pace_;
    std::chrono::steady_clock::time_point LastMove_;

    enum class Hotspot { Away, Here };
    Hotspot Hotspot_ = Hotspot::Away;
    QPoint HotspotAt_;
    enum class State { Capturing, Stopped };
    State State_ = State::Capturing;
};

} // namespace prismet
