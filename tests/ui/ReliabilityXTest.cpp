// Prismet when things go wrong around it: the X server dies under it, there is no display to
// start on, or a storm of random keys and clicks hits its window.
#include "PrismetOnX.h"
#include "TextFile.h"
#include "XConnection.h"
#include "XInput.h"
#include "XPattern.h"
#include "XSession.h"

#include <QTest>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace prismet::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xtest::Point;
using xtest::Rect;
using xtest::XPattern;
using xtest::XSession;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- The two notations, read back -----------------------------------------------------------

// The colours the Delphi notation names instead of spelling out, as 0x00BBGGRR.
struct NamedColor {
    const char* Name;
    std::uint32_t Bgr;
};
constexpr std::array<NamedColor, 20> NamedColors{{
    {"clBlack", 0x000000}, {"clMaroon", 0x000080},     {"clGreen", 0x008000},
    {"clOlive", 0x008080}, {"clNavy", 0x800000},       {"clPurple", 0x800080},
    {"clTeal", 0x808000},  {"clGray", 0x808080},       {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},   {"clLime", 0x00FF00},       {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},  {"clFuchsia", 0xFF00FF},    {"clAqua", 0xFFFF00},
    {"clWhite", 0xFFFFFF}, {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6},
    {"clCream", 0xF0FBFF}, {"clMedGray", 0xA4A0A0},
}};

// 0xRRGGBB to 0x00BBGGRR and back: swapping the outer bytes goes either way.
constexpr std::uint32_t SwapRedBlue(std::uint32_t color) {
    return (color & 0xFFu) << 16 | (color & 0xFF00u) | (color >> 16 & 0xFFu);
}

std::string DelphiOf(std::uint32_t rgb) {
    const std::uint32_t bgr = SwapRedBlue(rgb);
    for (const NamedColor& named : NamedColors)
        if (named.Bgr == bgr)
            return named.Name;
    char text[16];
    std::snprintf(text, sizeof text, "$%08X", bgr);
    return text;
}

std::optional<std::uint32_t> UpperHex(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char digit : digits) {
        const auto at = std::string_view("0123456789ABCDEF").find(digit);
        if (at == std::string_view::npos)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(at);
    }
    return value;
}

// The screen colour (0xRRGGBB) a Delphi text stands for, or nullopt when the picker could not
// have shown it for any screen colour: hex digits where a name exists count as wrong too.
std::optional<std::uint32_t> ParseDelphi(const std::string& text) {
    for (const NamedColor& named : NamedColors)
        if (text == named.Name)
            return SwapRedBlue(named.Bgr);
    if (text.size() != 9 || text[0] != '$')
        return std::nullopt;
    const auto bgr = UpperHex(std::string_view(text).substr(1));
    if (!bgr || *bgr > 0xFFFFFFu)
        return std::nullopt;
    for (const NamedColor& named : NamedColors)
        if (named.Bgr == *bgr)
            return std::nullopt;
    return SwapRedBlue(*bgr);
}

std::optional<std::uint32_t> ParseHtml(const std::string& text) {
    if (text.size() != 7 || text[0] != '#')
        return std::nullopt;
    return UpperHex(std::string_view(text).substr(1));
}

// ---- The X server goes away ---------------------------------------------------------------

struct ServerDeath {
    const char* Name;
    int Signal;
};

class XServerDies : public testing::TestWithParam<ServerDeath> {};

// Whether `pid` is still a live `name` (by /proc/PID/comm, so a reused pid does not count).
bool Alive(pid_t pid, const std::string& name) {
    const auto comm = xtest::ReadTextFile("/proc/" + std::to_string(pid) + "/comm");
    return comm && comm->substr(0, comm->find('\n')) == name;
}

