/*
 * Injects keyboard and pointer input into an X server through XTEST, one call at a time or from a
 * text script. Key and Button both go through Fake, which sends the request and records the
 * keycode or button in a held set; Play and the destructor use these sets to release what is still
 * down. Keycode searches the mapping that the constructor loads, so later changes to the server's
 * keyboard are not seen. Requests are sent without checking, and their errors surface only when
 * Sync reads them.
 */
#include "XInput.h"

#include "XcbReply.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

namespace prismet::xtest {
namespace {

// The keysyms scripts are made of, by the names X gives them.
std::optional<std::uint32_t> KeysymNamed(const std::string& name) {
    // Built on the first call and reused after that. Capital letters are not in the table, so a
    // script gives them in hex, such as 0x41 for A.
    static const std::map<std::string, std::uint32_t, std::less<>> names = [] {
        std::map<std::string, std::uint32_t, std::less<>> table{
            {"Return", XK_Return},
            {"KP_Enter", XK_KP_Enter},
            {"Tab", XK_Tab},
            {"ISO_Left_Tab", 0xfe20},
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
        for (std::uint32_t i = 0; i < 12; ++i)
            table["F" + std::to_string(i + 1)] = XK_F1 + i;
        // Latin-1 letters and digits are their own keysyms.
        for (char c = 'a'; c <= 'z'; ++c)
            table[std::string(1, c)] = static_cast<std::uint32_t>(c);
        for (char c = '0'; c <= '9'; ++c)
            table[std::string(1, c)] = static_cast<std::uint32_t>(c);
        return table;
    }();
    if (const auto it = names.find(name); it != names.end())
        return it->second;
    // Names outside the table may be hex: "0xff0d" gives 65293, the value of Return. Trailing
    // characters, as in "0x41z", and a value of zero are refused.
    if (name.rfind("0x", 0) == 0 && name.size() > 2) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(name.c_str() + 2, &end, 16);
        if (*end == '\0' && value > 0)
            return static_cast<std::uint32_t>(value);
    }
    return std::nullopt;
}

// Parses a whole decimal number, sign allowed: "-5" gives -5, "5x" gives nothing. Empty text needs
// its own test, because strtol then stops at the terminator just as it does after a valid number.
std::optional<long> Number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0')
        return std::nullopt;
    return value;
}

// One parsed script line. The default kind is Sync, so a "sync" line needs nothing filled in.
struct Step {
    enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Move, Sync, Sleep };
    Kind What = Kind::Sync;
    // Keycode, button, or milliseconds to sleep.
    long Detail = 0;
    Point At{};

    // Whether the step counts towards syncEvery and the total that Play returns.
    bool Injects() const { return What != Kind::Sync && What != Kind::Sleep; }
};

} // namespace

XInput::XInput(const std::string& display) : X_(display) {
    // The reply is cached by libxcb and belongs to the connection, so it must not be freed here.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(X_.Raw(), &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0)
        throw std::runtime_error("the X server on " + display + " has no XTEST extension");
    LoadKeyboardMapping();
}

XInput::~XInput() {
    // Loops over a copy, because Button erases each entry from ButtonsHeld_ and would invalidate
    // the iterator of a loop over the set itself. The key loop below copies for the same reason.
    for (const std::uint8_t button : std::set(ButtonsHeld_))
        Button(button, false);
    for (const std::uint8_t key : std::set(KeysHeld_))
        Key(key, false);
    xcb_flush(X_.Raw());
}

void XInput::LoadKeyboardMapping() {
    const xcb_setup_t* setup = xcb_get_setup(X_.Raw());
    MinKeycode_ = setup->min_keycode;
    // Both ends of the range count: keycodes 8 to 255 make 248.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - MinKeycode_ + 1);
    const XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        X_.Raw(), xcb_get_keyboard_mapping(X_.Raw(), MinKeycode_, count), nullptr));
    if (!reply)
        throw std::runtime_error("cannot read the keyboard mapping");
    // At least 1, since Keycode steps and divides by this value.
    PerKeycode_ = std::max<std::size_t>(1, reply->keysyms_per_keycode);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    // Copied out, because the keysyms live inside the reply and go away with it.
    Keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
}

