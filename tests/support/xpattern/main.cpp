// prismet_xpattern: shows a window of exactly known pixels so tests can check what a colour
// picker reads off the screen. Prints "ready <window id>" once the window is mapped and
// painted, then runs until killed (or, when managed, until asked to close).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

constexpr std::string_view kUsage =
    "usage: prismet_xpattern [--geometry WxH+X+Y] [--managed] [--title T] [--class C]\n"
    "                        [--report-input] PATTERN\n"
    "PATTERN is one of\n"
    "  solid RRGGBB\n"
    "  checker RRGGBB RRGGBB       (first colour where x + y is even)\n"
    "  stripes v|h WIDTH RRGGBB...  (v: colour changes along x)\n"
    "  rects RRGGBB X,Y,W,H,RRGGBB...  (background, then rectangles in order)\n";

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "prismet_xpattern: %s\n", message.c_str());
    std::exit(2);
}

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

std::uint32_t ParseColour(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.size() != 6 || *end != '\0') {
        Die("not an RRGGBB colour: " + text);
    }
    return static_cast<std::uint32_t>(value);
}

int ParseInt(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') {
        Die("not a number: " + text);
    }
    return static_cast<int>(value);
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The pattern as a function of window coordinates.
class Pattern {
public:
    explicit Pattern(const std::vector<std::string>& args) {
        if (args.empty()) {
            Die("no pattern given\n" + std::string(kUsage));
        }
        kind_ = args[0];
        auto need = [&](std::size_t count) {
            if (args.size() < count) {
                Die("too few arguments for " + kind_ + "\n" + std::string(kUsage));
            }
        };
        if (kind_ == "solid") {
            need(2);
            colours_.push_back(ParseColour(args[1]));
        } else if (kind_ == "checker") {
            need(3);
            colours_.push_back(ParseColour(args[1]));
            colours_.push_back(ParseColour(args[2]));
        } else if (kind_ == "stripes") {
            need(4);
            if (args[1] != "v" && args[1] != "h") {
                Die("stripes direction must be v or h");
            }
            vertical_ = args[1] == "v";
            band_ = ParseInt(args[2]);
            if (band_ <= 0) {
                Die("stripe width must be positive");
            }
            for (std::size_t i = 3; i < args.size(); ++i) {
                colours_.push_back(ParseColour(args[i]));
            }
        } else if (kind_ == "rects") {
            need(2);
            colours_.push_back(ParseColour(args[1]));
            for (std::size_t i = 2; i < args.size(); ++i) {
                rects_.push_back(ParseRect(args[i]));
            }
        } else {
            Die("unknown pattern " + kind_ + "\n" + std::string(kUsage));
        }
    }

    [[nodiscard]] std::uint32_t At(int x, int y) const {
        if (kind_ == "checker") {
            return colours_[static_cast<std::size_t>((x + y) % 2)];
        }
        if (kind_ == "stripes") {
            const int along = vertical_ ? x : y;
            return colours_[static_cast<std::size_t>(along / band_) % colours_.size()];
        }
        if (kind_ == "rects") {
            std::uint32_t colour = colours_[0];
            for (const auto& [rect, rgb] : rects_) {
                if (x >= rect.x && x < rect.x + rect.width && y >= rect.y &&
                    y < rect.y + rect.height) {
                    colour = rgb;
                }
            }
            return colour;
        }
        return colours_[0];
    }

private:
    static std::pair<Rect, std::uint32_t> ParseRect(const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos;
             start = comma + 1) {
            parts.push_back(text.substr(start, comma - start));
        }
        parts.push_back(text.substr(start));
        if (parts.size() != 5) {
            Die("a rectangle is X,Y,W,H,RRGGBB, not " + text);
        }
        return {
            Rect{ParseInt(parts[0]), ParseInt(parts[1]), ParseInt(parts[2]), ParseInt(parts[3])},
            ParseColour(parts[4])};
    }

    std::string kind_;
    std::vector<std::uint32_t> colours_;
    std::vector<std::pair<Rect, std::uint32_t>> rects_;
    bool vertical_ = true;
    int band_ = 1;
};