// Whether anything accepts connections on the Unix socket at `path` (whatever it would then
// make of an X client).
bool Listening(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool accepted =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

TEST_P(XServerDies, PrismetEndsByItselfWithAnErrorAndTheSessionStillCleansUp) {
    auto session = std::make_unique<XSession>(XSession::WithWindowManager());
    const pid_t server = session->ServerPid();
    const pid_t windowManager = session->WindowManagerPid();
    const std::filesystem::path dir = session->Dir();
    const std::filesystem::path socket =
        "/tmp/.X11-unix/X" + std::to_string(session->DisplayNumber());
    PrismetOnX app(*session);
    // Running its sampling loop, not just mapped.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(app.Proc().Running());

    const auto killedAt = Clock::now();
    ASSERT_EQ(::kill(server, GetParam().Signal), 0);
    const bool ended = app.Proc().Wait(5s);
    const long long took = MsSince(killedAt);
    const std::string log = xtest::ReadTextFile(dir / "prismet.log").value_or("(no log)");
    std::cout << "Prismet ended " << took << " ms after " << GetParam().Name
              << " to the X server; its log:\n"
              << log;
    ASSERT_TRUE(ended) << "still running 5 s after the X server died";
    EXPECT_FALSE(app.Proc().Signalled()) << app.Proc().Describe();
    EXPECT_NE(app.Proc().ExitCode(), 0) << app.Proc().Describe();
    EXPECT_NE(log.find("X11 connection broke"), std::string::npos);

    // The session's teardown copes with a server that is already gone.
    const auto stopAt = Clock::now();
    session.reset();
    std::cout << "session torn down in " << MsSince(stopAt) << " ms\n";
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    EXPECT_FALSE(Alive(server, "Xvfb"));
    EXPECT_FALSE(Alive(windowManager, "openbox"));
    // SIGTERM lets the server remove its socket. SIGKILL leaves it behind, which no one answers
    // on and the next server on that number replaces; it is removed here all the same, so runs
    // do not pile them up. A new server that took the number meanwhile answers on it.
    const bool stale = std::filesystem::exists(socket) && !Listening(socket);
    if (GetParam().Signal == SIGTERM) {
        EXPECT_FALSE(stale) << socket << " was left behind";
    } else if (stale) {
        std::cout << "removing the stale socket " << socket << " of the killed server\n";
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, XServerDies,
                         testing::Values(ServerDeath{"SIGTERM", SIGTERM},
                                         ServerDeath{"SIGKILL", SIGKILL}),
                         [](const testing::TestParamInfo<ServerDeath>& param) {
                             return std::string(param.param.Name);
                         });

// ---- No display at start ------------------------------------------------------------------

// A display nobody serves: no socket, no lock file and no answer.
std::string UnservedDisplay() {
    for (int number = 500; number < 1000; ++number) {
        const std::string n = std::to_string(number);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + n) &&
            !std::filesystem::exists("/tmp/.X" + n + "-lock") &&
            !xtest::XConnection::CanConnect(":" + n))
            return ":" + n;
    }
    throw std::runtime_error("no free display number between 500 and 999");
}

struct NoDisplay {
    std::string Name;
    // nullopt: DISPLAY unset.
    std::optional<std::string> Display;
    // What stderr must say about the display.
    std::string Mention;
};

std::vector<NoDisplay> NoDisplayCases() {
    const std::string unserved = UnservedDisplay();
    return {
        {"DISPLAY unset", std::nullopt, "(DISPLAY is not set)"},
        {"DISPLAY empty", "", "(DISPLAY is not set)"},
        {"nobody serves " + unserved, unserved, "\"" + unserved + "\""},
    };
}

// Runs the program on no display at all; `platform` is QT_QPA_PLATFORM, nullopt for unset.
void ExpectExitWithMessage(const NoDisplay& c, const std::optional<std::string>& platform) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("WAYLAND_DISPLAY");
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (c.Display)
        env.insert("DISPLAY", QString::fromStdString(*c.Display));
    if (platform)
        env.insert("QT_QPA_PLATFORM", QString::fromStdString(*platform));
    const auto start = Clock::now();
    const xtest::ChildProcess result = xtest::ChildProcess::Run({PRISMET_PROGRAM}, env, 10s);
    std::cout << c.Name << ", QT_QPA_PLATFORM " << platform.value_or("unset") << ": "
              << result.Describe() << " after " << MsSince(start) << " ms\n";
    ASSERT_FALSE(result.TimedOut()) << "still running after 10 s";
    EXPECT_TRUE(result.ExitedWith(1)) << result.Report();
    EXPECT_NE(result.Errors().find("prismet: cannot connect to the X display"), std::string::npos)
        << result.Errors();
    EXPECT_NE(result.Errors().find(c.Mention), std::string::npos) << result.Errors();
}

