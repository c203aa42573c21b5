#include "PrismetOnX.h"

#include "TextFile.h"

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <stdexcept>
#include <xcb/xcb.h>

namespace prismet::test {
namespace {

xtest::ChildProcess Start(const xtest::DesktopSession& session,
                          const PrismetOnX::Options& options) {
    xtest::ChildProcess::Options start = session.ClientOptions();
    if (!options.Env.isEmpty())
        start.Env = options.Env;
    start.Env.insert("QT_SCALE_FACTOR", QString::fromStdString(options.Scale));
    start.StdoutFile = start.StderrFile =
        QString::fromStdString((session.Dir() / "prismet.log").string());
    return xtest::ChildProcess(QStringList{PRISMET_PROGRAM} + options.Args, start);
}

} // namespace

std::string Hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFFu);
    return text;
}

void SaveScreenOnFailure(const xtest::DesktopSession& session) {
    if (!testing::Test::HasFailure())
        return;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    static std::string saved;
    if (name == saved)
        return;
    saved = name;
    std::cerr << "screen saved to " << session.SaveScreen(name) << "\n";
}

namespace {

int Area(const xtest::Rect& rect) {
    return rect.Width * rect.Height;
}

} // namespace

PrismetOnX::PrismetOnX(xtest::DesktopSession& session, Options options)
    : Session_(session), Scale_(std::stod(options.Scale)), Process_(Start(session, options)) {
    // The live swatch has a native window of its own inside the main one, with the same class
    // and pid, and until the window manager has framed the main window both sit at the same
    // depth: the main window is the one larger than a swatch. KWin frames a window two levels
    // deep (a frame and a wrapper), other window managers one. A message box that comes up
    // before the main window is larger too, but transient for it.
    const int swatchArea = static_cast<int>(Shape1.Width * Scale_ * Shape1.Height * Scale_);
    const bool found = QTest::qWaitFor(
        [&] {
            const auto windows = session.Tools().FindWindows(
                {.ClassName = "^prismet$", .Pid = Process_.Pid(), .MaxDepth = 3});
            for (const xtest::WindowId window : windows) {
                try {
                    const xtest::Rect client = session.Tools().WindowGeometry(window).Client;
                    // A message box is transient for the main window; the main window is
                    // transient, if at all, for Qt's small unmapped group leader.
                    const auto owner = session.Connection().Property32(window, "WM_TRANSIENT_FOR");
                    const bool ownedByLarger =
                        owner && !owner->empty() &&
                        std::find(windows.begin(), windows.end(), owner->front()) !=
                            windows.end() &&
                        Area(session.Tools().WindowGeometry(owner->front()).Client) > swatchArea;
                    if (Area(client) > swatchArea && !ownedByLarger) {
                        Window_ = window;
                        return true;
                    }
                } catch (const std::runtime_error&) {
                    // gone since the search
                }
            }
            return false;
        },
        10000);
    if (!found)
        throw std::runtime_error("Prismet's main window did not appear within 10 s; its log:\n" +
                                 Log());
}

PrismetOnX::~PrismetOnX() {
    if (!testing::Test::HasFailure())
        return;
    try {
        SaveScreenOnFailure(Session_);
        std::cerr << "Prismet's log:\n" << Log() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "no picture of the failure: " << error.what() << "\n";
    }
}

std::string PrismetOnX::Log() const {
    return xtest::ReadTextFile(Session_.Dir() / "prismet.log").value_or("(no log)");
}

xtest::XTools::Geometry PrismetOnX::Geometry() const {
    return Session_.Tools().WindowGeometry(Window_);
}

xtest::Point PrismetOnX::At(int x, int y) const {
    const xtest::Rect client = Geometry().Client;
    // Qt rounds each layout edge to device pixels; sample the pixel the layout pixel starts in.
    return {client.X + static_cast<int>(std::lround(x * Scale_)),
            client.Y + static_cast<int>(std::lround(y * Scale_))};
}

std::uint32_t PrismetOnX::PixelAt(int x, int y) const {
    const xtest::Point point = At(x, y);
    return xtest::Screenshot::Grab(Session_.Connection(), {point.X, point.Y, 1, 1}).Pixel(0, 0);
}

xtest::Screenshot PrismetOnX::Grab() const {
    return xtest::Screenshot::Grab(Session_.Connection(), Geometry().Client);
}

std::uint32_t PrismetOnX::LiveColor() const {
    return PixelAt(Shape1.X + 60, Shape1.Y + 20);
}

bool PrismetOnX::WaitForLiveColor(std::uint32_t rgb, std::chrono::milliseconds timeout) const {
    return QTest::qWaitFor([&] { return LiveColor() == rgb; }, static_cast<int>(timeout.count()));
}

void PrismetOnX::WaitUntilCaughtUp() {
    if (!Pinger_) {
        // Qt answers pings to the root window for StructureNotify listeners (older versions:
        // SubstructureNotify).
        Pinger_.emplace(Session_.Display(),
                        Session_.ClientOptions().Env.value("XAUTHORITY").toStdString());
        const std::uint32_t mask =
            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(Pinger_->Raw(), Pinger_->Root(), XCB_CW_EVENT_MASK, &mask);
        Pinger_->Sync();
    }
    // A _NET_WM_PING queues behind every event sent before it. Twice, as the answer may leave
    // in the same pass that still hands the earlier input to widgets.
    xcb_connection_t* c = Pinger_->Raw();
    const std::uint32_t protocols = Pinger_->Atom("WM_PROTOCOLS");
    const std::uint32_t ping = Pinger_->Atom("_NET_WM_PING");
    for (int round = 0; round < 2; ++round) {
        const std::uint32_t stamp = ++Pings_;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = Window_;
        message.type = protocols;
        message.data.data32[0] = ping;
        message.data.data32[1] = stamp;
        message.data.data32[2] = Window_;
        xcb_send_event(c, 0, Window_, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(c);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool answered = false;
        while (!answered) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("Prismet did not answer a ping within 60 s");
            pollfd entry{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&entry, 1, 100);
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                    const auto* reply = reinterpret_cast<xcb_client_message_event_t*>(event);
                    answered =
                        answered || (reply->type == protocols && reply->data.data32[0] == ping &&
                                     reply->data.data32[1] == stamp);
                }
                std::free(event);
            }
            if (xcb_connection_has_error(c) != 0)
                throw std::runtime_error("lost the X connection while waiting for a ping");
        }
    }
}

void PrismetOnX::PressInWindow(const std::string& chord) {
    if (Session_.Tools().FocusedWindow() != Window_)
        Session_.Tools().Activate(Window_);
    Session_.Tools().Key(chord);
}

std::string PrismetOnX::FieldText(const std::string& name) {
    const xtest::Rect field = name == "DelphiColor" ? DelphiColor : HTMLColor;
    return Session_.Tools().CopyText(At(field.X + field.Width / 2, field.Y + field.Height / 2),
                                     [this] { WaitUntilCaughtUp(); });
}

} // namespace prismet::test