struct Options {
    Rect geometry{0, 0, 100, 100};
    bool managed = false;
    bool reportInput = false;
    std::string title = "prismet-xpattern";
    std::string className = "PrismetXPattern";
    std::vector<std::string> pattern;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    auto value = [&](const char* option) -> std::string {
        if (i + 1 >= argc) {
            Die(std::string(option) + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--geometry") {
            const std::string g = value("--geometry");
            Rect& r = options.geometry;
            char extra = 0;
            if (std::sscanf(g.c_str(), "%dx%d+%d+%d%c", &r.width, &r.height, &r.x, &r.y, &extra) !=
                    4 ||
                r.width <= 0 || r.height <= 0) {
                Die("geometry must be WxH+X+Y, not " + g);
            }
        } else if (arg == "--managed") {
            options.managed = true;
        } else if (arg == "--report-input") {
            options.reportInput = true;
        } else if (arg == "--title") {
            options.title = value("--title");
        } else if (arg == "--class") {
            options.className = value("--class");
        } else if (arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else if (arg.rfind("--", 0) == 0) {
            Die("unknown option " + arg + "\n" + std::string(kUsage));
        } else {
            break;
        }
    }
    options.pattern.assign(argv + i, argv + argc);
    return options;
}

// Converts 0xRRGGBB into a pixel value of one TrueColor visual, from the visual's own masks.
class PixelFormat {
public:
    PixelFormat(const xcb_visualtype_t& visual, const xcb_format_t& format, bool msbFirst)
        : red_(visual.red_mask), green_(visual.green_mask), blue_(visual.blue_mask),
          bytesPerPixel_(format.bits_per_pixel / 8U), pad_(format.scanline_pad),
          msbFirst_(msbFirst) {}

    [[nodiscard]] std::uint32_t Pixel(std::uint32_t rgb) const {
        return red_.Place(rgb >> 16) | green_.Place(rgb >> 8) | blue_.Place(rgb);
    }
    [[nodiscard]] std::size_t Stride(std::size_t width) const {
        const std::size_t bits = width * bytesPerPixel_ * 8U;
        return (bits + pad_ - 1U) / pad_ * pad_ / 8U;
    }
    void Store(std::uint8_t* at, std::uint32_t pixel) const {
        for (std::size_t i = 0; i < bytesPerPixel_; ++i) {
            const std::size_t shift = 8U * (msbFirst_ ? bytesPerPixel_ - 1U - i : i);
            at[i] = static_cast<std::uint8_t>(pixel >> shift);
        }
    }
    [[nodiscard]] std::size_t BytesPerPixel() const { return bytesPerPixel_; }

private:
    struct Channel {
        explicit Channel(std::uint32_t channelMask) : mask(channelMask) {
            while (((mask >> shift) & 1U) == 0U) {
                ++shift;
            }
        }
        [[nodiscard]] std::uint32_t Place(std::uint32_t value) const {
            return ((value & 0xFFU) << shift) & mask;
        }
        std::uint32_t mask;
        int shift = 0;
    };
    Channel red_;
    Channel green_;
    Channel blue_;
    std::size_t bytesPerPixel_;
    std::size_t pad_;
    bool msbFirst_;
};

bool EightBitsPerChannel(const xcb_visualtype_t& visual) {
    for (const std::uint32_t mask : {visual.red_mask, visual.green_mask, visual.blue_mask}) {
        if (__builtin_popcount(mask) != 8) {
            return false;
        }
    }
    return true;
}

class App {
public:
    explicit App(Options options) : options_(std::move(options)), pattern_(options_.pattern) {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_) != 0) {
            Die("cannot connect to the X display in DISPLAY");
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        ChooseVisual();
        CreateWindow();
    }

    ~App() { xcb_disconnect(connection_); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int Run() {
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
        for (;;) {
            const auto event = Own(xcb_wait_for_event(connection_));
            if (!event) {
                std::fprintf(stderr, "prismet_xpattern: lost the X connection\n");
                return 1;
            }
            if (const auto done = Handle(*event)) {
                return *done;
            }
        }
    }

private:
    xcb_atom_t Atom(std::string_view name) {
        const auto reply = Own(xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        if (!reply) {
            Die("cannot intern " + std::string(name));
        }
        return reply->atom;
    }

    void ChooseVisual() {
        // Exact colours need 8 bits per channel; prefer the root visual so the window shares
        // the screen's format.
        const xcb_visualtype_t* chosen = nullptr;
        std::uint8_t depth = 0;
        for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem != 0;
             xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0;
                 xcb_visualtype_next(&visuals)) {
                const xcb_visualtype_t& v = *visuals.data;
                if (depths.data->depth != 24 || v._class != XCB_VISUAL_CLASS_TRUE_COLOR ||
                    !EightBitsPerChannel(v)) {
                    continue;
                }
                if (chosen == nullptr || v.visual_id == screen_->root_visual) {
                    chosen = visuals.data;
                    depth = depths.data->depth;
                }
            }
        }
        if (chosen == nullptr) {
            Die("the screen has no 24-bit TrueColor visual");
        }
        visual_ = chosen->visual_id;
        depth_ = depth;
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const xcb_format_t* format = nullptr;
        for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0;
             xcb_format_next(&formats)) {
            if (formats.data->depth == depth_) {
                format = formats.data;
            }
        }
        if (format == nullptr || format->bits_per_pixel % 8 != 0) {
            Die("no usable pixmap format for depth 24");
        }
        pixelFormat_.emplace(*chosen, *format,
                             setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST);
    }