TEST(NoDisplayAtStart, ExitsWithCodeOneAndSaysWhichDisplay) {
    for (const NoDisplay& c : NoDisplayCases()) {
        SCOPED_TRACE(c.Name);
        ExpectExitWithMessage(c, std::nullopt);
    }
}

// Desktops that default to Wayland make users choose X11 explicitly, so the same clean exit
// is due with the platform named: no abort, no core dump.
TEST(NoDisplayAtStart, ExitsWithCodeOneEvenWithTheX11PlatformChosenExplicitly) {
    for (const NoDisplay& c : NoDisplayCases()) {
        SCOPED_TRACE(c.Name);
        ExpectExitWithMessage(c, "xcb");
    }
}

// ---- Input storm ----------------------------------------------------------------------------

// Keys a storm presses: everything a user might hit in a small dialog, and both Enter keys
// often enough that near misses of the chord (and, when allowed, the chord) come up a lot.
const std::vector<std::string>& StormKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> all{"Return", "KP_Enter",  "Tab",    "ISO_Left_Tab", "Escape",
                                     "space",  "BackSpace", "Delete", "Home",         "End",
                                     "Left",   "Right",     "Up",     "Down",         "F1",
                                     "F2",     "F3",        "Menu"};
        for (char c = 'a'; c <= 'z'; ++c)
            all.emplace_back(1, c);
        for (char c = '0'; c <= '9'; ++c)
            all.emplace_back(1, c);
        return all;
    }();
    return keys;
}

enum Modifier : std::size_t { ShiftL, ShiftR, ControlL, ControlR, AltL, AltR, ModifierCount };
constexpr std::array<const char*, ModifierCount> ModifierKeys{"Shift_L",   "Shift_R", "Control_L",
                                                              "Control_R", "Alt_L",   "Alt_R"};

// Where in the window a storm clicks (layout pixels): swatches, labels, arrow, divider and the
// fields; never the palette button (a modal dialog) or the link (a browser).
constexpr std::array<Rect, 9> ClickAreas{{
    PrismetOnX::Shape1,
    PrismetOnX::Shape2,
    PrismetOnX::DelphiColor,
    PrismetOnX::HTMLColor,
    {3, 88, 33, 13},
    {3, 112, 33, 13},
    {26, 48, 63, 13},
    {100, 48, 9, 22},
    {0, 72, 177, 2},
}};

// Writes storm scripts for prismet_xstorm from a seeded generator, and keeps the tally.
class StormWriter {
public:
    // `origin`: root position of the client area's layout pixel (0, 0). `targets`: where the
    // known colours are. `chords`: whether the storm may hold the capture chord.
    StormWriter(std::uint64_t seed, Point origin, std::vector<Point> targets, bool chords)
        : Random_(seed), Origin_(origin), Targets_(std::move(targets)), Chords_(chords) {}

    // `keyDowns` random key-downs, each followed by its key-up, amid modifier changes, button
    // presses and releases over the window and, with chords, captures over the known colours.
    // Ends with nothing held, any context menu closed and the pointer parked on the first known
    // colour, off the window.
    std::string Batch(int keyDowns) {
        Script_.clear();
        for (int i = 0; i < keyDowns; ++i) {
            if (Chance(0.12))
                MouseStep();
            if (Chords_ && Chance(0.05))
                Chord();
            else
                KeyStep();
        }
        if (Button_ != 0)
            Release(Button_);
        for (std::size_t m = 0; m < ModifierCount; ++m)
            if (Held_[m])
                Toggle(m);
        Tap("Escape");
        Tap("Escape");
        Move(Targets_[0]);
        Line("sync", false);
        return Script_;
    }

