// prismet_xstorm: injects a scripted list of input events through XTEST, so a test can fire tens
// of thousands of keys and clicks in seconds, where a tool run per event would take minutes.
// The whole script is checked (every keysym found on the keyboard) before anything is sent, so a
// bad script injects nothing. Prints "injected N events" and exits 0 once the server has
// processed them all; keys and buttons the script left held are released first.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/keysymdef.h>

namespace {

// Defaults, number ranges and verbs are repeated here by hand, so a change in main or ParseScript
// has to be made here as well. It is a string literal, so its data() ends in a zero and can go
// straight to fputs.
constexpr std::string_view kUsage =
    "usage: prismet_xstorm [--sync-every N] [--pause-us U] SCRIPT|-\n"
    "SCRIPT has one event a line (blank lines and lines starting with # are skipped):\n"
    "  down KEYSYM | up KEYSYM   the key carrying KEYSYM (a name such as Return, Control_R, a,\n"
    "                            or 0xHEX); the modifiers held decide what it types\n"
    "  press N | release N       pointer button N (1 to 255)\n"
    "  move X Y                  pointer to root position (X, Y)\n"
    "  sync                      wait until the server has processed everything sent\n"
    "  sleep MS                  sync, then pause for MS milliseconds\n"
    "Every N events (default 50) it syncs and pauses U microseconds (default 200), so the\n"
    "clients receiving the storm are not buried in it.\n";

// Exit code 1 stands for trouble with the X server, 2 for a bad command line or script. It leaves
// through std::exit, so destructors of locals in main, Injector's among them, do not run.
[[noreturn]] void Die(int code, const std::string& message) {
    std::fprintf(stderr, "prismet_xstorm: %s\n", message.c_str());
    std::exit(code);
}

// XCB replies and events are allocated with malloc and belong to the caller, hence free as the
// deleter instead of delete.
template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// A null reply is fine here: the pointer is then empty, tests false and frees nothing.
template <typename Reply> ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// The keysyms a storm is made of, by the names X uses for them.
const std::map<std::string, xcb_keysym_t, std::less<>>& KeysymNames() {
    // Built on the first call and kept for the whole run, so the reference handed out stays valid.
    static const std::map<std::string, xcb_keysym_t, std::less<>> names = [] {
        std::map<std::string, xcb_keysym_t, std::less<>> table{
            {"Return", XK_Return},
            {"KP_Enter", XK_KP_Enter},
            {"Tab", XK_Tab},
            {"ISO_Left_Tab", XK_ISO_Left_Tab},
            {"Escape", XK_Escape},
            {"space", XK_space},
            {"BackSpace", XK_BackSpace},
            {"Delete", XK_Delete},
            {"Insert", XK_Insert},
            {"Home", XK_Home},
            {"End", XK_End},
            {"Prior", XK_Prior},
            {"Next", XK_Next},
            {"Left", XK_Left},
            {"Right", XK_Right},
            {"Up", XK_Up},
            {"Down", XK_Down},
            {"Menu", XK_Menu},
            {"Shift_L", XK_Shift_L},
            {"Shift_R", XK_Shift_R},
            {"Control_L", XK_Control_L},
            {"Control_R", XK_Control_R},
            {"Alt_L", XK_Alt_L},
            {"Alt_R", XK_Alt_R},
            {"Super_L", XK_Super_L},
            {"Super_R", XK_Super_R},
        };
        // The keysyms of F1 to F12 are consecutive, so i = 4 gives the name F5 and XK_F1 + 4,
        // which is XK_F5.
        for (xcb_keysym_t i = 0; i < 12; ++i) {
            table["F" + std::to_string(i + 1)] = XK_F1 + i;
        }
        // Latin-1 letters and digits are their own keysyms.
        for (char c = 'a'; c <= 'z'; ++c) {
            // Only small letters get a name. A capital is typed by holding Shift_L around the
            // small letter, or named by its number, such as 0x41 for A.
            table[std::string(1, c)] = static_cast<xcb_keysym_t>(c);
        }
        for (char c = '0'; c <= '9'; ++c) {
            table[std::string(1, c)] = static_cast<xcb_keysym_t>(c);
        }
        return table;
    }();
    return names;
}

// Accepts text only if the whole of it is one number that fits a long: "12" gives 12, while "12x"
// and an overflowing value give nullopt. Callers check the range themselves.
std::optional<long> ParseNumber(const std::string& text, int base = 10) {
    if (text.empty()) {
        // strtol would read empty text as 0 and stop at its end, which the test below could not
        // tell from a real zero.
        return std::nullopt;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number fail.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, base);
    if (*end != '\0' || errno != 0) {
        return std::nullopt;
    }
    return value;
}

// One parsed script line. It is filled by position, as in {Kind::Move, 0, x, y}, so the order of
// the fields matters.
struct Event {
    // Inject uses the first four values as numbers: 0 and 1 are keys, 2 and 3 buttons, and the
    // even one of each pair is the press. Keep them first and in this order.
    enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Move, Sync, Sleep };
    Kind kind = Kind::Sync;
    // Keycode, button, or milliseconds to sleep.
    long detail = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;

