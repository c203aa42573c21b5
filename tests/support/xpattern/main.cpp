// prismet_xpattern: shows a window of exactly known pixels so tests can check what a colour
// picker reads off the screen. Prints "ready <window id>" once the window is mapped and
// painted, then runs until killed (or, when managed, until asked to close).

#include "XcbReply.h"
#include "XcbVisual.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using prismet::XcbReply;

constexpr std::string_view Usage =
    "usage: prismet_xpattern [--geometry WxH+X+Y] [--managed] PATTERN\n"
    "PATTERN is one of\n"
    "  solid RRGGBB\n"
    "  checker RRGGBB RRGGBB           (first colour where x + y is even)\n"
    "  rects RRGGBB X,Y,W,H,RRGGBB...  (background, then rectangles in order)\n";

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "prismet_xpattern: %s\n%s", message.c_str(), Usage.data());
    std::exit(2);
}

std::uint32_t ParseColor(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.size() != 6 || *end != '\0')
        Die("not an RRGGBB colour: " + text);
    return static_cast<std::uint32_t>(value);
}

struct Area {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
};

struct Paint {
    Area Where;
    std::uint32_t Rgb = 0;
};

// What to draw: a background, an optional checkerboard colour for odd x + y over all of it,
// then rectangles in order.
struct Pattern {
    std::uint32_t Background = 0;
    std::vector<std::uint32_t> Odd;
    std::vector<Paint> Rects;
};

Pattern ParsePattern(const std::vector<std::string>& args) {
    Pattern pattern;
    const std::string kind = args.empty() ? "" : args[0];
    const auto need = [&](std::size_t count) {
        if (args.size() < count)
            Die("too few arguments for " + kind);
    };
    if (kind == "solid") {
        need(2);
        pattern.Background = ParseColor(args[1]);
    } else if (kind == "checker") {
        need(3);
        pattern.Background = ParseColor(args[1]);
        pattern.Odd.push_back(ParseColor(args[2]));
    } else if (kind == "rects") {
        need(2);
        pattern.Background = ParseColor(args[1]);
        for (std::size_t i = 2; i < args.size(); ++i) {
            Paint paint;
            char digits[7] = {};
            char extra = 0;
            if (std::sscanf(args[i].c_str(), "%d,%d,%d,%d,%6[0-9A-Fa-f]%c", &paint.Where.X,
                            &paint.Where.Y, &paint.Where.Width, &paint.Where.Height, digits,
                            &extra) != 5)
                Die("a rectangle is X,Y,W,H,RRGGBB, not " + args[i]);
            paint.Rgb = ParseColor(digits);
            pattern.Rects.push_back(paint);
        }
    } else {
        Die("unknown pattern " + kind);
    }
    return pattern;
}