    [[nodiscard]] long Events() const { return Events_; }
    [[nodiscard]] long KeyDowns() const { return KeyDowns_; }
    [[nodiscard]] long NearMisses() const { return NearMisses_; }
    // Capture chords sent, by which Ctrl keys were held and which Enter key went down.
    [[nodiscard]] const std::map<std::string, long>& Captures() const { return Captures_; }

private:
    bool Chance(double p) { return std::bernoulli_distribution(p)(Random_); }
    std::size_t Pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(Random_);
    }
    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(Random_);
    }

    void Line(const std::string& line, bool injects = true) {
        Script_ += line;
        Script_ += '\n';
        Events_ += injects ? 1 : 0;
    }
    void Move(Point to) { Line("move " + std::to_string(to.X) + " " + std::to_string(to.Y)); }
    void Release(int button) {
        Line("release " + std::to_string(button));
        Button_ = 0;
    }
    void Toggle(std::size_t m) {
        Line(std::string(Held_[m] ? "up " : "down ") + ModifierKeys[m]);
        Held_[m] = !Held_[m];
    }
    void Hold(std::size_t m, bool held) {
        if (Held_[m] != held)
            Toggle(m);
    }
    [[nodiscard]] bool Ctrl() const { return Held_[ControlL] || Held_[ControlR]; }
    [[nodiscard]] bool Alt() const { return Held_[AltL] || Held_[AltR]; }
    [[nodiscard]] bool Shift() const { return Held_[ShiftL] || Held_[ShiftR]; }
    [[nodiscard]] bool ChordHeld() const { return Ctrl() && !Alt() && !Shift(); }
    static bool IsEnter(const std::string& key) { return key == "Return" || key == "KP_Enter"; }

    void Tap(const std::string& key) {
        if (IsEnter(key)) {
            if (ChordHeld()) {
                const char* ctrl = Held_[ControlL] && Held_[ControlR] ? "both Ctrl"
                                   : Held_[ControlL]                  ? "Control_L"
                                                                      : "Control_R";
                ++Captures_[std::string(ctrl) + "+" + key];
            } else {
                ++NearMisses_;
            }
        }
        Line("down " + key);
        Line("up " + key);
        ++KeyDowns_;
    }

    void KeyStep() {
        for (std::size_t m = 0; m < ModifierCount; ++m)
            if (Chance(0.2))
                Toggle(m);
        const std::vector<std::string>& keys = StormKeys();
        const std::string key =
            Chance(0.3) ? (Chance(0.5) ? "Return" : "KP_Enter") : keys[Pick(keys.size())];
        if (!Chords_ && IsEnter(key) && ChordHeld()) {
            // Turn it into a near miss: one modifier too many, or no Ctrl.
            switch (Pick(3)) {
            case 0:
                Hold(Chance(0.5) ? ShiftL : ShiftR, true);
                break;
            case 1:
                Hold(Chance(0.5) ? AltL : AltR, true);
                break;
            default:
                Hold(ControlL, false);
                Hold(ControlR, false);
                break;
            }
        }
        Tap(key);
    }

    // The pointer onto a known colour, then exactly the chord: one Ctrl key or both, either
    // Enter key. A button may still be held; buttons do not matter to the chord.
    void Chord() {
        Move(Targets_[Pick(Targets_.size())]);
        // Time for the picker's 10 ms sampling to see the colour.
        Line("sleep 15", false);
        for (const std::size_t m : {ShiftL, ShiftR, AltL, AltR})
            Hold(m, false);
        const int ctrl = Between(0, 2);
        Hold(ControlL, ctrl != 1);
        Hold(ControlR, ctrl != 0);
        Tap(Chance(0.5) ? "Return" : "KP_Enter");
    }

    void MouseStep() {
        if (Button_ == 0) {
            Move(RandomClickPoint());
            Button_ = Between(1, 3);
            Line("press " + std::to_string(Button_));
        } else {
            if (Chance(0.5))
                Move(RandomClickPoint());
            Release(Button_);
        }
    }

    Point RandomClickPoint() {
        const Rect& area = ClickAreas[Pick(ClickAreas.size())];
        return {Origin_.X + Between(area.X, area.Right() - 1),
                Origin_.Y + Between(area.Y, area.Bottom() - 1)};
    }

    std::mt19937_64 Random_;
    Point Origin_;
    std::vector<Point> Targets_;
    bool Chords_;
    std::string Script_;
    std::array<bool, ModifierCount> Held_{};
    int Button_ = 0;
    long Events_ = 0;
    long KeyDowns_ = 0;
    long NearMisses_ = 0;
    std::map<std::string, long> Captures_;
};

std::uint64_t StormSeed() {
    if (const char* text = std::getenv("PRISMET_STORM_SEED"); text != nullptr && *text != '\0')
        return std::stoull(text);
    std::random_device device;
    return std::uint64_t{device()} << 32 | device();
}

// Known colours in an 8 × 8 grid of 24-pixel squares at the screen's top-left, well away from
// the centred window: every named Delphi colour, then seeded random ones.
constexpr int GridSide = 8;
constexpr int SquareSize = 24;