    // Tells events that reach the server as input from those that only wait; main counts only the
    // former.
    [[nodiscard]] bool Injects() const { return kind != Kind::Sync && kind != Kind::Sleep; }
};

// Owns the connection, the keyboard mapping read at the start, and the record of what is held
// down. Keycode serves the parser before anything is sent; then come Inject, ReleaseAll and a last
// Sync, in that order.
class Injector {
public:
    Injector() {
        connection_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for.
        if (xcb_connection_has_error(connection_) != 0) {
            Die(1, "cannot connect to the X display in DISPLAY");
        }
        // The root of the first screen, against which Move positions are measured.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // This reply is cached by XCB and belongs to the connection, so unlike the others it must
        // not go through Own.
        const xcb_query_extension_reply_t* xtest =
            xcb_get_extension_data(connection_, &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) {
            Die(1, "the X server has no XTEST extension");
        }
        LoadKeyboardMapping();
    }
    ~Injector() { xcb_disconnect(connection_); }
    // A copy would disconnect the same connection a second time.
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // The keycode to press for `keysym`: one that carries it unshifted if there is one, as a
    // user would reach it, else any that carries it at all.
    [[nodiscard]] std::optional<xcb_keycode_t> Keycode(xcb_keysym_t keysym) const {
        // Columns form the outer loop so that every key's unshifted symbol is tried before any
        // shifted one. Where one key carries a and A, asking for A finds nothing in column 0 and
        // then that key in column 1; the result is the same keycode as for a, and the script must
        // hold Shift. Within a column the lowest keycode wins.
        for (std::size_t column = 0; column < perCode_; ++column) {
            for (std::size_t code = 0; code * perCode_ < keymap_.size(); ++code) {
                // The table is flat, perCode_ entries for each key. With a lowest keycode of 8 and
                // 4 entries per key, column 1 of keycode 38 is at (38 - 8) * 4 + 1 = 121.
                if (keymap_[code * perCode_ + column] == keysym) {
                    return static_cast<xcb_keycode_t>(minKeycode_ + code);
                }
            }
        }
        return std::nullopt;
    }

