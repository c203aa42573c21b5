/*
 * Negotiates a PipeWire video stream with hand-built SPA pods and turns its buffers into Frame_
 * and Cursor_. The constructor offers formats and connects; the chosen format reaches
 * AcceptFormat, which answers with the buffers and metadata wanted, and OnProcess then drains the
 * queue, keeps one buffer in Held_ and emits Changed. PictureWait_ drives the retries: the
 * streaming state or a new format starts it, a pause or a usable frame stops it, and its timeout
 * calls Resume. Once State_ is Ended, Resume and Renegotiate return before they touch Stream_,
 * which may be null by then.
 */
#include "PipeWireStream.h"

#include <algorithm>
#include <array>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace prismet {
namespace {

// The 8-bit RGB formats we read, and where their channels are in memory.
struct Format {
    spa_video_format Id;
    // Bytes per pixel, then the byte offsets of red, green and blue. BGRx lies in memory as B, G,
    // R, x, so it is {4, 2, 1, 0}. A format with alpha shares the layout of its x twin, since the
    // fourth byte is not read.
    PixelLayout Layout;
};
// The order counts for the first entry alone: EnumFormat offers it as the preferred format.
constexpr std::array<Format, 10> Formats{{
    {SPA_VIDEO_FORMAT_BGRx, {4, 2, 1, 0}},
    {SPA_VIDEO_FORMAT_BGRA, {4, 2, 1, 0}},
    {SPA_VIDEO_FORMAT_RGBx, {4, 0, 1, 2}},
    {SPA_VIDEO_FORMAT_RGBA, {4, 0, 1, 2}},
    {SPA_VIDEO_FORMAT_xRGB, {4, 1, 2, 3}},
    {SPA_VIDEO_FORMAT_ARGB, {4, 1, 2, 3}},
    {SPA_VIDEO_FORMAT_xBGR, {4, 3, 2, 1}},
    {SPA_VIDEO_FORMAT_ABGR, {4, 3, 2, 1}},
    {SPA_VIDEO_FORMAT_RGB, {3, 0, 1, 2}},
    {SPA_VIDEO_FORMAT_BGR, {3, 2, 1, 0}},
}};

// Bytes for the cursor metadata with a square bitmap of `side` pixels at 4 bytes each, after the
// two structs. A side of 384 needs 589824 bytes of pixels, a side of 1 needs 4.
constexpr int CursorMetaSize(int side) {
    return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

// What we can take: raw video in one of Formats, any size and rate, at most `maxFramesPerSecond`
// frames a second when given. Offering no DMA-BUF modifiers keeps the buffers in shared memory,
// where the CPU reads them directly.
const spa_pod* EnumFormat(spa_pod_builder& builder, std::optional<int> maxFramesPerSecond) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);

    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_frame choice{};
    // An Enum choice reads its first value as the default and the rest as the alternatives. The
    // first format is therefore written twice, once as the default and once by the loop.
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&builder, Formats.front().Id);
    for (const Format& format : Formats)
        spa_pod_builder_id(&builder, format.Id);
    spa_pod_builder_pop(&builder, &choice);

    // A Range choice takes its values in the order default, minimum, maximum; the rates below
    // follow the same order.
    const spa_rectangle sizes[] = {{1280, 720}, {1, 1}, {16384, 16384}};
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    for (const spa_rectangle& size : sizes)
        spa_pod_builder_rectangle(&builder, size.width, size.height);
    spa_pod_builder_pop(&builder, &choice);

    // The minimum of 0/1 lets a compositor with a variable frame rate match, as it states its rate
    // as 0.
    const spa_fraction rates[] = {{30, 1}, {0, 1}, {1000, 1}};
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    for (const spa_fraction& rate : rates)
        spa_pod_builder_fraction(&builder, rate.num, rate.denom);
    spa_pod_builder_pop(&builder, &choice);

    // Without a limit the property is left out altogether, so the offer puts no cap on the rate.
    if (maxFramesPerSecond) {
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_maxFramerate, 0);
        spa_pod_builder_fraction(&builder, static_cast<std::uint32_t>(*maxFramesPerSecond), 1);
    }
    // The pod lies in the memory the caller gave the builder, so that array must outlive each use
    // of the result.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

// Writes one property into the object that is open in `builder`, so it belongs between the push
// and the pop of that object.
const spa_pod* IntRangeProp(spa_pod_builder& builder, std::uint32_t key, int preferred, int min,
                            int max) {
    spa_pod_builder_prop(&builder, key, 0);
    spa_pod_frame choice{};
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&builder, preferred);
    spa_pod_builder_int(&builder, min);
    spa_pod_builder_int(&builder, max);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &choice));
}

