// prismet_pipewire_stream: a stand-in for a compositor's screen cast stream, published on the
// session's PipeWire daemon the way compositors publish theirs (a driving Video/Source node with
// BGRx frames in shared memory and cursor metadata), for what no compositor here can be made to
// send on demand.
//   prismet_pipewire_stream [--size WxH] [--color RRGGBB] [--buffers picture|cursor-only|empty]
// picture: every buffer holds a whole frame of one colour and the cursor at (1, 1); cursor-only:
// buffers carry the cursor and no picture; empty: buffers carry nothing at all. It prints
// "ready NODE" with its node id once the daemon has it, then sends 30 buffers a second to
// whoever connects, until killed.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <string_view>

// PipeWire's pod builders and interface calls are macros made of compound literals and, for
// clang's part, GNU statement expressions; this helper is all such calls.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

namespace {

enum class Buffers { Picture, CursorOnly, Empty };

struct Options {
    int Width = 1280;
    int Height = 720;
    std::uint32_t Rgb = 0x808080;
    Buffers Kind = Buffers::Picture;
};

// Room for the cursor metadata with a small bitmap, as compositors offer it.
constexpr int CursorSide = 64;
constexpr int CursorMetaSize = static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) +
                               CursorSide * CursorSide * 4;
constexpr int BytesPerPixel = 4;

struct Stream {
    Options Config;
    pw_main_loop* Loop = nullptr;
    pw_stream* Handle = nullptr;
    spa_hook Listener{};
    std::uint64_t Sequence = 0;
    bool Announced = false;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: prismet_pipewire_stream [--size WxH] [--color RRGGBB] "
                         "[--buffers picture|cursor-only|empty]\n");
    std::exit(2);
}

Options Parse(int argc, char* argv[]) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc)
            Usage();
        const char* value = argv[++i];
        if (option == "--size") {
            if (std::sscanf(value, "%dx%d", &options.Width, &options.Height) != 2 ||
                options.Width <= 0 || options.Height <= 0)
                Usage();
        } else if (option == "--color") {
            options.Rgb = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 16));
        } else if (option == "--buffers") {
            const std::string_view kind = value;
            if (kind == "picture")
                options.Kind = Buffers::Picture;
            else if (kind == "cursor-only")
                options.Kind = Buffers::CursorOnly;
            else if (kind == "empty")
                options.Kind = Buffers::Empty;
            else
                Usage();
        } else {
            Usage();
        }
    }
    return options;
}

const spa_pod* FormatParam(spa_pod_builder& builder, const Options& options) {
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRx;
    info.size = spa_rectangle{static_cast<std::uint32_t>(options.Width),
                              static_cast<std::uint32_t>(options.Height)};
    info.framerate = spa_fraction{30, 1};
    return spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

void IntParam(spa_pod_builder& builder, std::uint32_t key, int value) {
    spa_pod_builder_prop(&builder, key, 0);
    spa_pod_builder_int(&builder, value);
}

const spa_pod* MetaParam(spa_pod_builder& builder, spa_meta_type type, int size) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&builder, type);
    IntParam(builder, SPA_PARAM_META_size, size);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

// Buffers of one plane in a memfd, as compositors hand out frames for the CPU.
const spa_pod* BufferParam(spa_pod_builder& builder, int stride, int height) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_frame choice{};
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&builder, 4);
    spa_pod_builder_int(&builder, 2);
    spa_pod_builder_int(&builder, 16);
    spa_pod_builder_pop(&builder, &choice);
    IntParam(builder, SPA_PARAM_BUFFERS_blocks, 1);
    IntParam(builder, SPA_PARAM_BUFFERS_size, stride * height);
    IntParam(builder, SPA_PARAM_BUFFERS_stride, stride);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&builder, 1 << SPA_DATA_MemFd);
    spa_pod_builder_pop(&builder, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& stream = *static_cast<Stream*>(data);
    if (id != SPA_PARAM_Format || param == nullptr)
        return;
    std::array<std::uint8_t, 1024> memory{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, memory.data(), static_cast<std::uint32_t>(memory.size()));
    const spa_pod* params[] = {
        BufferParam(builder, stream.Config.Width * BytesPerPixel, stream.Config.Height),
        MetaParam(builder, SPA_META_Header, sizeof(spa_meta_header)),
        MetaParam(builder, SPA_META_Cursor, CursorMetaSize),
    };
    pw_stream_update_params(stream.Handle, params, 3);
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& stream = *static_cast<Stream*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "prismet_pipewire_stream: %s\n", error != nullptr ? error : "error");
        pw_main_loop_quit(stream.Loop);
        return;
    }
    if (state == PW_STREAM_STATE_PAUSED && !stream.Announced) {
        stream.Announced = true;
        std::printf("ready %u\n", pw_stream_get_node_id(stream.Handle));
        std::fflush(stdout);
    }
}

