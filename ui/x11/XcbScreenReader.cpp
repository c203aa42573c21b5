#include "XcbScreenReader.h"

#include "XcbLiveFill.h"
#include "XcbReply.h"
#include "XcbScreenChanges.h"
#include "XcbWarpWatcher.h"

#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace prismet {
namespace {

// How long a read asked for at once may take to come before the events meanwhile count as a
// flood to be kept quiet.
constexpr std::chrono::milliseconds SignalSlack{2};

bool FitsInt16(ScreenPoint point) {
    return point.X >= INT16_MIN && point.X <= INT16_MAX && point.Y >= INT16_MIN &&
           point.Y <= INT16_MAX;
}

} // namespace

XcbScreenReader::XcbScreenReader(const char* displayName, QObject* parent) : ScreenSource(parent) {
    int screenNumber = 0;
    Connection_ = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(Connection_) != 0)
        return;

    // The display's own screen goes first: the pointer is asked for there, and its changes are
    // the ones the window's own painting takes part in.
    std::vector<std::uint32_t> roots;
    int index = 0;
    for (xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(Connection_));
         screens.rem > 0; xcb_screen_next(&screens), ++index) {
        Screens_.push_back({screens.data->root, XcbVisual(Connection_, *screens.data)});
        roots.push_back(screens.data->root);
    }
    if (screenNumber < 0 || screenNumber >= index)
        return;
    std::swap(roots.front(), roots[static_cast<std::size_t>(screenNumber)]);
    Root_ = roots.front();
    PointerRoot_ = Root_;
    if (!Connected())
        return;

    // Without any one of the extensions some change would go unseen: poll instead.
    auto warps = std::make_unique<XcbWarpWatcher>(displayName);
    if (!warps->Watching())
        return;
    auto changes = std::make_unique<XcbScreenChanges>(Connection_, roots);
    if (!changes->Active())
        return;
    Warps_ = std::move(warps);
    Changes_ = std::move(changes);
    Notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(Connection_),
                                                  QSocketNotifier::Read);
    connect(Notifier_.get(), &QSocketNotifier::activated, this,
            [this] { TakeEvents(XcbScreenChanges::From::Socket); });
    connect(Warps_.get(), &XcbWarpWatcher::Warped, this,
            [this] { Notice(XcbScreenChanges::News::Motion); });
}

XcbScreenReader::~XcbScreenReader() {
    Notifier_.reset();
    Changes_.reset();
    Warps_.reset();
    if (Connection_ != nullptr)
        xcb_disconnect(Connection_);
}

bool XcbScreenReader::Connected() const {
    const Screen* own = ScreenOf(Root_);
    return xcb_connection_has_error(Connection_) == 0 && own != nullptr && own->Visual.Readable();
}

const XcbScreenReader::Screen* XcbScreenReader::ScreenOf(std::uint32_t root) const {
    for (const Screen& screen : Screens_)
        if (screen.Root == root && root != 0)
            return &screen;
    return nullptr;
}

ScreenSource::Updates XcbScreenReader::UpdateMode() const {
    return Changes_ ? Updates::Signalled : Updates::Polled;
}

void XcbScreenReader::Listen(bool listening) {
    // Only the busy connection: switching a notifier costs the event loop a wake-up of its own,
    // and warps are rare enough to be taken, and ignored, while quiet.
    Notifier_->setEnabled(listening && xcb_connection_has_error(Connection_) == 0);
}

XcbScreenChanges::News XcbScreenReader::Gather(XcbScreenChanges::From from) {
    const XcbScreenChanges::News found = Changes_->Drain(from, Query_, Pointer_);
    // A broken connection stays readable for ever.
    if (xcb_connection_has_error(Connection_) != 0) {
        State_ = State::Held;
        Listen(false);
    }
    return found;
}

void XcbScreenReader::TakeEvents(XcbScreenChanges::From from) {
    const XcbScreenChanges::News news = Gather(from);
    if (from == XcbScreenChanges::From::Queue) {
        Notice(news);
        return;
    }
    // A read this brings about at once finds the socket just read; what came since wakes the
    // notifier again.
    Unread_ = XcbScreenChanges::From::Queue;
    Notice(news);
    Unread_ = XcbScreenChanges::From::Socket;
}

void XcbScreenReader::Notice(XcbScreenChanges::News news) {
    if (news == XcbScreenChanges::News::None)
        return;
    Pending_ = std::max(Pending_, news);
    switch (State_) {
    case State::Listening:
        // The read comes at once, or up to a read period later when the last one was recent.
        // Most changes come alone, and then the notifier is not switched at all.
        State_ = State::Signalled;
        SignalTime_.start();
        Q_EMIT Changed();
        break;
    case State::Signalled:
        // One change often comes on both connections a moment apart (a warp is recorded, and
        // moves the pointer): the read it asked for is still to come. Switching the notifiers
        // costs the event loop a wake-up each way, so only changes that keep coming while the
        // read is awaited quieten them.
        if (std::chrono::nanoseconds(SignalTime_.nsecsElapsed()) >= SignalSlack) {
            State_ = State::Quiet;
            Listen(false);
        }
        break;
    case State::Quiet:
    case State::Held:
        break;
    }
}