    void CreateWindow() {
        const Rect& g = options_.geometry;
        xcb_colormap_t colormap = screen_->default_colormap;
        if (visual_ != screen_->root_visual) {
            colormap = xcb_generate_id(connection_);
            xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen_->root,
                                visual_);
        }
        window_ = xcb_generate_id(connection_);
        const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
        // In the order of the XCB_CW_* bits.
        const std::uint32_t values[] = {0, options_.managed ? 0U : 1U, events, colormap};
        xcb_create_window(
            connection_, depth_, window_, screen_->root, static_cast<std::int16_t>(g.x),
            static_cast<std::int16_t>(g.y), static_cast<std::uint16_t>(g.width),
            static_cast<std::uint16_t>(g.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
            XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
            values);
        SetProperties();
        Paint(g.width, g.height);
    }

    void SetProperty(std::string_view name, xcb_atom_t type, std::uint8_t format,
                     std::uint32_t count, const void* data) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom(name), type, format,
                            count, data);
    }

    void SetProperties() {
        const Rect& g = options_.geometry;
        const std::string& title = options_.title;
        const auto titleLength = static_cast<std::uint32_t>(title.size());
        SetProperty("WM_NAME", XCB_ATOM_STRING, 8, titleLength, title.data());
        SetProperty("_NET_WM_NAME", Atom("UTF8_STRING"), 8, titleLength, title.data());
        std::string wmClass = "prismet_xpattern";
        wmClass.push_back('\0');
        wmClass += options_.className;
        wmClass.push_back('\0');
        SetProperty("WM_CLASS", XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(wmClass.size()),
                    wmClass.data());
        const auto pid = static_cast<std::uint32_t>(::getpid());
        SetProperty("_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
        deleteWindow_ = Atom("WM_DELETE_WINDOW");
        protocols_ = Atom("WM_PROTOCOLS");
        SetProperty("WM_PROTOCOLS", XCB_ATOM_ATOM, 32, 1, &deleteWindow_);

        // A fixed-size window at the position asked for: USPosition | USSize | PPosition |
        // PSize | PMinSize | PMaxSize.
        std::uint32_t normalHints[18] = {};
        normalHints[0] = 1U | 2U | 4U | 8U | 16U | 32U;
        normalHints[1] = static_cast<std::uint32_t>(g.x);
        normalHints[2] = static_cast<std::uint32_t>(g.y);
        normalHints[3] = normalHints[5] = normalHints[7] = static_cast<std::uint32_t>(g.width);
        normalHints[4] = normalHints[6] = normalHints[8] = static_cast<std::uint32_t>(g.height);
        SetProperty("WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, 32, 18, normalHints);
        // InputHint | StateHint: accepts focus, starts normal.
        const std::uint32_t wmHints[9] = {1U | 2U, 1U, 1U, 0, 0, 0, 0, 0, 0};
        SetProperty("WM_HINTS", XCB_ATOM_WM_HINTS, 32, 9, wmHints);
    }

    // Renders the pattern into a pixmap that becomes the window background, so the server
    // itself repaints any exposed area with the exact pixels.
    void Paint(int width, int height) {
        if (pixmap_ != 0) {
            xcb_free_pixmap(connection_, pixmap_);
        }
        pixmap_ = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, depth_, pixmap_, window_, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height));
        if (gc_ == 0) {
            gc_ = xcb_generate_id(connection_);
            xcb_create_gc(connection_, gc_, pixmap_, 0, nullptr);
        }
        const PixelFormat& format = *pixelFormat_;
        const auto w = static_cast<std::size_t>(width);
        const std::size_t stride = format.Stride(w);
        // Stay well inside the request size limit (reported in 4-byte units).
        const std::size_t maxBytes =
            static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4U - 1024U;
        const int rowsPerRequest = std::max(1, static_cast<int>(maxBytes / stride));
        std::vector<std::uint8_t> data;
        for (int top = 0; top < height; top += rowsPerRequest) {
            const int rows = std::min(rowsPerRequest, height - top);
            data.assign(stride * static_cast<std::size_t>(rows), 0);
            for (int row = 0; row < rows; ++row) {
                std::uint8_t* line = data.data() + stride * static_cast<std::size_t>(row);
                for (int x = 0; x < width; ++x) {
                    format.Store(line + static_cast<std::size_t>(x) * format.BytesPerPixel(),
                                 format.Pixel(pattern_.At(x, top + row)));
                }
            }
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_,
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                          static_cast<std::int16_t>(top), 0, depth_,
                          static_cast<std::uint32_t>(data.size()), data.data());
        }
        xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
        width_ = width;
        height_ = height;
    }

    void Sync() {
        Own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void Report(const std::string& line) {
        if (options_.reportInput) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }

    static std::string Hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", value);
        return text;
    }

    std::uint32_t Keysym(xcb_keycode_t code) {
        if (keymap_.empty()) {
            const xcb_setup_t* setup = xcb_get_setup(connection_);
            minKeycode_ = setup->min_keycode;
            const auto count = static_cast<std::uint8_t>(setup->max_keycode - minKeycode_ + 1);
            const auto reply = Own(xcb_get_keyboard_mapping_reply(
                connection_, xcb_get_keyboard_mapping(connection_, minKeycode_, count), nullptr));
            if (!reply) {
                return 0;
            }
            perCode_ = reply->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
            keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        }
        const std::size_t index = static_cast<std::size_t>(code - minKeycode_) * perCode_;
        return index < keymap_.size() ? keymap_[index] : 0;
    }

    // Returns an exit code when the program should end.
    std::optional<int> Handle(const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7F) {
        case XCB_EXPOSE: {
            const auto& e = reinterpret_cast<const xcb_expose_event_t&>(event);
            xcb_copy_area(connection_, pixmap_, window_, gc_, static_cast<std::int16_t>(e.x),
                          static_cast<std::int16_t>(e.y), static_cast<std::int16_t>(e.x),
                          static_cast<std::int16_t>(e.y), e.width, e.height);
            if (e.count == 0 && !ready_) {
                Sync();
                ready_ = true;
                std::printf("ready %u\n", window_);
                std::fflush(stdout);
            } else {
                xcb_flush(connection_);
            }
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (e.window == window_ && (e.width != width_ || e.height != height_)) {
                Paint(e.width, e.height);
                xcb_clear_area(connection_, 1, window_, 0, 0, 0, 0);
                xcb_flush(connection_);
            }
            break;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(event);
            const bool press = (event.response_type & 0x7F) == XCB_KEY_PRESS;
            Report(std::string(press ? "key-press " : "key-release ") + std::to_string(e.detail) +
                   " " + Hex(e.state) + " " + Hex(Keysym(e.detail)));
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto& e = reinterpret_cast<const xcb_button_press_event_t&>(event);
            const bool press = (event.response_type & 0x7F) == XCB_BUTTON_PRESS;
            Report(std::string(press ? "button-press " : "button-release ") +
                   std::to_string(e.detail) + " " + Hex(e.state) + " " + std::to_string(e.event_x) +
                   " " + std::to_string(e.event_y));
            break;
        }
        case XCB_MAPPING_NOTIFY:
            // xdotool may borrow a spare keycode for a keysym the map lacks.
            keymap_.clear();
            break;
        case XCB_CLIENT_MESSAGE: {
            const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
            if (e.type == protocols_ && e.data.data32[0] == deleteWindow_) {
                std::printf("closed\n");
                std::fflush(stdout);
                return 0;
            }
            break;
        }
        default:
            break;
        }
        return std::nullopt;
    }

    Options options_;
    Pattern pattern_;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_visualid_t visual_ = 0;
    std::uint8_t depth_ = 0;
    std::optional<PixelFormat> pixelFormat_;
    xcb_window_t window_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool ready_ = false;
    xcb_atom_t protocols_ = 0;
    xcb_atom_t deleteWindow_ = 0;
    std::vector<xcb_keysym_t> keymap_;
    xcb_keycode_t minKeycode_ = 0;
    std::size_t perCode_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    App app(ParseOptions(argc, argv));
    return app.Run();
}