// Buffers in shared memory (a memfd, or plain memory), enough of them that the one we hold
// leaves the compositor others to fill.
const spa_pod* BufferParam(spa_pod_builder& builder) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    IntRangeProp(builder, SPA_PARAM_BUFFERS_buffers, 8, 3, 16);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_frame choice{};
    // With a Flags choice the value is a bit mask, one bit for each data type accepted, and not a
    // single type number.
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&builder, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&builder, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

const spa_pod* MetaParam(spa_pod_builder& builder, spa_meta_type type, int size, int min) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&builder, type);
    // Equal sizes ask for exactly that many bytes. Otherwise the wish is also the maximum, and the
    // other side may settle for less, down to `min`. The header metadata goes the first way, the
    // cursor metadata the second.
    if (size == min) {
        spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
        spa_pod_builder_int(&builder, size);
    } else {
        IntRangeProp(builder, SPA_PARAM_META_size, size, min, size);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

} // namespace

// PipeWire calls plain functions with an untyped pointer. That pointer is the `this` given to
// pw_stream_add_listener; being nested, the struct may call the stream's private members.
struct PipeWireStream::Callbacks {
    static void StateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<PipeWireStream*>(data)->OnStateChanged(state);
    }
    static void ParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        // A null param means the format was cleared. It is ignored, so the last layout and size
        // stay until another format is accepted.
        if (id == SPA_PARAM_Format && param != nullptr)
            static_cast<PipeWireStream*>(data)->AcceptFormat(param);
    }
    static void Process(void* data) { static_cast<PipeWireStream*>(data)->OnProcess(); }
    static void RemoveBuffer(void* data, pw_buffer* buffer) {
        static_cast<PipeWireStream*>(data)->OnRemoveBuffer(buffer);
    }
};

PipeWireStream::PipeWireStream(pw_core* core, std::uint32_t nodeId, Pacing pacing, QObject* parent)
    : QObject(parent), NodeId_(nodeId), Listener_(std::make_unique<spa_hook>()), Pacing_(pacing) {
    // The stream takes over the properties, so they are not freed here.
    Stream_ = pw_stream_new(core, "prismet",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (Stream_ == nullptr) {
        State_ = State::Ended;
        return;
    }
    // The listener keeps a pointer to this table and not a copy, so it must outlive the
    // constructor. It holds nothing of a single stream, so all streams share it.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Callbacks::StateChanged;
        e.param_changed = &Callbacks::ParamChanged;
        e.process = &Callbacks::Process;
        e.remove_buffer = &Callbacks::RemoveBuffer;
        return e;
    }();
    // Added before connecting, so that no state change or format is missed.
    pw_stream_add_listener(Stream_, Listener_.get(), &events, this);

    std::array<std::uint8_t, 1024> memory{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, memory.data(), static_cast<std::uint32_t>(memory.size()));
    const spa_pod* params[] = {EnumFormat(
        builder, Pacing_ == Pacing::ByPointer ? Pace_.MaxFramesPerSecond() : std::nullopt)};
    // Mapped by PipeWire, so a frame is readable in place for as long as we hold its buffer.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    // State_ is set directly, without End(): nobody can have connected to Ended() while the
    // constructor runs.
    if (pw_stream_connect(Stream_, PW_DIRECTION_INPUT, nodeId, flags, params, 1) < 0)
        State_ = State::Ended;
    // Queued: the pace changes inside PipeWire's process callback, where the stream's
    // parameters must not change under it.
    if (Pacing_ == Pacing::ByPointer)
        connect(&Pace_, &FramePace::Changed, this, &PipeWireStream::Renegotiate,
                Qt::QueuedConnection);
    // Each timeout resumes once. The next wait starts when that resume brings the streaming state
    // back, so the timer need not repeat.
    PictureWait_.setSingleShot(true);
    PictureWait_.setInterval(PictureWaitMs);
    connect(&PictureWait_, &QTimer::timeout, this, &PipeWireStream::Resume);
}