// Coordinates travel as 16-bit values, so they are clamped instead of wrapping: 40000 becomes
// 32767.
void XInput::QueueMove(Point to) {
    // Detail 0: absolute, relative to the root window.
    xcb_test_fake_input(X_.Raw(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, X_.Root(),
                        static_cast<std::int16_t>(std::clamp(to.X, -32768, 32767)),
                        static_cast<std::int16_t>(std::clamp(to.Y, -32768, 32767)), 0);
}

void XInput::Move(Point to) {
    QueueMove(to);
    xcb_flush(X_.Raw());
}

void XInput::MoveAlong(const std::vector<Point>& path) {
    for (const Point to : path)
        QueueMove(to);
    xcb_flush(X_.Raw());
}

void XInput::Warp(Point to, int screen) {
    // With no source window the warp is unconditional, and the position is relative to the root of
    // the given screen.
    xcb_warp_pointer(X_.Raw(), XCB_NONE, X_.Root(screen), 0, 0, 0, 0,
                     static_cast<std::int16_t>(std::clamp(to.X, -32768, 32767)),
                     static_cast<std::int16_t>(std::clamp(to.Y, -32768, 32767)));
    xcb_flush(X_.Raw());
}

// Sends one press or release and keeps `held` in step with it. As a set it holds a repeated press
// once, so a single release clears it.
void XInput::Fake(std::uint8_t type, std::uint8_t detail, bool press,
                  std::set<std::uint8_t>& held) {
    xcb_test_fake_input(X_.Raw(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (press)
        held.insert(detail);
    else
        held.erase(detail);
    xcb_flush(X_.Raw());
}

void XInput::Key(std::uint8_t keycode, bool press) {
    Fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, press, KeysHeld_);
}

void XInput::Button(std::uint8_t button, bool press) {
    Fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, press, ButtonsHeld_);
}

// Keymap_ holds PerKeycode_ entries per key, one key after another. The outer loop runs over
// columns, so every key's unshifted entry is tried before any shifted one. With 7 entries per key
// and a first keycode of 8, index 210 is column 0 of keycode 8 + 210 / 7 = 38. A match in a later
// column returns only the key; the caller must hold the modifier.
std::uint8_t XInput::Keycode(std::uint32_t keysym) const {
    for (std::size_t column = 0; column < PerKeycode_; ++column)
        for (std::size_t index = column; index < Keymap_.size(); index += PerKeycode_)
            if (Keymap_[index] == keysym)
                return static_cast<std::uint8_t>(MinKeycode_ + index / PerKeycode_);
    throw std::runtime_error("no key of the X server's keyboard carries keysym " +
                             std::to_string(keysym));
}

void XInput::Sync() {
    // The round trip comes first, so that errors for earlier requests have already arrived when
    // the queue is polled. A throw below leaves later events queued for the next call.
    X_.Sync();
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(X_.Raw())}) {
        // Nothing is selected, so only errors (and MappingNotify, sent to all) arrive.
        if (event->response_type == 0) {
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
            throw std::runtime_error("X error " + std::to_string(error->error_code) +
                                     " for request " + std::to_string(error->major_code) + "." +
                                     std::to_string(error->minor_code));
        }
    }
}

long XInput::Play(std::string_view script, int syncEvery, std::chrono::microseconds pause) {
    std::vector<Step> steps;
    std::istringstream lines{std::string(script)};
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Always throws, so the code after a failed check can rely on the value being present.
        const auto fail = [&](const std::string& why) {
            throw std::invalid_argument("line " + std::to_string(number) + " (" + line +
                                        "): " + why);
        };
        std::istringstream words(line);
        std::string verb;
        // Leading blanks are skipped by the extraction, so an indented # also starts a comment.
        if (!(words >> verb) || verb[0] == '#')
            continue;
        std::vector<std::string> args;
        for (std::string arg; words >> arg;)
            args.push_back(arg);
        const auto need = [&](std::size_t n) {
            if (args.size() != n)
                fail("takes " + std::to_string(n) + " argument(s)");
        };
        Step step;
        if (verb == "down" || verb == "up") {
            need(1);
            const auto keysym = KeysymNamed(args[0]);
            if (!keysym)
                fail("unknown keysym");
            // Looking the keycode up while parsing makes a keysym that no key carries throw before
            // anything is injected.
            step = {verb == "down" ? Step::Kind::KeyDown : Step::Kind::KeyUp, Keycode(*keysym)};
        } else if (verb == "press" || verb == "release") {
            need(1);
            const auto button = Number(args[0]);
            // This range lets the button fit the 8-bit detail used when playing.
            if (!button || *button < 1 || *button > 255)
                fail("not a button number");
            step = {verb == "press" ? Step::Kind::ButtonDown : Step::Kind::ButtonUp, *button};
        } else if (verb == "move") {
            need(2);
            const auto x = Number(args[0]);
            const auto y = Number(args[1]);
            if (!x || !y)
                fail("not a position");
            step = {Step::Kind::Move, 0, {static_cast<int>(*x), static_cast<int>(*y)}};
        } else if (verb == "sync") {
            need(0);
        } else if (verb == "sleep") {
            need(1);
            const auto ms = Number(args[0]);
            if (!ms || *ms < 0 || *ms > 60000)
                fail("not a pause in milliseconds (0 to 60000)");
            step = {Step::Kind::Sleep, *ms};
        } else {
            fail("unknown event " + verb);
        }
        steps.push_back(step);
    }

    // Parsing has succeeded for every line by now; input is sent only from here on.
    long injected = 0;
    for (const Step& step : steps) {
        const auto detail = static_cast<std::uint8_t>(step.Detail);
        switch (step.What) {
        case Step::Kind::KeyDown:
        case Step::Kind::KeyUp:
            Key(detail, step.What == Step::Kind::KeyDown);
            break;
        case Step::Kind::ButtonDown:
        case Step::Kind::ButtonUp:
            Button(detail, step.What == Step::Kind::ButtonDown);
            break;
        case Step::Kind::Move:
            Move(step.At);
            break;
        case Step::Kind::Sync:
            Sync();
            break;
        case Step::Kind::Sleep:
            // Syncing first makes the pause start after the server has handled the earlier events.
            Sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(step.Detail));
            break;
        }
        // With syncEvery 50, a script of 120 events syncs and pauses after the 50th and the 100th.
        // Zero or less counts as 1, which also keeps the modulo from dividing by zero.
        if (step.Injects() && ++injected % std::max(1, syncEvery) == 0) {
            Sync();
            std::this_thread::sleep_for(pause);
        }
    }
    // Releases what the script left down, buttons before keys. These releases are not in the
    // returned count. If a Sync above throws, this is not reached and the held sets stay filled
    // for the destructor.
    for (const std::uint8_t button : std::set(ButtonsHeld_))
        Button(button, false);
    for (const std::uint8_t key : std::set(KeysHeld_))
        Key(key, false);
    Sync();
    return injected;
}

} // namespace prismet::xtest