class InputStorm : public testing::Test {
protected:
    void SetUp() override {
        Seed = StormSeed();
        std::cout << "storm seed " << Seed << " (PRISMET_STORM_SEED=" << Seed
                  << " repeats this storm)\n";
        RecordProperty("storm_seed", std::to_string(Seed));
        std::mt19937_64 random(Seed);
        std::vector<XPattern::ColorRect> rects;
        for (int i = 0; i < GridSide * GridSide; ++i) {
            const auto index = static_cast<std::size_t>(i);
            const std::uint32_t rgb = index < NamedColors.size()
                                          ? SwapRedBlue(NamedColors[index].Bgr)
                                          : static_cast<std::uint32_t>(random() & 0xFFFFFFu);
            const Rect square{i % GridSide * SquareSize, i / GridSide * SquareSize, SquareSize,
                              SquareSize};
            rects.push_back({square, rgb});
            Colors.push_back(rgb);
            Targets.push_back({square.X + SquareSize / 2, square.Y + SquareSize / 2});
        }
        Pattern.emplace(
            Session, XPattern::Rects(0x000000, rects),
            XPattern::Options{.Geometry = {0, 0, GridSide * SquareSize, GridSide * SquareSize}});
        // The fixture takes the first window of Prismet's it finds, which can be the live
        // swatch's native child window rather than the main one; then start it afresh.
        for (int attempt = 1;; ++attempt) {
            App.emplace(Session);
            const auto tops = TopLevels();
            if (std::find(tops.begin(), tops.end(), App->Window()) != tops.end())
                break;
            std::cout << "took a child window for the main one; starting Prismet again\n";
            ASSERT_LT(attempt, 5) << "never found Prismet's main window first";
            App.reset();
        }
        Origin = App->At(0, 0);
        Session.Tools().Activate(App->Window());
    }

    void TearDown() override { SaveScreenOnFailure(Session); }

    std::string Log() const { return App->Log(); }

    // Plays one script through XTEST; returns how long it took.
    long long Inject(const std::string& script) {
        const auto start = Clock::now();
        Storm.Play(script, 25, 300us);
        return MsSince(start);
    }

    // One batch of the storm, and the window back to a state where it can be read: alive,
    // caught up, pointer off the window (so no hint covers it), focused, no menu or dialog.
    void RunBatch(StormWriter& storm, int keyDowns) {
        const long eventsBefore = storm.Events();
        const auto batchStart = Clock::now();
        const long long took = Inject(storm.Batch(keyDowns));
        InjectMs += took;
        ASSERT_TRUE(App->Proc().Running()) << "Prismet died in the storm; its log:\n" << Log();
        App->WaitUntilCaughtUp();
        std::cout << "  batch of " << storm.Events() - eventsBefore << " events injected in "
                  << took << " ms, handled after " << MsSince(batchStart) << " ms\n";
        // The storm parked the pointer off the window already, so no hint covers it.
        if (Session.Tools().FocusedWindow() != App->Window()) {
            ++Refocused;
            Session.Tools().Activate(App->Window());
        }
        // Qt can put a field's context menu up only after the storm's closing Escapes have
        // gone by (a bare QLineEdit does the same), so Escape again while a popup shows; hints
        // go by themselves. A window the window manager handles (a dialog: the error box, or
        // the palette dialog, which must never open) is a finding, not something to escape.
        // Each Escape is itself handled only later, and a menu that came up meanwhile would
        // take the next click on the window (a click outside a menu only closes it), so the
        // check is made again once Prismet has caught up with the Escapes.
        const auto deadline = Clock::now() + 10s;
        for (bool escaped = true; escaped;) {
            escaped = false;
            while (OpenWindows() != 1 && Clock::now() < deadline) {
                ASSERT_TRUE(OnlyPopupsBesideTheMainWindow()) << "a dialog opened in the storm:\n"
                                                             << Windows();
                ++LateEscapes;
                escaped = true;
                Inject("down Escape\nup Escape\n");
                std::this_thread::sleep_for(500ms);
            }
            if (escaped)
                App->WaitUntilCaughtUp();
        }
        // xdotool can miss a window while a popup is being destroyed beside it: look again
        // before calling a count wrong.
        std::size_t open = OpenWindows();
        for (int look = 0; look < 20 && open != 1; ++look) {
            std::this_thread::sleep_for(100ms);
            open = OpenWindows();
        }
        EXPECT_EQ(open, 1u) << "a menu or hint stayed open after the storm:\n" << Windows();
        ASSERT_TRUE(App->Proc().Running()) << Log();
    }