    void Inject(const Event& event) {
        switch (event.kind) {
        case Event::Kind::KeyDown:
        case Event::Kind::KeyUp:
        case Event::Kind::ButtonDown:
        case Event::Kind::ButtonUp: {
            // Indexed by the event's kind, so it must follow the order of the enum.
            static constexpr std::uint8_t types[] = {XCB_KEY_PRESS, XCB_KEY_RELEASE,
                                                     XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE};
            // Nothing is lost here: keycodes are 8 bits wide and the parser keeps buttons within 1
            // to 255.
            const auto detail = static_cast<std::uint8_t>(event.detail);
            const auto kind = static_cast<std::size_t>(event.kind);
            // The request is sent unchecked, so an error does not show here but comes in with the
            // events, where Sync finds it. XCB_CURRENT_TIME is 0, which XTEST takes as no delay.
            xcb_test_fake_input(connection_, types[kind], detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                0);
            // ButtonDown is 2, so it goes to buttonsHeld_ and, being even, is inserted; KeyUp is 1
            // and is erased from keysHeld_. A set holds a repeated press once, so one release
            // clears it, and releasing something not held changes nothing.
            std::set<std::uint8_t>& held = kind < 2 ? keysHeld_ : buttonsHeld_;
            if (kind % 2 == 0) {
                held.insert(detail);
            } else {
                held.erase(detail);
            }
            break;
        }
        case Event::Kind::Move:
            // Detail 0: absolute, relative to `root`.
            xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, event.x,
                                event.y, 0);
            break;
        case Event::Kind::Sync:
            Sync();
            break;
        case Event::Kind::Sleep:
            // Without this the events before the pause could still sit in XCB's buffer and arrive
            // only after it.
            Sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(event.detail));
            break;
        }
    }

    // Lets go of whatever is still held, so a storm cut short leaves no stuck Ctrl behind.
    void ReleaseAll() {
        // Loops over a copy because Inject erases each button from the set itself, which would
        // invalidate the iterator in use.
        for (const std::uint8_t button : std::set(buttonsHeld_)) {
            Inject({Event::Kind::ButtonUp, button});
        }
        for (const std::uint8_t key : std::set(keysHeld_)) {
            Inject({Event::Kind::KeyUp, key});
        }
    }

    // Returns once the server has processed everything sent so far; dies on an X error, which
    // would mean the storm is not what the script said.
    void Sync() {
        // The request is harmless and its answer is not used. Waiting for it flushes the buffer,
        // and as the server handles a client's requests in order, the answer proves that the
        // earlier ones are done.
        const auto reply =
            Own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        if (!reply || xcb_connection_has_error(connection_) != 0) {
            Die(1, "lost the connection to the X server");
        }
        // Errors of earlier requests come before the reply above, so they are already queued and
        // this loop finds them without waiting.
        while (const auto event = Own(xcb_poll_for_event(connection_))) {
            // Nothing is selected, so only errors (and MappingNotify, sent to everyone) arrive.
            if (event->response_type == 0) {
                const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
                Die(1, "X error " + std::to_string(error->error_code) + " for request " +
                           std::to_string(error->major_code) + "." +
                           std::to_string(error->minor_code));
            }
        }
    }

private:
    void LoadKeyboardMapping() {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        minKeycode_ = setup->min_keycode;
        // The range includes both ends: keycodes 8 to 255 make 248, which still fits the 8 bits
        // the request has for it.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - minKeycode_ + 1);
        const auto reply = Own(xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, minKeycode_, count), nullptr));
        if (!reply) {
            Die(1, "cannot read the keyboard mapping");
        }
        perCode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        // Copied because syms points into the reply, which is freed on return.
        keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_keysym_t> keymap_;
    xcb_keycode_t minKeycode_ = 0;
    std::size_t perCode_ = 0;
    // What has been pressed and not yet released by this program; Inject keeps both sets and
    // ReleaseAll empties them.
    std::set<std::uint8_t> keysHeld_;
    std::set<std::uint8_t> buttonsHeld_;
};

// Names are tried first, then hexadecimal after "0x", so "a" and "0x61" give the same keysym.
std::optional<xcb_keysym_t> ParseKeysym(const std::string& text) {
    const auto& names = KeysymNames();
    if (const auto it = names.find(text); it != names.end()) {
        return it->second;
    }
    if (text.rfind("0x", 0) == 0) {
        // Zero is refused because it is NoSymbol, which fills the empty places of the keyboard
        // mapping; Keycode would match one of those and return an unrelated key.
        if (const auto value = ParseNumber(text.substr(2), 16); value && *value > 0) {
            return static_cast<xcb_keysym_t>(*value);
        }
    }
    return std::nullopt;
}