void SetCursor(spa_buffer& buffer, int id) {
    auto* cursor = static_cast<spa_meta_cursor*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (cursor == nullptr)
        return;
    cursor->id = static_cast<std::uint32_t>(id);
    cursor->flags = 0;
    cursor->position = spa_point{1, 1};
    cursor->hotspot = spa_point{0, 0};
    cursor->bitmap_offset = 0;
}

void OnProcess(void* data) {
    auto& stream = *static_cast<Stream*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream.Handle);
    if (buffer == nullptr)
        return;
    spa_buffer& spa = *buffer->buffer;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(&spa, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->seq = stream.Sequence++;
        header->pts = -1;
    }
    spa_data& plane = spa.datas[0];
    const Options& config = stream.Config;
    const int stride = config.Width * BytesPerPixel;
    plane.chunk->offset = 0;
    plane.chunk->stride = stride;
    plane.chunk->size = 0;
    plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
    switch (config.Kind) {
    case Buffers::Picture:
        if (plane.data != nullptr &&
            plane.maxsize >=
                static_cast<std::uint32_t>(stride) * static_cast<std::uint32_t>(config.Height)) {
            auto* pixels = static_cast<std::uint32_t*>(plane.data);
            // BGRx in memory: blue first, which is 0xxxRRGGBB read as a little-endian word.
            std::fill(pixels, pixels + config.Width * config.Height, config.Rgb);
            plane.chunk->size = static_cast<std::uint32_t>(stride * config.Height);
        }
        SetCursor(spa, 1);
        break;
    case Buffers::CursorOnly:
        SetCursor(spa, 1);
        break;
    case Buffers::Empty:
        SetCursor(spa, 0);
        break;
    }
    pw_stream_queue_buffer(stream.Handle, buffer);
}

void OnTick(void* data, std::uint64_t) {
    pw_stream_trigger_process(static_cast<Stream*>(data)->Handle);
}

// PipeWire's loop calls are macros that cast the C way; they stay in here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
void StartTicking(pw_loop* loop, Stream& stream) {
    spa_source* timer = pw_loop_add_timer(loop, &OnTick, &stream);
    timespec period{0, 1000000000 / 30};
    pw_loop_update_timer(loop, timer, &period, &period, false);
}
#pragma GCC diagnostic pop

} // namespace

int main(int argc, char* argv[]) {
    Stream stream;
    stream.Config = Parse(argc, argv);
    pw_init(&argc, &argv);
    stream.Loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(stream.Loop);
    stream.Handle = pw_stream_new_simple(
        loop, "prismet-stand-in-screen",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr),
        [] {
            static pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &OnStateChanged;
            events.param_changed = &OnParamChanged;
            events.process = &OnProcess;
            return &events;
        }(),
        &stream);
    if (stream.Handle == nullptr) {
        std::fprintf(stderr, "prismet_pipewire_stream: cannot make a stream\n");
        return 1;
    }
    std::array<std::uint8_t, 1024> memory{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, memory.data(), static_cast<std::uint32_t>(memory.size()));
    const spa_pod* params[] = {FormatParam(builder, stream.Config)};
    // PipeWire allocates the buffers, in memfds the reader maps.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream.Handle, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        std::fprintf(stderr, "prismet_pipewire_stream: cannot connect the stream\n");
        return 1;
    }
    StartTicking(loop, stream);
    pw_main_loop_run(stream.Loop);
    pw_stream_destroy(stream.Handle);
    pw_main_loop_destroy(stream.Loop);
    pw_deinit();
    return 1;
}