    // Prismet's windows that are no part of another: the main one, and any menu, hint or
    // dialog. Depth 2 stops above the native child windows inside the frame.
    std::vector<xtest::WindowId> TopLevels() {
        return Session.Tools().FindWindows({.Pid = App->Proc().Pid(), .MaxDepth = 2});
    }

    // How many of those show now; a window vanishing while xdotool looks counts as "more".
    std::size_t OpenWindows() {
        try {
            return TopLevels().size();
        } catch (const std::runtime_error&) {
            return SIZE_MAX;
        }
    }

    // Whether every other window of Prismet's is override-redirect: menus and hints, which
    // the window manager never sees, unlike dialogs.
    bool OnlyPopupsBesideTheMainWindow() {
        std::vector<xtest::WindowId> windows;
        try {
            windows = TopLevels();
        } catch (const std::runtime_error&) {
            return true; // one vanished while xdotool looked: a popup closing
        }
        xcb_connection_t* c = Session.Connection().Raw();
        for (const xtest::WindowId window : windows) {
            if (window == App->Window())
                continue;
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
            // Gone meanwhile: a popup that closed.
            const bool popup = attributes == nullptr || attributes->override_redirect != 0;
            std::free(attributes);
            if (!popup)
                return false;
        }
        return true;
    }

    // Prismet's windows and the focus, for failure messages.
    std::string Windows() {
        std::string text = "focus on " + std::to_string(Session.Tools().FocusedWindow()) +
                           ", main window " + std::to_string(App->Window()) + "\n";
        try {
            for (const xtest::WindowId window : TopLevels()) {
                const auto geometry = Session.Tools().WindowGeometry(window);
                text += "  " + std::to_string(window) + " " +
                        Session.Tools().Property(window, "WM_CLASS").value_or("(no class)") + " " +
                        Session.Tools().Property(window, "_NET_WM_NAME").value_or("") + " " +
                        Session.Tools().Property(window, "_NET_WM_WINDOW_TYPE").value_or("") +
                        " at " + (std::ostringstream() << geometry.Client).str() + "\n";
            }
        } catch (const std::runtime_error& error) {
            text += std::string("  (") + error.what() + ")\n";
        }
        return text;
    }

    // xdotool's pointer query fails when the window under the pointer vanishes meanwhile (a
    // menu or hint closing), so a failure gets one retry.
    void MovePointer(Point to) {
        try {
            Session.Tools().MoveMouse(to);
        } catch (const std::runtime_error& error) {
            std::cout << "retrying a pointer move: " << error.what() << "\n";
            Session.Tools().MoveMouse(to);
        }
    }

    std::uint32_t CapturedSwatch() const { return App->PixelAt(160, 105); }

    // The chord itself, through the same injector, with the pointer on known colour `index`:
    // afterwards the swatch and both fields show exactly that colour.
    void ExpectChordCaptures(std::size_t index, const char* ctrl, const char* enter) {
        const std::uint32_t rgb = Colors[index];
        SCOPED_TRACE(std::string(ctrl) + "+" + enter + " over " + Hex(rgb));
        MovePointer(Targets[index]);
        ASSERT_TRUE(App->WaitForLiveColor(rgb));
        Inject("down " + std::string(ctrl) + "\ndown " + enter + "\nup " + enter + "\nup " + ctrl +
               "\n");
        EXPECT_TRUE(QTest::qWaitFor([&] { return CapturedSwatch() == rgb; }, 5000))
            << "the captured swatch shows " << Hex(CapturedSwatch()) << "; " << Windows();
        if (HasFailure() && CapturedSwatch() != rgb) {
            // Whether the window ignores the chord for good or missed just that one.
            Inject("down Control_L\ndown Return\nup Return\nup Control_L\n");
            std::this_thread::sleep_for(500ms);
            std::cout << "a second chord leaves the captured swatch at " << Hex(CapturedSwatch())
                      << "\n";
        }
        EXPECT_EQ(App->FieldText("DelphiColor"), DelphiOf(rgb));
        EXPECT_EQ(App->FieldText("HTMLColor"), Hex(rgb));
    }