// Turns the script into events or ends the program at the first bad line. Keysyms become keycodes
// here, so the injector must already have its mapping.
std::vector<Event> ParseScript(std::istream& in, const Injector& injector) {
    std::vector<Event> events;
    std::string line;
    // Skipped lines count too, so the number in a message is the line's place in the script.
    for (int number = 1; std::getline(in, line); ++number) {
        // Never returns, since Die exits. The code below relies on that when it reads an optional
        // right after its check.
        const auto fail = [&](const std::string& why) {
            Die(2, "line " + std::to_string(number) + " (" + line + "): " + why);
        };
        std::istringstream words(line);
        std::string verb;
        // The verb is read past leading blanks, so an indented # also starts a comment. A #
        // further along the line is an ordinary argument.
        if (!(words >> verb) || verb[0] == '#') {
            continue;
        }
        std::vector<std::string> args;
        for (std::string arg; words >> arg;) {
            args.push_back(arg);
        }
        const auto need = [&](std::size_t n) {
            if (args.size() != n) {
                fail("takes " + std::to_string(n) + " argument(s)");
            }
        };
        Event event;
        if (verb == "down" || verb == "up") {
            need(1);
            const auto keysym = ParseKeysym(args[0]);
            if (!keysym) {
                fail("unknown keysym");
            }
            const auto keycode = injector.Keycode(*keysym);
            if (!keycode) {
                fail("no key on this keyboard carries that keysym");
            }
            event = {verb == "down" ? Event::Kind::KeyDown : Event::Kind::KeyUp, *keycode};
        } else if (verb == "press" || verb == "release") {
            need(1);
            const auto button = ParseNumber(args[0]);
            // The button is later cut to 8 bits, where 256 would become 0.
            if (!button || *button < 1 || *button > 255) {
                fail("not a button number");
            }
            event = {verb == "press" ? Event::Kind::ButtonDown : Event::Kind::ButtonUp, *button};
        } else if (verb == "move") {
            need(2);
            const auto x = ParseNumber(args[0]);
            const auto y = ParseNumber(args[1]);
            // Checked before the casts below, which would turn 40000 into -25536.
            if (!x || !y || *x < INT16_MIN || *x > INT16_MAX || *y < INT16_MIN || *y > INT16_MAX) {
                fail("not a position");
            }
            event = {Event::Kind::Move, 0, static_cast<std::int16_t>(*x),
                     static_cast<std::int16_t>(*y)};
        } else if (verb == "sync") {
            need(0);
            event = {Event::Kind::Sync};
        } else if (verb == "sleep") {
            need(1);
            const auto ms = ParseNumber(args[0]);
            if (!ms || *ms < 0 || *ms > 60000) {
                fail("not a pause in milliseconds (0 to 60000)");
            }
            event = {Event::Kind::Sleep, *ms};
        } else {
            fail("unknown event " + verb);
        }
        events.push_back(event);
    }
    return events;
}

} // namespace

int main(int argc, char** argv) {
    long syncEvery = 50;
    long pauseUs = 200;
    std::optional<std::string> script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i on to it, so the loop does not read it
        // again as a script name.
        const auto value = [&]() -> long {
            const auto number = i + 1 < argc ? ParseNumber(argv[++i]) : std::nullopt;
            if (!number || *number < 0) {
                Die(2, arg + " needs a number\n" + std::string(kUsage));
            }
            return *number;
        };
        if (arg == "--sync-every") {
            // At least 1, because the value is a divisor in the injection loop.
            syncEvery = std::max(1L, value());
        } else if (arg == "--pause-us") {
            pauseUs = value();
        } else if (arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        } else if (!script && (arg == "-" || arg.rfind("--", 0) != 0)) {
            script = arg;
        } else {
            Die(2, "unexpected argument " + arg + "\n" + std::string(kUsage));
        }
    }
    if (!script) {
        Die(2, "no script given\n" + std::string(kUsage));
    }

    // Made before the script is read, because parsing looks up keycodes in its mapping.
    Injector injector;
    std::vector<Event> events;
    if (*script == "-") {
        events = ParseScript(std::cin, injector);
    } else {
        std::ifstream file(*script);
        if (!file) {
            Die(2, "cannot read " + *script);
        }
        events = ParseScript(file, injector);
    }

    long injected = 0;
    for (const Event& event : events) {
        injector.Inject(event);
        // Injects() is tested first, so sync and sleep lines do not advance the count. With 50 the
        // pause comes after the 50th injected event, the 100th and so on.
        if (event.Injects() && ++injected % syncEvery == 0) {
            injector.Sync();
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
    }
    // These releases go straight through Inject and are not part of the number printed.
    injector.ReleaseAll();
    // Sends the releases still buffered and reports any late X error, so the success line is
    // printed only after the server has handled everything.
    injector.Sync();
    std::printf("injected %ld events\n", injected);
    return 0;
}
