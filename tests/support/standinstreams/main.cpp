// prismet_standin_streams: screen cast streams as a compositor publishes them, one per monitor,
// with the pointer in cursor metadata, for what no compositor on a test machine can show.
//   prismet_standin_streams --way mutter|kwin5|kwin6
//                           [--buffers picture|lost:N|cursor-only|empty]
//                           [--color RRGGBB] --monitor WxH+X+Y@S...
// Each --monitor is one monitor's logical geometry and scale; its frames are WxH times S device
// pixels of StandInColor(), or all of the --color given. The ways differ in what the portal
// reports for a stream and in the cursor metadata:
//   mutter  position and size, both logical; the cursor only on the monitor it is on.
//   kwin5   no position, size in device pixels; the cursor on every stream, relative to each
//           monitor, so off its own monitor it lies outside the frame.
//   kwin6   no position, size in logical pixels; the cursor as kwin5 does.
// Cursor positions are in device pixels of the stream's frame, as all of them send it.
// --buffers: what a buffer carries. picture (the default): the frame and the cursor;
// lost:N: as picture, but the frame due each of the first N times a stream starts streaming is
// lost, as mutter 43 can lose it, and comes only once the stream starts streaming anew;
// cursor-only: the cursor and no picture, as KWin 5.27's virtual back end sends; empty: nothing at
// all, not even the cursor.
//
// It prints "ready" and the stand-in portal's stream arguments on one line
// ("ready --stream NODE:X,Y:WxH ...", X,Y "-" when there is no position). Commands on stdin, each
// answered "ok" at once, its buffers going out in the graph's next cycle:
//   pointer M X Y   the pointer on monitor M at device pixel (X, Y) of its frame
//   hide            the pointer on no monitor
//   vanish M X Y    the pointer to monitor M at (X, Y), but reported on no monitor, as mutter
//                   43 can report it while its cursor changes; its place is reported again
//                   once a stream starts streaming anew

#include "StandInPattern.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <string>
#include <unistd.h>
#include <vector>

// PipeWire's pod builders and interface calls are macros made of compound literals and, for
// clang's part, GNU statement expressions; this helper is all such calls.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

namespace {

enum class Way { Mutter, Kwin5, Kwin6 };
enum class Buffers { Picture, Lost, CursorOnly, Empty };

struct Monitor {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
    double Scale = 1.0;
    int DeviceWidth() const { return static_cast<int>(std::lround(Width * Scale)); }
    int DeviceHeight() const { return static_cast<int>(std::lround(Height * Scale)); }
};

struct Pointer {
    int Monitor = 0;
    int X = 0;
    int Y = 0;
};

constexpr int BytesPerPixel = 4;
constexpr int CursorMetaSize =
    static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 64 * 64 * 4;

class StandIn;

struct Stream {
    StandIn* Owner = nullptr;
    int Index = 0;
    pw_stream* Handle = nullptr;
    spa_hook Listener{};
    bool Streaming = false;
    // How many times the stream has started streaming.
    int Starts = 0;
    // What the next cycle of the graph sends.
    enum class Due { Nothing, Cursor, Frame };
    Due Next = Due::Nothing;
};

class StandIn {
public:
    StandIn(Way way, Buffers buffers, int lostStarts, std::optional<std::uint32_t> color,
            std::vector<Monitor> monitors)
        : Way_(way), Buffers_(buffers), LostStarts_(lostStarts), Color_(color),
          Monitors_(std::move(monitors)) {}

    int Run();
    void OnState(Stream& stream, pw_stream_state state);
    void OnParam(Stream& stream, std::uint32_t id, const spa_pod* param);
    void OnInput();
    void OnProcess(Stream& stream);

private:
    bool Connect(Stream& stream);
    // Queues one buffer on `stream`: the whole frame when `frame`, else only the cursor. False
    // when no buffer is free.
    bool Send(Stream& stream, bool frame);
    void Fill(const Stream& stream, std::uint8_t* data) const;
    // The pointer's place in `index`'s frame as this way reports it; none: cursor id 0.
    std::optional<std::pair<int, int>> CursorOn(int index) const;
    std::string PortalArgs() const;