int PipeWireStream::PictureWaitAfter(int resumes) {
    int wait = PictureWaitMs;
    // Up to 8 resumes leave the wait at 1000 ms; 9 give 2000, 10 give 4000 and 12 give 16000. At
    // 13 it reaches 32000, which the return cuts to 30000. Stopping at the longest wait also keeps
    // the doubling from overflowing, however many resumes there were.
    for (int resume = QuickResumes; resume < resumes && wait < LongestPictureWaitMs; ++resume)
        wait *= 2;
    return std::min(wait, LongestPictureWaitMs);
}

void PipeWireStream::Resume() {
    // End() does not stop PictureWait_, so a timeout may still come after the stream has ended.
    if (State_ == State::Ended)
        return;
    // Counted and applied before the restart, so that the wait started by the next streaming state
    // already has the new length. OnProcess sets both back when a usable frame comes.
    ++Resumes_;
    PictureWait_.setInterval(PictureWaitAfter(Resumes_));
    // The compositor's side pauses and starts streaming again, and records a picture then.
    pw_stream_set_active(Stream_, false);
    pw_stream_set_active(Stream_, true);
}

void PipeWireStream::Renegotiate() {
    // The call was queued, so the stream may have ended since the pace changed.
    if (State_ == State::Ended)
        return;
    std::array<std::uint8_t, 1024> memory{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, memory.data(), static_cast<std::uint32_t>(memory.size()));
    // The pace is read now and not when the signal was sent: after several queued changes, each
    // call offers the latest limit.
    const spa_pod* params[] = {EnumFormat(builder, Pace_.MaxFramesPerSecond())};
    pw_stream_update_params(Stream_, params, 1);
}

PipeWireStream::~PipeWireStream() {
    if (Stream_ == nullptr)
        return;
    // Must come before the destruction, which would otherwise call OnRemoveBuffer and
    // OnStateChanged on an object being torn down.
    spa_hook_remove(Listener_.get());
    // Destroying the stream hands every buffer back, the held one too.
    pw_stream_destroy(Stream_);
}

// Takes an int because the header does not include PipeWire's own headers, where the enum is
// defined.
void PipeWireStream::OnStateChanged(int state) {
    switch (static_cast<pw_stream_state>(state)) {
    case PW_STREAM_STATE_ERROR:
        End();
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        // Only a stream that had been connected can lose its connection.
        if (State_ == State::Running)
            End();
        break;
    // Either this state or streaming shows that the connection was made. No picture is due while
    // paused, so the wait stops.
    case PW_STREAM_STATE_PAUSED:
        if (State_ == State::Connecting)
            State_ = State::Running;
        PictureWait_.stop();
        break;
    case PW_STREAM_STATE_STREAMING:
        if (State_ == State::Connecting)
            State_ = State::Running;
        PictureWait_.start();
        break;
    case PW_STREAM_STATE_CONNECTING:
        break;
    }
}

void PipeWireStream::AcceptFormat(const spa_pod* param) {
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    spa_video_info_raw info{};
    // Anything but raw video that parses leaves the current format as it was.
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0)
        return;
    // An unknown format gives 0 bytes per pixel, and OnProcess then hands its frames back unread.
    // Width_ and Height_ apply to frames held from here on; Frame_ was built with the values of
    // its own time.
    Layout_ = LayoutOf(info.format);
    Width_ = static_cast<int>(info.size.width);
    Height_ = static_cast<int>(info.size.height);
    // A new format may come without the stream leaving the streaming state, and then mutter
    // 43 may send nothing until it is resumed.
    PictureWait_.start();

    std::array<std::uint8_t, 1024> memory{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, memory.data(), static_cast<std::uint32_t>(memory.size()));
    // Buffers are settled after the format, so these go out each time a format is accepted. The
    // cursor may take from a 1×1 bitmap up to the full CursorBitmapSide.
    const spa_pod* params[] = {
        BufferParam(builder),
        MetaParam(builder, SPA_META_Header, sizeof(spa_meta_header), sizeof(spa_meta_header)),
        MetaParam(builder, SPA_META_Cursor, CursorMetaSize(CursorBitmapSide), CursorMetaSize(1)),
    };
    pw_stream_update_params(Stream_, params, 3);
}

PixelLayout PipeWireStream::LayoutOf(std::uint32_t format) {
    for (const Format& known : Formats)
        if (known.Id == format)
            return known.Layout;
    return {};
}

