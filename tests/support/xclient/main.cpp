// prismet_xclient: changes the screen or the pointer the ways other X programs do, so tests can
// check that a colour picker notices each of them.
//
//   prismet_xclient paint METHOD WINDOW RRGGBB [RRGGBB... --every MS]
//       fills all of WINDOW (any client's) with the colour through METHOD: core
//       (PolyFillRectangle), putimage (PutImage), shm (MIT-SHM ShmPutImage) or render
//       (RenderFillRectangles). With one colour it exits 0 once the server has drawn it; with
//       several it cycles through them every MS milliseconds until killed, after printing "ready".
//   prismet_xclient xiwarp X Y
//       warps the pointer of the first master device with XIWarpPointer and exits 0.
//   prismet_xclient grab pointer|keyboard
//       takes an active grab on the root window, prints "ready" and holds it until killed.
//   prismet_xclient churn
//       makes and drops short-lived windows on the root, as a clipboard manager does for every
//       read, without pause; prints "ready" after the first and goes on until killed.

#include "XcbReply.h"
#include "XcbVisual.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <vector>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace {

using prismet::XcbReply;

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "prismet_xclient: %s\n", message.c_str());
    std::exit(2);
}

std::uint32_t ParseHex(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0')
        Die("not a hexadecimal number: " + text);
    return static_cast<std::uint32_t>(value);
}

int ParseInt(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0')
        Die("not a number: " + text);
    return static_cast<int>(value);
}

void Ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

class Client {
public:
    Client() : Connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(Connection_) != 0)
            Die("cannot connect to the X display in DISPLAY");
        Screen_ = xcb_setup_roots_iterator(xcb_get_setup(Connection_)).data;
        Visual_ = prismet::XcbVisual(Connection_, *Screen_);
        if (!Visual_.Readable())
            Die("the screen's root visual is not TrueColor");
    }
    ~Client() { xcb_disconnect(Connection_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    xcb_connection_t* Raw() const { return Connection_; }
    xcb_window_t Root() const { return Screen_->root; }

    // Returns once the server has processed every request so far.
    void Sync() const {
        std::free(
            xcb_get_input_focus_reply(Connection_, xcb_get_input_focus(Connection_), nullptr));
    }

    xcb_visualid_t RootVisual() const { return Screen_->root_visual; }

    // 0xRRGGBB as a pixel of the root visual (the windows painted here share it), through the
    // visual's own layout (which takes 0x00BBGGRR).
    std::uint32_t Pixel(std::uint32_t rgb) const {
        return Visual_.PixelOf(
            static_cast<prismet::TColor>((rgb & 0xFFU) << 16 | (rgb & 0xFF00U) | rgb >> 16));
    }

private:
    xcb_connection_t* Connection_;
    xcb_screen_t* Screen_ = nullptr;
    prismet::XcbVisual Visual_;
};

// Fills a whole window with one colour, by one drawing path of the server.
class Painter {
public:
    Painter(const Client& client, const std::string& method, xcb_window_t window)
        : Client_(client), Connection_(client.Raw()), Method_(method), Window_(window) {
        const XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(Connection_, xcb_get_geometry(Connection_, Window_), nullptr));
        if (!geometry)
            Die("no such window");
        Width_ = geometry->width;
        Height_ = geometry->height;
        if (geometry->depth != 24)
            Die("the window is not 24 bits deep");
        Gc_ = xcb_generate_id(Connection_);
        xcb_create_gc(Connection_, Gc_, Window_, 0, nullptr);
        if (Method_ == "shm")
            AttachShm();
        else if (Method_ == "render")
            CreatePicture();
        else if (Method_ != "core" && Method_ != "putimage")
            Die("unknown paint method " + Method_);
    }
    ~Painter() {
        if (ShmId_ >= 0) {
            shmdt(ShmData_);
            shmctl(ShmId_, IPC_RMID, nullptr);
        }
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void Paint(std::uint32_t rgb) {
        const std::uint32_t pixel = Client_.Pixel(rgb);
        const xcb_rectangle_t all{0, 0, Width_, Height_};
        if (Method_ == "core") {
            xcb_change_gc(Connection_, Gc_, XCB_GC_FOREGROUND, &pixel);
            xcb_poly_fill_rectangle(Connection_, Window_, Gc_, 1, &all);
        } else if (Method_ == "putimage") {
            // One row at a time keeps each request small.
            const std::vector<std::uint32_t> row(Width_, pixel);
            for (std::uint16_t y = 0; y < Height_; ++y)
                xcb_put_image(Connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, Window_, Gc_, Width_, 1, 0,
                              static_cast<std::int16_t>(y), 0, 24,
                              static_cast<std::uint32_t>(row.size() * 4),
                              reinterpret_cast<const std::uint8_t*>(row.data()));
        } else if (Method_ == "shm") {
            auto* pixels = static_cast<std::uint32_t*>(ShmData_);
            for (std::size_t i = 0; i < std::size_t{Width_} * Height_; ++i)
                pixels[i] = pixel;
            xcb_shm_put_image(Connection_, Window_, Gc_, Width_, Height_, 0, 0, Width_, Height_, 0,
                              0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, Segment_, 0);
        } else {
            const auto wide = [](std::uint32_t byte) {
                return static_cast<std::uint16_t>(byte * 0x101U);
            };
            const xcb_render_color_t color{wide(rgb >> 16 & 0xFF), wide(rgb >> 8 & 0xFF),
                                           wide(rgb & 0xFF), 0xFFFF};
            xcb_render_fill_rectangles(Connection_, XCB_RENDER_PICT_OP_SRC, Picture_, color, 1,
                                       &all);
        }
        Client_.Sync();
    }

private:
    void AttachShm() {
        const XcbReply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(Connection_, xcb_shm_query_version(Connection_), nullptr));
        if (!version)
            Die("the server has no MIT-SHM");
        ShmId_ = shmget(IPC_PRIVATE, std::size_t{Width_} * Height_ * 4, IPC_CREAT | 0600);
        if (ShmId_ < 0)
            Die("shmget failed");
        ShmData_ = shmat(ShmId_, nullptr, 0);
        Segment_ = xcb_generate_id(Connection_);
        xcb_shm_attach(Connection_, Segment_, static_cast<std::uint32_t>(ShmId_), 0);
    }

    void CreatePicture() {
        const XcbReply<xcb_render_query_pict_formats_reply_t> formats(
            xcb_render_query_pict_formats_reply(
                Connection_, xcb_render_query_pict_formats(Connection_), nullptr));
        if (!formats)
            Die("the server has no RENDER");
        const xcb_visualid_t visual = Client_.RootVisual();
        xcb_render_pictformat_t format = 0;
        for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem != 0;
             xcb_render_pictscreen_next(&s))
            for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem != 0;
                 xcb_render_pictdepth_next(&d))
                for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem != 0;
                     xcb_render_pictvisual_next(&v))
                    if (v.data->visual == visual)
                        format = v.data->format;
        if (format == 0)
            Die("no picture format for the root visual");
        Picture_ = xcb_generate_id(Connection_);
        xcb_render_create_picture(Connection_, Picture_, Window_, format, 0, nullptr);
    }

    const Client& Client_;
    xcb_connection_t* Connection_;
    std::string Method_;
    xcb_window_t Window_;
    std::uint16_t Width_ = 0;
    std::uint16_t Height_ = 0;
    xcb_gcontext_t Gc_ = 0;
    int ShmId_ = -1;
    void* ShmData_ = nullptr;
    xcb_shm_seg_t Segment_ = 0;
    xcb_render_picture_t Picture_ = 0;
};