    Way Way_;
    Buffers Buffers_;
    // With Buffers::Lost, how many starts lose their picture.
    int LostStarts_;
    // One colour for every pixel; none: StandInColor().
    std::optional<std::uint32_t> Color_;
    std::vector<Monitor> Monitors_;
    std::optional<Pointer> Pointer_;
    // The pointer is reported on no monitor, wherever it is.
    bool Vanished_ = false;
    pw_main_loop* Loop_ = nullptr;
    pw_context* Context_ = nullptr;
    pw_core* Core_ = nullptr;
    std::vector<std::unique_ptr<Stream>> Streams_;
    std::string Input_;
    bool Announced_ = false;
};

const pw_stream_events StreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* stream = static_cast<Stream*>(data);
        stream->Owner->OnState(*stream, state);
    };
    events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        auto* stream = static_cast<Stream*>(data);
        stream->Owner->OnParam(*stream, id, param);
    };
    events.process = [](void* data) {
        auto* stream = static_cast<Stream*>(data);
        stream->Owner->OnProcess(*stream);
    };
    return events;
}();

bool StandIn::Connect(Stream& stream) {
    const Monitor& monitor = Monitors_[static_cast<std::size_t>(stream.Index)];
    stream.Handle = pw_stream_new(Core_, "prismet-standin-monitor",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream.Handle == nullptr)
        return false;
    pw_stream_add_listener(stream.Handle, &stream.Listener, &StreamEvents, &stream);
    std::uint8_t memory[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(memory, sizeof memory);
    const spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(monitor.DeviceWidth()),
                                             static_cast<std::uint32_t>(monitor.DeviceHeight()));
    const spa_fraction rate = SPA_FRACTION(30, 1);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    // Driven by the graph's own clock, not by the stand-in: a buffer queued while the consumer
    // has not taken the last one then still goes out in a later cycle, where a driver queueing
    // only on changes would leave it waiting until the next change.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS);
    return pw_stream_connect(stream.Handle, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
}

void StandIn::OnParam(Stream& stream, std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr)
        return;
    const Monitor& monitor = Monitors_[static_cast<std::size_t>(stream.Index)];
    const int stride = monitor.DeviceWidth() * BytesPerPixel;
    std::uint8_t memory[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(memory, sizeof memory);
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * monitor.DeviceHeight()),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(CursorMetaSize, static_cast<int>(sizeof(spa_meta_cursor)),
                                     CursorMetaSize))),
    };
    pw_stream_update_params(stream.Handle, params, 3);
}

void StandIn::OnState(Stream& stream, pw_stream_state state) {
    // For the test's log, when Prismet does not get what it should.
    std::fprintf(stderr, "stream %d: %s\n", stream.Index, pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "stream %d failed\n", stream.Index);
        pw_main_loop_quit(Loop_);
        return;
    }
    if (state == PW_STREAM_STATE_STREAMING && !stream.Streaming) {
        stream.Streaming = true;
        ++stream.Starts;
        Vanished_ = false;
        const bool picture = Buffers_ == Buffers::Picture ||
                             (Buffers_ == Buffers::Lost && stream.Starts > LostStarts_);
        stream.Next = picture ? Stream::Due::Frame : Stream::Due::Cursor;
    } else if (state != PW_STREAM_STATE_STREAMING) {
        stream.Streaming = false;
    }
    // Said once every stream has its node, which comes only after the last is connected.
    if (Announced_ || Streams_.size() < Monitors_.size())
        return;
    for (const auto& each : Streams_)
        if (pw_stream_get_node_id(each->Handle) == PW_ID_ANY)
            return;
    Announced_ = true;
    std::printf("ready %s\n", PortalArgs().c_str());
    std::fflush(stdout);
}

std::string StandIn::PortalArgs() const {
    std::string args;
    for (const auto& stream : Streams_) {
        const Monitor& monitor = Monitors_[static_cast<std::size_t>(stream->Index)];
        const bool device = Way_ == Way::Kwin5;
        const std::string position =
            Way_ == Way::Mutter ? std::to_string(monitor.X) + "," + std::to_string(monitor.Y) : "-";
        const int width = device ? monitor.DeviceWidth() : monitor.Width;
        const int height = device ? monitor.DeviceHeight() : monitor.Height;
        args += (args.empty() ? "" : " ") + std::string("--stream ") +
                std::to_string(pw_stream_get_node_id(stream->Handle)) + ":" + position + ":" +
                std::to_string(width) + "x" + std::to_string(height);
    }
    return args;
}

