#include "PortalScreenSource.h"

#include "PipeWireRemote.h"
#include "PipeWireStream.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>

namespace prismet {
namespace {

// A cast that ends before its first frame is asked for again after this long, doubled each time
// up to the longest wait, so a compositor that keeps failing is not asked in a tight loop.
constexpr int FirstRetryMs = 1000;
constexpr int LongestRetryMs = 30000;

} // namespace

struct PortalScreenSource::Monitor {
    std::unique_ptr<PipeWireStream> Stream;
    QPoint Position;
    QSize Size;

    // Frame pixels per logical pixel: a monitor's frame is its logical size times its scale.
    double Scale() const {
        const FramePixels& frame = Stream->Frame();
        if (Size.width() <= 0 || frame.Empty())
            return 1.0;
        return double(frame.Width()) / Size.width();
    }
    QPoint Origin() const {
        const double scale = Scale();
        return {static_cast<int>(std::lround(Position.x() * scale)),
                static_cast<int>(std::lround(Position.y() * scale))};
    }
};

PortalScreenSource::PortalScreenSource(RestoreTokenStore tokens, QObject* parent)
    : ScreenSource(parent), Tokens_(std::move(tokens)) {
    Restart_.setSingleShot(true);
    connect(&Restart_, &QTimer::timeout, this, &PortalScreenSource::StartSession);
    StartSession();
}

PortalScreenSource::~PortalScreenSource() {
    // The streams go before the connection they run on.
    Monitors_.clear();
}

void PortalScreenSource::StartSession() {
    Cast_ = Cast::Asking;
    Frames_ = Frames::None;
    std::optional<QString> token;
    if (const auto saved = Tokens_.Load())
        token = QString::fromStdString(*saved);
    Session_ = std::make_unique<PortalScreenCast>(token);
    connect(Session_.get(), &PortalScreenCast::Started, this, &PortalScreenSource::OnStarted);
    connect(Session_.get(), &PortalScreenCast::Failed, this, &PortalScreenSource::OnFailed);
    connect(Session_.get(), &PortalScreenCast::Closed, this, &PortalScreenSource::OnEnded,
            Qt::QueuedConnection);
}

void PortalScreenSource::OnStarted(const QDBusUnixFileDescriptor& pipeWire,
                                   const QList<PortalScreenCast::Stream>& streams,
                                   const QString& restoreToken) {
    // A token is good for one start: the next start needs this new one.
    if (restoreToken.isEmpty())
        Tokens_.Clear();
    else
        Tokens_.Save(restoreToken.toStdString());

    Remote_ =
        std::make_unique<PipeWireRemote>(fcntl(pipeWire.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
    Cast_ = Cast::Running;
    if (Remote_->Core() == nullptr) {
        OnEnded();
        return;
    }
    // Ends are handled once control is back in the event loop, never inside PipeWire's own
    // callbacks, since handling one destroys the streams.
    connect(Remote_.get(), &PipeWireRemote::Broken, this, &PortalScreenSource::OnEnded,
            Qt::QueuedConnection);
    for (const PortalScreenCast::Stream& stream : streams) {
        Monitor monitor{std::make_unique<PipeWireStream>(Remote_->Core(), stream.NodeId),
                        stream.Position, stream.Size};
        connect(monitor.Stream.get(), &PipeWireStream::Changed, this, [this] {
            if (Frames_ == Frames::None) {
                Frames_ = Frames::Seen;
                Restart_.setInterval(0);
            }
            Q_EMIT Changed();
        });
        connect(monitor.Stream.get(), &PipeWireStream::Ended, this, &PortalScreenSource::OnEnded,
                Qt::QueuedConnection);
        Monitors_.push_back(std::move(monitor));
    }
    connect(
        Remote_.get(), &PipeWireRemote::NodeRemoved, this,
        [this](std::uint32_t id) {
            const bool ours =
                std::any_of(Monitors_.begin(), Monitors_.end(),
                            [id](const Monitor& m) { return m.Stream->NodeId() == id; });
            if (ours)
                OnEnded();
        },
        Qt::QueuedConnection);
}

void PortalScreenSource::OnFailed(PortalScreenCast::Problem problem) {
    Stop();
    // A saved token the portal will not take (damaged, or from another portal) must not stand
    // in the way: ask once more without it, and the user is asked afresh.
    if (problem == PortalScreenCast::Problem::TokenRefused) {
        Tokens_.Clear();
        StartSession();
        return;
    }
    // After an end the desktop may still be bringing its portal back: that is no news for the
    // user, who has been told the cast ended. A refusal is news, and so is a missing cursor mode.
    const bool passing = problem == PortalScreenCast::Problem::NoPortal ||
                         problem == PortalScreenCast::Problem::NoScreenCast ||
                         problem == PortalScreenCast::Problem::Failed;
    if (Attempt_ == Attempt::AfterEnd && passing) {
        Cast_ = Cast::Ended;
        RetryLater();
        return;
    }
    Cast_ = Cast::Refused;
    Q_EMIT Unreadable(MessageFor(problem));
}

void PortalScreenSource::RetryLater() {
    const int wait =
        Restart_.interval() == 0 ? FirstRetryMs : std::min(Restart_.interval() * 2, LongestRetryMs);
    Restart_.start(wait);
}

void PortalScreenSource::OnEnded() {
    if (Cast_ != Cast::Running)
        return;
    const Frames frames = Frames_;
    Stop();
    Cast_ = Cast::Ended;
    Attempt_ = Attempt::AfterEnd;
    if (frames == Frames::Seen) {
        Q_EMIT Unreadable(EndedMessage());
        Restart_.start(0);
        return;
    }
    // Said once already: ask again, each time a little later.
    RetryLater();
}

void PortalScreenSource::Stop() {
    Monitors_.clear();
    Remote_.reset();
    if (Session_) {
        Session_->disconnect(this);
        // Destroyed once its own signal, which may be running now, has returned.
        Session_.release()->deleteLater();
    }
}

const PortalScreenSource::Monitor* PortalScreenSource::MonitorAt(ScreenPoint point) const {
    for (const Monitor& monitor : Monitors_) {
        const FramePixels& frame = monitor.Stream->Frame();
        const QPoint origin = monitor.Origin();
        if (!frame.Empty() && point.X >= origin.x() && point.Y >= origin.y() &&
            point.X - origin.x() < frame.Width() && point.Y - origin.y() < frame.Height())
            return &monitor;
    }
    return nullptr;
}

std::optional<ScreenPoint> PortalScreenSource::PointerPosition() {
    for (const Monitor& monitor : Monitors_) {
        const std::optional<QPoint> cursor = monitor.Stream->Cursor();
        if (!cursor || monitor.Stream->Frame().Empty())
            continue;
        const QPoint point = monitor.Origin() + *cursor;
        return ScreenPoint{point.x(), point.y()};
    }
    return std::nullopt;
}

TColor PortalScreenSource::ReadPixel(ScreenPoint point) {
    // Where monitors overlap, the one the pointer is on is the one meant.
    for (const Monitor& monitor : Monitors_) {
        if (!monitor.Stream->Cursor())
            continue;
        const QPoint origin = monitor.Origin();
        const TColor color = monitor.Stream->Frame().At(point.X - origin.x(), point.Y - origin.y());
        if (color != InvalidColor)
            return color;
    }
    const Monitor* monitor = MonitorAt(point);
    if (monitor == nullptr)
        return InvalidColor;
    const QPoint origin = monitor->Origin();
    return monitor->Stream->Frame().At(point.X - origin.x(), point.Y - origin.y());
}

QString PortalScreenSource::MessageFor(PortalScreenCast::Problem problem) {
    switch (problem) {
    case PortalScreenCast::Problem::NoPortal:
        return QStringLiteral(
            "Nessun portale del desktop (xdg-desktop-portal) risponde: in una sessione Wayland "
            "Prismet legge lo schermo solo attraverso il portale. Installare xdg-desktop-portal "
            "e il portale del proprio desktop.");
    case PortalScreenCast::Problem::NoScreenCast:
        return QStringLiteral(
            "Il portale del desktop non offre la condivisione dello schermo (ScreenCast): Prismet "
            "non può leggere lo schermo. Installare il portale del proprio desktop, per esempio "
            "xdg-desktop-portal-gnome o xdg-desktop-portal-kde.");
    case PortalScreenCast::Problem::NoMetadataCursor:
        return QStringLiteral(
            "Il portale del desktop non invia la posizione del puntatore insieme allo schermo "
            "condiviso (modalità del cursore \u00ABmetadati\u00BB): Prismet non può sapere quale "
            "pixel leggere. Succede con weston e con i compositor wlroots più vecchi: serve un "
            "compositor con ext-image-copy-capture, per esempio sway 1.11 o successivo.");
    case PortalScreenCast::Problem::Declined:
        return QStringLiteral(
            "La condivisione dello schermo è stata rifiutata: senza di essa Prismet non può "
            "leggere i colori dello schermo. Per concederla, chiudere e riavviare Prismet.");
    case PortalScreenCast::Problem::TokenRefused:
    case PortalScreenCast::Problem::Failed:
        break;
    }
    return QStringLiteral("Il portale del desktop non ha avviato la condivisione dello schermo: "
                          "Prismet non può leggere i colori dello schermo.");
}

QString PortalScreenSource::EndedMessage() {
    return QStringLiteral("La condivisione dello schermo si è interrotta: Prismet la chiede di "
                          "nuovo.");
}

} // namespace prismet