int PaintCommand(const std::vector<std::string>& args) {
    if (args.size() < 3)
        Die("paint needs METHOD WINDOW RRGGBB");
    std::vector<std::uint32_t> colors;
    int every = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--every" && i + 1 < args.size())
            every = ParseInt(args[++i]);
        else
            colors.push_back(ParseHex(args[i]));
    }
    if (colors.empty() || (colors.size() > 1 && every <= 0))
        Die("several colours need --every MS");
    const Client client;
    Painter painter(client, args[0], static_cast<xcb_window_t>(ParseInt(args[1])));
    painter.Paint(colors[0]);
    if (colors.size() == 1)
        return 0;
    Ready();
    auto next = std::chrono::steady_clock::now();
    for (std::size_t frame = 1;; ++frame) {
        next += std::chrono::milliseconds(every);
        std::this_thread::sleep_until(next);
        painter.Paint(colors[frame % colors.size()]);
    }
}

int XIWarpCommand(const std::vector<std::string>& args) {
    if (args.size() != 2)
        Die("xiwarp needs X Y");
    const Client client;
    xcb_connection_t* c = client.Raw();
    const XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    // Device 2 is the virtual core pointer, the first master.
    constexpr xcb_input_device_id_t corePointer = 2;
    xcb_input_xi_warp_pointer(c, XCB_NONE, client.Root(), 0, 0, 0, 0,
                              static_cast<xcb_input_fp1616_t>(ParseInt(args[0]) * 65536),
                              static_cast<xcb_input_fp1616_t>(ParseInt(args[1]) * 65536),
                              corePointer);
    client.Sync();
    return 0;
}

int GrabCommand(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "pointer" && args[0] != "keyboard"))
        Die("grab needs pointer or keyboard");
    const Client client;
    xcb_connection_t* c = client.Raw();
    std::uint8_t status = 0;
    if (args[0] == "pointer") {
        const XcbReply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
            c,
            xcb_grab_pointer(
                c, 0, client.Root(), XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS,
                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr));
        status = reply ? reply->status : 0xFF;
    } else {
        const XcbReply<xcb_grab_keyboard_reply_t> reply(
            xcb_grab_keyboard_reply(c,
                                    xcb_grab_keyboard(c, 0, client.Root(), XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
        status = reply ? reply->status : 0xFF;
    }
    if (status != XCB_GRAB_STATUS_SUCCESS)
        Die("the grab was refused");
    Ready();
    // Keep the grab, and drain what it brings, until killed.
    while (const XcbReply<xcb_generic_event_t> event{xcb_wait_for_event(c)}) {
    }
    return 1;
}

} // namespace

int ChurnCommand(const std::vector<std::string>& args) {
    if (!args.empty())
        Die("churn takes no arguments");
    const Client client;
    xcb_connection_t* c = client.Raw();
    for (bool first = true;; first = false) {
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client.Root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, window);
        const XcbReply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_destroy_window(c, window);
        if (xcb_connection_has_error(c) != 0)
            return 1;
        if (first)
            Ready();
    }
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        Die("usage: prismet_xclient paint|xiwarp|grab|churn ...");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "paint")
        return PaintCommand(rest);
    if (args[0] == "xiwarp")
        return XIWarpCommand(rest);
    if (args[0] == "grab")
        return GrabCommand(rest);
    if (args[0] == "churn")
        return ChurnCommand(rest);
    Die("unknown command " + args[0]);
}