std::optional<std::pair<int, int>> StandIn::CursorOn(int index) const {
    if (!Pointer_ || Vanished_)
        return std::nullopt;
    if (Pointer_->Monitor == index)
        return std::pair{Pointer_->X, Pointer_->Y};
    if (Way_ == Way::Mutter)
        return std::nullopt;
    // Through the desktop's logical coordinates into this monitor's device pixels.
    const Monitor& from = Monitors_[static_cast<std::size_t>(Pointer_->Monitor)];
    const Monitor& to = Monitors_[static_cast<std::size_t>(index)];
    const double x = from.X + Pointer_->X / from.Scale - to.X;
    const double y = from.Y + Pointer_->Y / from.Scale - to.Y;
    return std::pair{static_cast<int>(std::floor(x * to.Scale)),
                     static_cast<int>(std::floor(y * to.Scale))};
}

void StandIn::Fill(const Stream& stream, std::uint8_t* data) const {
    const Monitor& monitor = Monitors_[static_cast<std::size_t>(stream.Index)];
    for (int y = 0; y < monitor.DeviceHeight(); ++y)
        for (int x = 0; x < monitor.DeviceWidth(); ++x) {
            const std::uint32_t rgb =
                Color_.value_or(prismet::xtest::StandInColor(stream.Index, x, y));
            std::uint8_t* pixel = data + (static_cast<std::size_t>(y) *
                                              static_cast<std::size_t>(monitor.DeviceWidth()) +
                                          static_cast<std::size_t>(x)) *
                                             BytesPerPixel;
            pixel[0] = static_cast<std::uint8_t>(rgb);
            pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
            pixel[2] = static_cast<std::uint8_t>(rgb >> 16);
            pixel[3] = 0xFF;
        }
}

void StandIn::OnProcess(Stream& stream) {
    if (stream.Next != Stream::Due::Nothing && Send(stream, stream.Next == Stream::Due::Frame))
        stream.Next = Stream::Due::Nothing;
}

bool StandIn::Send(Stream& stream, bool frame) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream.Handle);
    if (buffer == nullptr)
        return false;
    spa_buffer& spa = *buffer->buffer;
    spa_data& plane = spa.datas[0];
    const Monitor& monitor = Monitors_[static_cast<std::size_t>(stream.Index)];
    const auto size =
        static_cast<std::uint32_t>(monitor.DeviceWidth() * monitor.DeviceHeight() * BytesPerPixel);
    if (frame && plane.data != nullptr && plane.maxsize >= size) {
        Fill(stream, static_cast<std::uint8_t*>(plane.data));
        plane.chunk->size = size;
    } else {
        plane.chunk->size = 0;
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = monitor.DeviceWidth() * BytesPerPixel;
    plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(&spa, SPA_META_Header, sizeof(spa_meta_header))))
        *header = spa_meta_header{};
    if (auto* cursor = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(&spa, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
        const auto at = CursorOn(stream.Index);
        *cursor = spa_meta_cursor{};
        if (at && Buffers_ != Buffers::Empty) {
            cursor->id = 1;
            cursor->position = {at->first, at->second};
        }
    }
    pw_stream_queue_buffer(stream.Handle, buffer);
    return true;
}

void StandIn::OnInput() {
    char chunk[256];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
        pw_main_loop_quit(Loop_);
        return;
    }
    Input_.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = Input_.find('\n')) != std::string::npos;) {
        const std::string line = Input_.substr(0, end);
        Input_.erase(0, end + 1);
        Pointer pointer;
        char verb[8] = {};
        if (line == "hide") {
            Pointer_.reset();
        } else if (std::sscanf(line.c_str(), "%7s %d %d %d", verb, &pointer.Monitor, &pointer.X,
                               &pointer.Y) == 4 &&
                   (std::strcmp(verb, "pointer") == 0 || std::strcmp(verb, "vanish") == 0) &&
                   pointer.Monitor >= 0 &&
                   static_cast<std::size_t>(pointer.Monitor) < Monitors_.size()) {
            Pointer_ = pointer;
            Vanished_ = std::strcmp(verb, "vanish") == 0;
        } else {
            std::printf("bad command\n");
            std::fflush(stdout);
            continue;
        }
        for (const auto& stream : Streams_)
            if (stream->Streaming && stream->Next == Stream::Due::Nothing)
                stream->Next = Stream::Due::Cursor;
        std::printf("ok\n");
        std::fflush(stdout);
    }
}

