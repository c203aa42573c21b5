#include "CaptureOutput.h"

#include "ShmBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ext-image-capture-source-v1-client-protocol.h>
#include <ext-image-copy-capture-v1-client-protocol.h>
#include <numeric>
#include <wayland-client.h>
#include <xdg-output-unstable-v1-client-protocol.h>

namespace prismet {
namespace {

// A capture the compositor failed without saying why is tried again after this long.
constexpr int RetryMs = 100;
// Past this many damaged rectangles a frame's damage is passed on as the box around them all.
constexpr std::size_t MostDamageRects = 16;
// Once the pointer has rested this long, frames are asked for at most every RestingFrameMs: a
// frame costs the compositor a copy of what changed, however far from the pointer, and a change
// under a still pointer still reaches the swatch within about a tenth of a second.
constexpr auto RestAfter = std::chrono::milliseconds(250);
constexpr int RestingFrameMs = 100;

struct Format {
    std::uint32_t Shm;
    PixelLayout Layout;
};
// The 8-bit RGB formats, in the order Prismet prefers them; wl_shm formats are little-endian,
// so ARGB8888 lies in memory as B, G, R, A.
constexpr Format Formats[] = {
    {WL_SHM_FORMAT_XRGB8888, {4, 2, 1, 0}}, {WL_SHM_FORMAT_ARGB8888, {4, 2, 1, 0}},
    {WL_SHM_FORMAT_XBGR8888, {4, 0, 1, 2}}, {WL_SHM_FORMAT_ABGR8888, {4, 0, 1, 2}},
    {WL_SHM_FORMAT_RGBX8888, {4, 3, 2, 1}}, {WL_SHM_FORMAT_RGBA8888, {4, 3, 2, 1}},
    {WL_SHM_FORMAT_BGRX8888, {4, 1, 2, 3}}, {WL_SHM_FORMAT_BGRA8888, {4, 1, 2, 3}},
    {WL_SHM_FORMAT_RGB888, {3, 2, 1, 0}},   {WL_SHM_FORMAT_BGR888, {3, 0, 1, 2}},
};

CaptureOutput* Self(void* data) {
    return static_cast<CaptureOutput*>(data);
}

} // namespace

std::optional<PixelLayout> CaptureOutput::LayoutOf(std::uint32_t format) {
    for (const Format& known : Formats)
        if (known.Shm == format)
            return known.Layout;
    return std::nullopt;
}

CaptureOutput::CaptureOutput(wl_output* output, std::uint32_t globalName, const Managers& managers)
    : GlobalName_(globalName), Managers_(managers), Output_(output) {
    Retry_.setSingleShot(true);
    Retry_.setInterval(RetryMs);
    connect(&Retry_, &QTimer::timeout, this, &CaptureOutput::StartFrame);
    Pace_.setSingleShot(true);
    Pace_.setInterval(RestingFrameMs);
    connect(&Pace_, &QTimer::timeout, this, &CaptureOutput::StartFrame);

    XdgOutput_ = zxdg_output_manager_v1_get_xdg_output(Managers_.XdgOutputs, Output_);
    static const zxdg_output_v1_listener xdgListener{
        .logical_position = [](void* data, zxdg_output_v1*, std::int32_t x,
                               std::int32_t y) { Self(data)->PendingLogical_.moveTo(x, y); },
        .logical_size =
            [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
                Self(data)->PendingLogical_.setSize({width, height});
            },
        .done =
            [](void* data, zxdg_output_v1*) {
                CaptureOutput* self = Self(data);
                self->Logical_ = self->PendingLogical_;
                Q_EMIT self->Changed();
            },
        .name = [](void*, zxdg_output_v1*, const char*) {},
        .description = [](void*, zxdg_output_v1*, const char*) {},
    };
    zxdg_output_v1_add_listener(XdgOutput_, &xdgListener, this);

    Source_ = ext_output_image_capture_source_manager_v1_create_source(Managers_.Sources, Output_);
    // The cursor is not painted into the frames: Prismet reads what lies under it.
    Session_ = ext_image_copy_capture_manager_v1_create_session(Managers_.Capture, Source_, 0);
    static const ext_image_copy_capture_session_v1_listener sessionListener{
        .buffer_size =
            [](void* data, ext_image_copy_capture_session_v1*, std::uint32_t width,
               std::uint32_t height) {
                Self(data)->PendingBufferSize_ =
                    QSize(static_cast<int>(width), static_cast<int>(height));
            },
        .shm_format = [](void* data, ext_image_copy_capture_session_v1*,
                         std::uint32_t format) { Self(data)->PendingFormats_.push_back(format); },
        .dmabuf_device = [](void*, ext_image_copy_capture_session_v1*, wl_array*) {},
        .dmabuf_format = [](void*, ext_image_copy_capture_session_v1*, std::uint32_t, wl_array*) {},
        .done = [](void* data,
                   ext_image_copy_capture_session_v1*) { Self(data)->OnConstraintsDone(); },
        .stopped = [](void* data, ext_image_copy_capture_session_v1*) { Self(data)->Stop(); },
    };
    ext_image_copy_capture_session_v1_add_listener(Session_, &sessionListener, this);
}

CaptureOutput::~CaptureOutput() {
    FollowPointer(nullptr);
    EndFrame();
    if (Session_ != nullptr)
        ext_image_copy_capture_session_v1_destroy(Session_);
    ext_image_capture_source_v1_destroy(Source_);
    zxdg_output_v1_destroy(XdgOutput_);
    // Released where the compositor knows the request, else only forgotten.
    if (wl_output_get_version(Output_) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(Output_);
    else
        wl_output_destroy(Output_);
}

void CaptureOutput::FollowPointer(wl_pointer* pointer) {
    if (Cursor_ != nullptr) {
        ext_image_copy_capture_cursor_session_v1_destroy(Cursor_);
        Cursor_ = nullptr;
        Hotspot_ = Hotspot::Away;
    }
    if (pointer == nullptr)
        return;
    Cursor_ = ext_image_copy_capture_manager_v1_create_pointer_cursor_session(Managers_.Capture,
                                                                              Source_, pointer);
    static const ext_image_copy_capture_cursor_session_v1_listener cursorListener{
        .enter = [](void*, ext_image_copy_capture_cursor_session_v1*) {},
        .leave =
            [](void* data, ext_image_copy_capture_cursor_session_v1*) {
                Self(data)->Hotspot_ = Hotspot::Away;
                Q_EMIT Self(data)->Changed();
            },
        // The hot spot's own place in the output's buffer: all Prismet needs of the cursor.
        .position = [](void* data, ext_image_copy_capture_cursor_session_v1*, std::int32_t x,
                       std::int32_t y) { Self(data)->OnPosition(QPoint(x, y)); },
        .hotspot = [](void*, ext_image_copy_capture_cursor_session_v1*, std::int32_t,
                      std::int32_t) {},
    };
    ext_image_copy_capture_cursor_session_v1_add_listener(Cursor_, &cursorListener, this);
}

void CaptureOutput::OnPosition(QPoint at) {
    // The compositor may say the same place again as the screen changes under a still pointer.
    if (Hotspot_ == Hotspot::Here && HotspotAt_ == at)
        return;
    Hotspot_ = Hotspot::Here;
    HotspotAt_ = at;
    LastMove_ = std::chrono::steady_clock::now();
    // A moving pointer takes every frame again, from now on.
    if (Pace_.isActive()) {
        Pace_.stop();
        StartFrame();
    }
    Q_EMIT Changed();
}

void CaptureOutput::OnConstraintsDone() {
    BufferSize_ = PendingBufferSize_;
    Formats_ = std::move(PendingFormats_);
    PendingFormats_.clear();
    const bool readable = std::any_of(Formats_.begin(), Formats_.end(),
                                      [](std::uint32_t f) { return LayoutOf(f).has_value(); });
    if (!readable || BufferSize_.isEmpty()) {
        Stop();
        return;
    }
    if (Frame_ == nullptr)
        StartFrame();
}

void CaptureOutput::StartFrame() {
    if (State_ == State::Stopped || Frame_ != nullptr)
        return;
    const auto format = std::find_if(std::begin(Formats), std::end(Formats), [&](const Format& f) {
        return std::find(Formats_.begin(), Formats_.end(), f.Shm) != Formats_.end();
    });
    if (format == std::end(Formats))
        return;
    Filling_ = Newest_ ? 1 - *Newest_ : 0;
    Slot& slot = Slots_[Filling_];
    if (!slot.Buffer || slot.Buffer->Format() != format->Shm ||
        QSize(slot.Buffer->Width(), slot.Buffer->Height()) != BufferSize_) {
        slot.Buffer = ShmBuffer::Create(Managers_.Shm, BufferSize_.width(), BufferSize_.height(),
                                        format->Shm, format->Layout);
        slot.Contents = Slot::Contents::Nothing;
        if (!slot.Buffer) {
            Stop();
            return;
        }
    }

    Frame_ = ext_image_copy_capture_session_v1_create_frame(Session_);
    static const ext_image_copy_capture_frame_v1_listener frameListener{
        .transform = [](void*, ext_image_copy_capture_frame_v1*, std::uint32_t) {},
        .damage =
            [](void* data, ext_image_copy_capture_frame_v1*, std::int32_t x, std::int32_t y,
               std::int32_t width, std::int32_t height) {
                Self(data)->FillingDamage_.emplace_back(x, y, width, height);
            },
        .presentation_time = [](void*, ext_image_copy_capture_frame_v1*, std::uint32_t,
                                std::uint32_t, std::uint32_t) {},
        .ready = [](void* data, ext_image_copy_capture_frame_v1*) { Self(data)->OnFrameReady(); },
        .failed = [](void* data, ext_image_copy_capture_frame_v1*,
                     std::uint32_t reason) { Self(data)->OnFrameFailed(reason); },
    };
    ext_image_copy_capture_frame_v1_add_listener(Frame_, &frameListener, this);
    ext_image_copy_capture_frame_v1_attach_buffer(Frame_, slot.Buffer->Buffer());
    // The buffer holds the frame before the newest: what changed in the newest one is what it
    // lacks, and the compositor adds what changed since.
    std::vector<QRect> damage;
    if (slot.Contents == Slot::Contents::Nothing || NewestDamage_.size() > MostDamageRects) {
        const QRect whole(QPoint(0, 0), BufferSize_);
        damage.push_back(slot.Contents == Slot::Contents::Nothing
                             ? whole
                             : std::accumulate(NewestDamage_.begin(), NewestDamage_.end(), QRect(),
                                               [](QRect a, QRect b) { return a | b; }) &
                                   whole);
    } else {
        damage = NewestDamage_;
    }
    for (const QRect& rect : damage)
        if (!rect.isEmpty())
            ext_image_copy_capture_frame_v1_damage_buffer(Frame_, rect.x(), rect.y(), rect.width(),
                                                          rect.height());
    FillingDamage_.clear();
    ext_image_copy_capture_frame_v1_capture(Frame_);
}

void CaptureOutput::OnFrameReady() {
    EndFrame();
    Slots_[Filling_].Contents = Slot::Contents::Frame;
    Newest_ = Filling_;
    NewestDamage_ = std::move(FillingDamage_);
    FillingDamage_.clear();
    Q_EMIT Changed();
    // The next frame is asked for at once while the pointer moves, and the compositor sends it
    // once something changes; while it rests, only a while later.
    if (std::chrono::steady_clock::now() - LastMove_ < RestAfter)
        StartFrame();
    else
        Pace_.start();
}

void CaptureOutput::OnFrameFailed(std::uint32_t reason) {
    EndFrame();
    // What the compositor wrote into the buffer, if anything, is unknown now.
    Slots_[Filling_].Contents = Slot::Contents::Nothing;
    switch (reason) {
    case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED:
        Stop();
        return;
    case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS:
        // New constraints are on their way, with a done event that starts the next frame; if
        // they came already, the buffers no longer fit them and StartFrame makes new ones.
        StartFrame();
        return;
    default:
        Retry_.start();
        return;
    }
}

void CaptureOutput::EndFrame() {
    if (Frame_ != nullptr) {
        ext_image_copy_capture_frame_v1_destroy(Frame_);
        Frame_ = nullptr;
    }
}

void CaptureOutput::Stop() {
    if (State_ == State::Stopped)
        return;
    State_ = State::Stopped;
    Retry_.stop();
    Pace_.stop();
    EndFrame();
    Newest_.reset();
    Q_EMIT Stopped();
}

const CaptureOutput::Slot* CaptureOutput::Newest() const {
    return Newest_ ? &Slots_[*Newest_] : nullptr;
}

QPoint CaptureOutput::Origin() const {
    const Slot* newest = Newest();
    if (newest == nullptr || Logical_.width() <= 0)
        return Logical_.topLeft();
    // Buffer pixels per logical pixel: the output's scale, fractional ones included.
    const double scale = double(newest->Buffer->Width()) / Logical_.width();
    return {static_cast<int>(std::lround(Logical_.x() * scale)),
            static_cast<int>(std::lround(Logical_.y() * scale))};
}

std::optional<ScreenPoint> CaptureOutput::Pointer() const {
    const Slot* newest = Newest();
    if (newest == nullptr || Hotspot_ == Hotspot::Away || Logical_.isEmpty())
        return std::nullopt;
    // The cursor's image may reach into an output whose edge its hot spot has not crossed.
    if (!QRect(0, 0, newest->Buffer->Width(), newest->Buffer->Height()).contains(HotspotAt_))
        return std::nullopt;
    const QPoint point = Origin() + HotspotAt_;
    return ScreenPoint{point.x(), point.y()};
}

TColor CaptureOutput::ReadPixel(ScreenPoint point) const {
    const Slot* newest = Newest();
    if (newest == nullptr || Logical_.isEmpty())
        return InvalidColor;
    const QPoint origin = Origin();
    return newest->Buffer->Pixels().At(point.X - origin.x(), point.Y - origin.y());
}

} // namespace prismet