void XcbScreenReader::HoldChanges() {
    if (!Changes_ || State_ == State::Held)
        return;
    if (State_ != State::Quiet)
        Listen(false);
    State_ = State::Held;
}

bool XcbScreenReader::ChangedSinceRead() {
    if (!Changes_)
        return false;
    if (State_ != State::Held || Pending_ != XcbScreenChanges::News::None)
        return Pending_ != XcbScreenChanges::News::None;
    Pending_ = Gather(XcbScreenChanges::From::Socket);
    if (Pending_ != XcbScreenChanges::News::None)
        return true;
    State_ = State::Listening;
    Listen(true);
    return false;
}

void XcbScreenReader::SetOwnArea(std::optional<ScreenRect> area) {
    if (Changes_)
        Changes_->KeepArea(area);
}

std::unique_ptr<LiveFill> XcbScreenReader::MakeLiveFill(QWidget& swatch, const QRect& deviceRect,
                                                        TColor color) {
    return XcbLiveFill::Make(*this, swatch, deviceRect, color);
}

std::optional<XcbScreenReader::RootPoint> XcbScreenReader::LikelyPoint() const {
    if (!Changes_)
        return std::nullopt;
    return Pending_ == XcbScreenChanges::News::Motion ? Changes_->LastMotionPosition() : LastRead_;
}

std::optional<ScreenPoint> XcbScreenReader::PointerPosition() {
    if (Prefetch_)
        xcb_discard_reply(Connection_, Prefetch_->Sequence);
    Prefetch_.reset();
    // What the server has told of so far came before this query, which will see it; what it
    // was says where the pointer most likely is.
    if (Changes_)
        Pending_ = std::max(Pending_, Gather(Unread_));
    const xcb_query_pointer_cookie_t query = xcb_query_pointer(Connection_, Root_);
    Query_ = query.sequence;
    // The pixel most likely to be read travels with the query, in the same round trip: where
    // the last core motion put the pointer if it moved, else where the last read was.
    const std::optional<RootPoint> likely = LikelyPoint();
    const Screen* likelyScreen = likely ? ScreenOf(likely->Root) : nullptr;
    if (likely && FitsInt16(likely->Point) && likelyScreen != nullptr &&
        likelyScreen->Visual.Readable()) {
        Changes_->Rearm(likely);
        Prefetch_ =
            Prefetch{*likely, xcb_get_image(Connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, likely->Root,
                                            static_cast<int16_t>(likely->Point.X),
                                            static_cast<int16_t>(likely->Point.Y), 1, 1, ~0u)
                                  .sequence};
    }
    Pending_ = XcbScreenChanges::News::None;

    const XcbReply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(Connection_, query, nullptr));
    Pointer_.reset();
    // On another screen than the one asked about the reply names that screen's root, and the
    // position is in its coordinates.
    if (reply) {
        Pointer_ = RootPoint{reply->root, {reply->root_x, reply->root_y}};
        PointerRoot_ = reply->root;
    }
    if (Changes_) {
        // A hold lasts until ChangedSinceRead() finds nothing.
        if (State_ == State::Quiet)
            Listen(true);
        if (State_ != State::Held)
            State_ = State::Listening;
        // Events that came with the reply are queued already and will not wake the notifier;
        // what is still in the socket will, or waits for the next read.
        TakeEvents(XcbScreenChanges::From::Queue);
    }
    if (!Pointer_)
        return std::nullopt;
    return Pointer_->Point;
}

TColor XcbScreenReader::ReadPixel(ScreenPoint point) {
    const RootPoint at{PointerRoot_, point};
    // A screen whose pixels are no RGB values has no colour to give: never one read elsewhere.
    const Screen* screen = ScreenOf(at.Root);
    unsigned int request = 0;
    if (Prefetch_ && Prefetch_->At == at) {
        request = Prefetch_->Sequence;
    } else {
        if (Prefetch_)
            xcb_discard_reply(Connection_, Prefetch_->Sequence);
        if (!FitsInt16(point) || screen == nullptr || !screen->Visual.Readable()) {
            Prefetch_.reset();
            return InvalidColor;
        }
        if (Changes_)
            Changes_->Rearm(at);
        request =
            xcb_get_image(Connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, at.Root,
                          static_cast<int16_t>(point.X), static_cast<int16_t>(point.Y), 1, 1, ~0u)
                .sequence;
    }
    Prefetch_.reset();
    LastRead_ = at;

    const XcbReply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(Connection_, xcb_get_image_cookie_t{request}, nullptr));
    if (Changes_)
        TakeEvents(XcbScreenChanges::From::Queue);
    if (!reply)
        return InvalidColor;
    return screen->Visual.ColorOf(xcb_get_image_data(reply.get()),
                                  xcb_get_image_data_length(reply.get()));
}

} // namespace prismet