    void ExpectCloseExitsZero() {
        Session.Tools().RequestClose(App->Window());
        ASSERT_TRUE(App->Proc().Wait(5s)) << "still running after the close request";
        EXPECT_TRUE(App->Proc().ExitedWith(0)) << App->Proc().Describe() << "\n" << Log();
    }

    void PrintTally(const StormWriter& storm, Clock::time_point start) const {
        std::cout << "storm: " << storm.Events() << " events (" << storm.KeyDowns()
                  << " key-downs, " << storm.NearMisses() << " Enter without the chord), "
                  << InjectMs << " ms injecting, " << MsSince(start)
                  << " ms with the checks; focus restored " << Refocused << " times, "
                  << LateEscapes << " Escapes for menus still open\n";
        for (const auto& [chord, count] : storm.Captures())
            std::cout << "  " << chord << ": " << count << "\n";
    }

    XSession Session{XSession::WithWindowManager()};
    std::uint64_t Seed = 0;
    std::vector<std::uint32_t> Colors;
    std::vector<Point> Targets;
    std::optional<XPattern> Pattern;
    std::optional<PrismetOnX> App;
    Point Origin;
    xtest::XInput Storm{Session.Display()};
    int Refocused = 0;
    int LateEscapes = 0;
    long long InjectMs = 0;
};

TEST_F(InputStorm, WithoutTheChordNothingIsCaptured) {
    StormWriter storm(Seed, Origin, Targets, /*chords=*/false);
    const auto start = Clock::now();
    for (int batch = 0; batch < 5 && !HasFailure(); ++batch) {
        SCOPED_TRACE("after batch " + std::to_string(batch));
        ASSERT_NO_FATAL_FAILURE(RunBatch(storm, 2000));
        EXPECT_EQ(Hex(CapturedSwatch()), "#FFFFFF") << "the captured swatch";
        EXPECT_EQ(App->FieldText("DelphiColor"), "");
        EXPECT_EQ(App->FieldText("HTMLColor"), "");
    }
    PrintTally(storm, start);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(storm.Captures().empty());

    // The storm went where the chord goes, and left it working.
    ExpectChordCaptures(25, "Control_R", "KP_Enter");
    ExpectCloseExitsZero();
}

TEST_F(InputStorm, WithChordsTheFieldsAndTheSwatchAlwaysAgree) {
    StormWriter storm(Seed, Origin, Targets, /*chords=*/true);
    std::mt19937_64 random(Seed ^ 0x5eed);
    const std::array<const char*, 2> ctrls{"Control_L", "Control_R"};
    const std::array<const char*, 2> enters{"Return", "KP_Enter"};
    const auto start = Clock::now();
    for (int batch = 0; batch < 10 && !HasFailure(); ++batch) {
        SCOPED_TRACE("after batch " + std::to_string(batch));
        ASSERT_NO_FATAL_FAILURE(RunBatch(storm, 1000));

        // Whatever the storm captured last, both notations and the swatch name one colour.
        const std::string delphi = App->FieldText("DelphiColor");
        const std::string html = App->FieldText("HTMLColor");
        std::cout << "  the storm left " << delphi << " " << html << "\n";
        const auto fromDelphi = ParseDelphi(delphi);
        const auto fromHtml = ParseHtml(html);
        ASSERT_TRUE(fromDelphi.has_value()) << "Delphi field: '" << delphi << "'";
        ASSERT_TRUE(fromHtml.has_value()) << "HTML field: '" << html << "'";
        EXPECT_EQ(Hex(*fromDelphi), Hex(*fromHtml)) << delphi << " vs " << html;
        MovePointer(Targets[0]);
        EXPECT_TRUE(QTest::qWaitFor([&] { return CapturedSwatch() == *fromHtml; }, 5000))
            << "the captured swatch does not match the fields: "
            << "fields " << delphi << " " << html << ", swatch " << Hex(CapturedSwatch());

        // And right after the storm the chord captures exactly what is under the pointer.
        ExpectChordCaptures(random() % Colors.size(), ctrls[random() % 2], enters[random() % 2]);
    }
    PrintTally(storm, start);
    ASSERT_FALSE(HasFailure());
    ExpectCloseExitsZero();
}

} // namespace
} // namespace prismet::test