// Empties the queue and keeps the last whole frame. Given frame A, a cursor-only buffer B and
// frame C, B goes back at once, A goes back when C is seen, and C is held. However many buffers
// were waiting, Changed is emitted at most once, after Frame() and Cursor() are up to date.
void PipeWireStream::OnProcess() {
    bool changed = false;
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(Stream_)) {
        // Read from each buffer before its picture is judged, so positions apply in order even
        // when the picture is dropped.
        if (TakeCursor(*buffer->buffer)) {
            changed = true;
            Pace_.PointerMoved();
        }
        // A buffer with no picture only moved the cursor: hand it straight back.
        if (!HasWholeFrame(*buffer->buffer)) {
            pw_stream_queue_buffer(Stream_, buffer);
            continue;
        }
        if (newest != nullptr)
            pw_stream_queue_buffer(Stream_, newest);
        newest = buffer;
    }
    // Only a frame in a known layout counts as a picture; any other leaves the wait and the count
    // of resumes running.
    if (newest != nullptr && Layout_.BytesPerPixel != 0) {
        PictureWait_.stop();
        Resumes_ = 0;
        PictureWait_.setInterval(PictureWaitMs);
        Hold(newest);
        changed = true;
        Pace_.FrameArrived();
    } else if (newest != nullptr) {
        pw_stream_queue_buffer(Stream_, newest);
    }
    if (changed)
        Q_EMIT Changed();
}

bool PipeWireStream::TakeCursor(const spa_buffer& buffer) {
    const auto* cursor = static_cast<const spa_meta_cursor*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // No metadata says nothing about the pointer, so the last position stands.
    if (cursor == nullptr)
        return false;
    // Cursor id 0: the pointer is not on this monitor.
    const std::optional<QPoint> now =
        cursor->id == 0 ? std::nullopt
                        : std::optional<QPoint>(QPoint(cursor->position.x, cursor->position.y));
    // Two empty values are equal too, so a pointer that stays away from the monitor reports no
    // change.
    if (now == Cursor_)
        return false;
    Cursor_ = now;
    return true;
}

bool PipeWireStream::HasWholeFrame(const spa_buffer& buffer) {
    // Only the first plane is checked, as the formats offered are packed into one.
    if (buffer.n_datas < 1 || buffer.datas[0].data == nullptr || buffer.datas[0].chunk == nullptr)
        return false;
    const spa_chunk& chunk = *buffer.datas[0].chunk;
    // A chunk of size 0 is how a cursor-only update shows itself.
    if (chunk.size == 0 ||
        (static_cast<std::uint32_t>(chunk.flags) & SPA_CHUNK_FLAG_CORRUPTED) != 0)
        return false;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // The header is optional: without one, the chunk's own flags decide.
    return header == nullptr || (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) == 0;
}

// Expects a buffer that passed HasWholeFrame and a known Layout_.
void PipeWireStream::Hold(pw_buffer* buffer) {
    // The frame in use changes here and nowhere else, on the thread that reads it: a read can
    // never meet a buffer that has gone back to the compositor.
    if (Held_ != nullptr)
        pw_stream_queue_buffer(Stream_, Held_);
    Held_ = buffer;
    const spa_data& plane = buffer->buffer->datas[0];
    // Both values come from the other side, so they are cut to the mapped size. Limiting the
    // offset first keeps the unsigned subtraction from wrapping: with maxsize 1000 and offset
    // 1200, the offset becomes 1000 and the size 0.
    const std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
    const std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
    // Without a positive stride the rows are taken as tightly packed: 1920 pixels of 4 bytes make
    // 7680.
    const int stride =
        plane.chunk->stride > 0 ? plane.chunk->stride : Width_ * Layout_.BytesPerPixel;
    Frame_ = FramePixels(static_cast<const std::uint8_t*>(plane.data) + offset, size, Width_,
                         Height_, stride, Layout_);
    // Comes after Frame_ is replaced, since the old one may have pointed into Kept_. The swap
    // frees the memory, where clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(Kept_);
}

void PipeWireStream::OnRemoveBuffer(pw_buffer* buffer) {
    if (buffer != Held_)
        return;
    // Cleared so that the next Hold does not queue a buffer that no longer exists. The copy below
    // has to be made within this callback, while the buffer's memory is still mapped.
    Held_ = nullptr;
    // The newest frame stays readable until another comes: a renegotiation of the frame rate
    // takes every buffer back some time before the next frame.
    Frame_ = Frame_.CopiedTo(Kept_);
}

void PipeWireStream::End() {
    if (State_ == State::Ended)
        return;
    // Set before the signal, so that a slot already finds HasEnded() true and a second error or
    // disconnect emits nothing.
    State_ = State::Ended;
    Q_EMIT Ended();
}

} // namespace prismet