class App {
public:
    App(Area geometry, bool managed, Pattern pattern)
        : Geometry_(geometry), Managed_(managed), Pattern_(std::move(pattern)) {
        // The screen that DISPLAY names (":N.1"), the first one by default.
        int screen = 0;
        Connection_ = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(Connection_) != 0)
            Die("cannot connect to the X display in DISPLAY");
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(Connection_));
        for (; screen > 0 && screens.rem > 1; --screen)
            xcb_screen_next(&screens);
        Screen_ = screens.data;
        Visual_ = prismet::XcbVisual(Connection_, *Screen_);
        if (!Visual_.Readable() || Screen_->root_depth != 24)
            Die("the screen's root visual is not 24-bit TrueColor");
        CreateWindow();
    }
    ~App() { xcb_disconnect(Connection_); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int Run() {
        xcb_map_window(Connection_, Window_);
        xcb_flush(Connection_);
        for (;;) {
            const XcbReply<xcb_generic_event_t> event(xcb_wait_for_event(Connection_));
            if (!event) {
                std::fprintf(stderr, "prismet_xpattern: lost the X connection\n");
                return 1;
            }
            if (Handle(*event))
                return 0;
        }
    }

private:
    xcb_atom_t Atom(std::string_view name) {
        const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            Connection_,
            xcb_intern_atom(Connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        if (!reply)
            Die("cannot intern " + std::string(name));
        return reply->atom;
    }

    // The server's pixel for 0xRRGGBB, through the visual's own layout (which takes 0x00BBGGRR).
    std::uint32_t PixelOf(std::uint32_t rgb) const {
        return Visual_.PixelOf(
            static_cast<prismet::TColor>((rgb & 0xFFU) << 16 | (rgb & 0xFF00U) | rgb >> 16));
    }

    void SetProperty(std::string_view name, xcb_atom_t type, std::uint8_t format,
                     std::uint32_t count, const void* data) {
        xcb_change_property(Connection_, XCB_PROP_MODE_REPLACE, Window_, Atom(name), type, format,
                            count, data);
    }

    void CreateWindow() {
        const Area& g = Geometry_;
        Window_ = xcb_generate_id(Connection_);
        const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // In the order of the XCB_CW_* bits.
        const std::uint32_t values[] = {Managed_ ? 0U : 1U, events};
        xcb_create_window(Connection_, XCB_COPY_FROM_PARENT, Window_, Screen_->root,
                          static_cast<std::int16_t>(g.X), static_cast<std::int16_t>(g.Y),
                          static_cast<std::uint16_t>(g.Width), static_cast<std::uint16_t>(g.Height),
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, Screen_->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);

        const std::string title = "prismet-xpattern";
        const auto length = static_cast<std::uint32_t>(title.size());
        SetProperty("WM_NAME", XCB_ATOM_STRING, 8, length, title.data());
        SetProperty("_NET_WM_NAME", Atom("UTF8_STRING"), 8, length, title.data());
        const std::string wmClass("prismet_xpattern\0PrismetXPattern\0", 33);
        SetProperty("WM_CLASS", XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(wmClass.size()),
                    wmClass.data());
        const auto pid = static_cast<std::uint32_t>(::getpid());
        SetProperty("_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
        DeleteWindow_ = Atom("WM_DELETE_WINDOW");
        Protocols_ = Atom("WM_PROTOCOLS");
        SetProperty("WM_PROTOCOLS", XCB_ATOM_ATOM, 32, 1, &DeleteWindow_);
        // A fixed-size window at the position asked for: USPosition | USSize | PPosition |
        // PSize | PMinSize | PMaxSize.
        std::uint32_t normalHints[18] = {};
        normalHints[0] = 1U | 2U | 4U | 8U | 16U | 32U;
        normalHints[1] = static_cast<std::uint32_t>(g.X);
        normalHints[2] = static_cast<std::uint32_t>(g.Y);
        normalHints[3] = normalHints[5] = normalHints[7] = static_cast<std::uint32_t>(g.Width);
        normalHints[4] = normalHints[6] = normalHints[8] = static_cast<std::uint32_t>(g.Height);
        SetProperty("WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, 32, 18, normalHints);
        // InputHint | StateHint: accepts focus, starts normal.
        const std::uint32_t wmHints[9] = {1U | 2U, 1U, 1U, 0, 0, 0, 0, 0, 0};
        SetProperty("WM_HINTS", XCB_ATOM_WM_HINTS, 32, 9, wmHints);
        Paint(g.Width, g.Height);
    }

    // Draws the pattern into a pixmap that becomes the window's background, so the server
    // itself repaints any exposed area with the exact pixels.
    void Paint(int width, int height) {
        if (Pixmap_ != 0)
            xcb_free_pixmap(Connection_, Pixmap_);
        Pixmap_ = xcb_generate_id(Connection_);
        xcb_create_pixmap(Connection_, Screen_->root_depth, Pixmap_, Window_,
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
        const xcb_gcontext_t gc = xcb_generate_id(Connection_);
        xcb_create_gc(Connection_, gc, Pixmap_, 0, nullptr);
        const auto fill = [&](std::uint32_t rgb, Area area) {
            const std::uint32_t pixel = PixelOf(rgb);
            xcb_change_gc(Connection_, gc, XCB_GC_FOREGROUND, &pixel);
            const xcb_rectangle_t r{
                static_cast<std::int16_t>(area.X), static_cast<std::int16_t>(area.Y),
                static_cast<std::uint16_t>(area.Width), static_cast<std::uint16_t>(area.Height)};
            xcb_poly_fill_rectangle(Connection_, Pixmap_, gc, 1, &r);
        };
        fill(Pattern_.Background, {0, 0, width, height});
        for (const std::uint32_t odd : Pattern_.Odd) {
            const std::uint32_t pixel = PixelOf(odd);
            xcb_change_gc(Connection_, gc, XCB_GC_FOREGROUND, &pixel);
            std::vector<xcb_point_t> points;
            for (int y = 0; y < height; ++y) {
                for (int x = 1 - y % 2; x < width; x += 2)
                    points.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)});
                // Well inside the request size limit.
                if (points.size() > 16000 || y == height - 1) {
                    xcb_poly_point(Connection_, XCB_COORD_MODE_ORIGIN, Pixmap_, gc,
                                   static_cast<std::uint32_t>(points.size()), points.data());
                    points.clear();
                }
            }
        }
        for (const auto& [where, rgb] : Pattern_.Rects)
            fill(rgb, where);
        xcb_free_gc(Connection_, gc);
        xcb_change_window_attributes(Connection_, Window_, XCB_CW_BACK_PIXMAP, &Pixmap_);
        Width_ = width;
        Height_ = height;
    }

    // Whether the program should end.
    bool Handle(const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7F) {
        case XCB_EXPOSE: {
            xcb_clear_area(Connection_, 0, Window_, 0, 0, 0, 0);
            const auto& e = reinterpret_cast<const xcb_expose_event_t&>(event);
            if (e.count == 0 && !Ready_) {
                // A round trip, so the pixels are on the screen before anyone is told.
                const XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(
                    Connection_, xcb_get_input_focus(Connection_), nullptr));
                Ready_ = true;
                std::printf("ready %u\n", Window_);
                std::fflush(stdout);
            }
            xcb_flush(Connection_);
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (e.window == Window_ && (e.width != Width_ || e.height != Height_)) {
                Paint(e.width, e.height);
                xcb_clear_area(Connection_, 1, Window_, 0, 0, 0, 0);
                xcb_flush(Connection_);
            }
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
            return e.type == Protocols_ && e.data.data32[0] == DeleteWindow_;
        }
        default:
            break;
        }
        return false;
    }

    Area Geometry_;
    bool Managed_;
    Pattern Pattern_;
    xcb_connection_t* Connection_ = nullptr;
    xcb_screen_t* Screen_ = nullptr;
    prismet::XcbVisual Visual_;
    xcb_window_t Window_ = 0;
    xcb_pixmap_t Pixmap_ = 0;
    int Width_ = 0;
    int Height_ = 0;
    bool Ready_ = false;
    xcb_atom_t Protocols_ = 0;
    xcb_atom_t DeleteWindow_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    Area geometry{0, 0, 100, 100};
    bool managed = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--geometry" && i + 1 < argc) {
            char extra = 0;
            const std::string g = argv[++i];
            if (std::sscanf(g.c_str(), "%dx%d+%d+%d%c", &geometry.Width, &geometry.Height,
                            &geometry.X, &geometry.Y, &extra) != 4 ||
                geometry.Width <= 0 || geometry.Height <= 0)
                Die("geometry must be WxH+X+Y, not " + g);
        } else if (arg == "--managed") {
            managed = true;
        } else if (arg.rfind("--", 0) == 0) {
            Die("unknown option " + arg);
        } else {
            break;
        }
    }
    App app(geometry, managed, ParsePattern({argv + i, argv + argc}));
    return app.Run();
}