int StandIn::Run() {
    Loop_ = pw_main_loop_new(nullptr);
    Context_ = pw_context_new(pw_main_loop_get_loop(Loop_), nullptr, 0);
    Core_ = pw_context_connect(Context_, nullptr, 0);
    if (Core_ == nullptr) {
        std::fprintf(stderr, "prismet_standin_streams: no PipeWire to connect to\n");
        return 1;
    }
    for (std::size_t i = 0; i < Monitors_.size(); ++i) {
        auto stream = std::make_unique<Stream>();
        stream->Owner = this;
        stream->Index = static_cast<int>(i);
        if (!Connect(*stream)) {
            std::fprintf(stderr, "prismet_standin_streams: cannot publish stream %zu\n", i);
            return 1;
        }
        Streams_.push_back(std::move(stream));
    }
    pw_loop_add_io(
        pw_main_loop_get_loop(Loop_), STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false,
        [](void* data, int, std::uint32_t) { static_cast<StandIn*>(data)->OnInput(); }, this);
    pw_main_loop_run(Loop_);
    for (const auto& stream : Streams_)
        pw_stream_destroy(stream->Handle);
    pw_core_disconnect(Core_);
    pw_context_destroy(Context_);
    pw_main_loop_destroy(Loop_);
    return 0;
}

std::optional<Monitor> ParseMonitor(const char* text) {
    Monitor monitor;
    if (std::sscanf(text, "%dx%d+%d+%d@%lf", &monitor.Width, &monitor.Height, &monitor.X,
                    &monitor.Y, &monitor.Scale) != 5 ||
        monitor.Width <= 0 || monitor.Height <= 0 || monitor.Scale <= 0 ||
        monitor.DeviceWidth() > 2048 || monitor.DeviceHeight() > 2048)
        return std::nullopt;
    return monitor;
}

} // namespace

int main(int argc, char* argv[]) {
    std::optional<Way> way;
    Buffers buffers = Buffers::Picture;
    int lostStarts = 0;
    std::optional<std::uint32_t> color;
    std::vector<Monitor> monitors;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--way" && i + 1 < argc) {
            const std::string name = argv[++i];
            way = name == "mutter"  ? std::optional(Way::Mutter)
                  : name == "kwin5" ? std::optional(Way::Kwin5)
                  : name == "kwin6" ? std::optional(Way::Kwin6)
                                    : std::nullopt;
        } else if (arg == "--monitor" && i + 1 < argc) {
            const auto monitor = ParseMonitor(argv[++i]);
            if (!monitor || monitors.size() == 4) {
                way.reset();
                break;
            }
            monitors.push_back(*monitor);
        } else if (arg == "--buffers" && i + 1 < argc) {
            const std::string kind = argv[++i];
            if (kind == "picture") {
                buffers = Buffers::Picture;
            } else if (kind.rfind("lost:", 0) == 0 && kind.size() > 5) {
                buffers = Buffers::Lost;
                lostStarts = std::atoi(kind.c_str() + 5);
            } else if (kind == "cursor-only") {
                buffers = Buffers::CursorOnly;
            } else if (kind == "empty") {
                buffers = Buffers::Empty;
            } else {
                way.reset();
                break;
            }
        } else if (arg == "--color" && i + 1 < argc) {
            color = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16)) & 0xFFFFFFU;
        } else {
            way.reset();
            break;
        }
    }
    if (!way || monitors.empty()) {
        std::fprintf(stderr, "usage: prismet_standin_streams --way mutter|kwin5|kwin6 "
                             "[--buffers picture|lost:N|cursor-only|empty] [--color RRGGBB] "
                             "--monitor WxH+X+Y@SCALE...\n");
        return 2;
    }
    pw_init(&argc, &argv);
    StandIn standIn(*way, buffers, lostStarts, color, std::move(monitors));
    const int status = standIn.Run();
    pw_deinit();
    return status;
}
