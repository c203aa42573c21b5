#include "PortalScreenSource.h"

#include "PipeWireRemote.h"
#include "PipeWireStream.h"

#include <QDBusConnection>
#include <algorithm>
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
    // The cursor as last reported, and which report that was: 0 while it is off this monitor.
    std::optional<QPoint> Cursor;
    std::uint64_t Report = 0;

    // The pointer's place in this monitor's frame, while it is inside a frame that has come.
    // Cursor metadata is in the frame's own pixels on every compositor, whatever the stream
    // says its size is; a stream may report a cursor outside its frame, which is no place.
    std::optional<QPoint> Pointer() const {
        const FramePixels& frame = Stream->Frame();
        if (!Cursor || frame.Empty() || Cursor->x() < 0 || Cursor->y() < 0 ||
            Cursor->x() >= frame.Width() || Cursor->y() >= frame.Height())
            return std::nullopt;
        return Cursor;
    }
};

PortalScreenSource::PortalScreenSource(RestoreTokenStore tokens, QObject* parent)
    : ScreenSource(parent), Tokens_(std::move(tokens)) {
    Restart_.setSingleShot(true);
    connect(&Restart_, &QTimer::timeout, this, &PortalScreenSource::StartSession);
    FirstPicture_.setSingleShot(true);
    FirstPicture_.setInterval(FirstPictureWait);
    connect(&FirstPicture_, &QTimer::timeout, this,
            [this] { Tell(Fault::NoPicture, NoPictureMessage()); });
    PointerGone_.setSingleShot(true);
    PointerGone_.setInterval(PointerGoneWait);
    connect(&PointerGone_, &QTimer::timeout, this, [this] {
        Pointer_ = Pointer::AskedAnew;
        for (Monitor& monitor : Monitors_)
            monitor.Stream->Resume();
    });
    // A portal that comes while we wait to ask again is asked at once, with a fresh count of
    // waits: a newer xdg-desktop-portal whose back end died and came back offers no screen cast
    // until it is restarted itself, and then a wait of up to half a minute would keep the hatch.
    PortalComes_.setConnection(QDBusConnection::sessionBus());
    PortalComes_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    PortalComes_.addWatchedService(PortalScreenCast::ServiceName());
    connect(&PortalComes_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (Cast_ == Cast::Ended && Restart_.isActive())
            Restart_.start(0);
    });
    StartSession();
}

PortalScreenSource::~PortalScreenSource() {
    // The streams go before the connection they run on.
    Monitors_.clear();
}

void PortalScreenSource::SetOwnerWindow(const QString& handle) {
    OwnerWindow_ = handle;
    if (Session_)
        Session_->SetParentWindow(handle);
}

void PortalScreenSource::StartSession() {
    Cast_ = Cast::Asking;
    Frames_ = Frames::None;
    std::optional<QString> token;
    if (const auto saved = Tokens_.Load())
        token = QString::fromStdString(*saved);
    Session_ = std::make_unique<PortalScreenCast>(token, OwnerWindow_);
    connect(Session_.get(), &PortalScreenCast::Asking, this,
            [this] { SetDialog(Dialog::MayShow); });
    connect(Session_.get(), &PortalScreenCast::Started, this, &PortalScreenSource::OnStarted);
    connect(Session_.get(), &PortalScreenCast::Failed, this, &PortalScreenSource::OnFailed);
    connect(Session_.get(), &PortalScreenCast::Closed, this, &PortalScreenSource::OnEnded,
            Qt::QueuedConnection);
}

void PortalScreenSource::OnStarted(const QDBusUnixFileDescriptor& pipeWire,
                                   const QList<PortalScreenCast::Stream>& streams,
                                   const QString& restoreToken) {
    SetDialog(Dialog::Closed);
    NotReadySince_.invalidate();
    // A token is good for one start: the next start needs this new one.
    if (restoreToken.isEmpty())
        Tokens_.Clear();
    else
        Tokens_.Save(restoreToken.toStdString());

    Remote_ =
        std::make_unique<PipeWireRemote>(fcntl(pipeWire.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
    Cast_ = Cast::Running;
    if (Remote_->Core() == nullptr) {
        Tell(Fault::StreamFailed, StreamFailedMessage());
        OnEnded();
        return;
    }
    // Ends are handled once control is back in the event loop, never inside PipeWire's own
    // callbacks, since handling one destroys the streams.
    connect(Remote_.get(), &PipeWireRemote::Broken, this, &PortalScreenSource::OnEnded,
            Qt::QueuedConnection);
    const PipeWireStream::Pacing pacing = streams.size() == 1 ? PipeWireStream::Pacing::ByPointer
                                                              : PipeWireStream::Pacing::EveryFrame;
    for (const PortalScreenCast::Stream& stream : streams) {
        Monitor monitor{std::make_unique<PipeWireStream>(Remote_->Core(), stream.NodeId, pacing),
                        std::nullopt, 0};
        const std::size_t index = Monitors_.size();
        // A change may be the pointer alone: only a frame is a picture.
        connect(monitor.Stream.get(), &PipeWireStream::Changed, this, [this, index] {
            Monitor& changed = Monitors_[index];
            TakeCursor(changed);
            if (Frames_ == Frames::None && !changed.Stream->Frame().Empty()) {
                Frames_ = Frames::Seen;
                Restart_.setInterval(0);
                FirstPicture_.stop();
                Told_.clear();
            }
            WatchPointer();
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
    // A stream that could not be made or connected will never bring anything.
    if (std::any_of(Monitors_.begin(), Monitors_.end(),
                    [](const Monitor& m) { return m.Stream->HasEnded(); })) {
        Tell(Fault::StreamFailed, StreamFailedMessage());
        OnEnded();
        return;
    }
    FirstPicture_.start();
}

void PortalScreenSource::OnFailed(PortalScreenCast::Problem problem) {
    Stop();
    // A portal whose back end is away now is asked again, quietly until it stays away long;
    // so is one that went away while it was asked (xdg-desktop-portal 1.16 can crash as it
    // refuses a damaged token), since the bus starts another.
    if (problem == PortalScreenCast::Problem::NotReady ||
        problem == PortalScreenCast::Problem::Vanished) {
        if (!NotReadySince_.isValid())
            NotReadySince_.start();
        else if (NotReadySince_.hasExpired(LongestRetryMs))
            Tell(Fault::NotReady, MessageFor(problem));
        Cast_ = Cast::Ended;
        RetryLater();
        return;
    }
    NotReadySince_.invalidate();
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

void PortalScreenSource::Tell(Fault fault, const QString& why) {
    if (!Told_.insert(fault).second)
        return;
    Q_EMIT Unreadable(why);
}

void PortalScreenSource::SetDialog(Dialog dialog) {
    if (dialog == Dialog_)
        return;
    Dialog_ = dialog;
    if (dialog == Dialog::MayShow)
        Q_EMIT DesktopAsks();
    else
        Q_EMIT DesktopAnswered();
}

void PortalScreenSource::Stop() {
    SetDialog(Dialog::Closed);
    FirstPicture_.stop();
    PointerGone_.stop();
    Pointer_ = Pointer::Reported;
    Monitors_.clear();
    Remote_.reset();
    if (Session_) {
        Session_->disconnect(this);
        // Destroyed once its own signal, which may be running now, has returned.
        Session_.release()->deleteLater();
    }
}

void PortalScreenSource::TakeCursor(Monitor& monitor) {
    const std::optional<QPoint> cursor = monitor.Stream->Cursor();
    if (cursor == monitor.Cursor)
        return;
    monitor.Cursor = cursor;
    // A stream that starts reporting the pointer, or reports it moving, has it now.
    monitor.Report = cursor ? ++CursorReports_ : 0;
}

void PortalScreenSource::WatchPointer() {
    if (Frames_ == Frames::None)
        return;
    if (PointerPosition()) {
        Pointer_ = Pointer::Reported;
        PointerGone_.stop();
    } else if (Pointer_ == Pointer::Reported) {
        Pointer_ = Pointer::Gone;
        PointerGone_.start();
    }
}

std::optional<ScreenPoint> PortalScreenSource::PointerPosition() {
    const Monitor* newest = nullptr;
    int newestLeft = 0;
    int left = 0;
    for (const Monitor& monitor : Monitors_) {
        if (monitor.Pointer() && (newest == nullptr || monitor.Report > newest->Report)) {
            newest = &monitor;
            newestLeft = left;
        }
        left += monitor.Stream->Frame().Width();
    }
    if (newest == nullptr)
        return std::nullopt;
    const QPoint at = *newest->Pointer();
    return ScreenPoint{newestLeft + at.x(), at.y()};
}

TColor PortalScreenSource::ReadPixel(ScreenPoint point) {
    int left = 0;
    for (const Monitor& monitor : Monitors_) {
        const FramePixels& frame = monitor.Stream->Frame();
        if (point.X >= left && point.X - left < frame.Width())
            return frame.At(point.X - left, point.Y);
        left += frame.Width();
    }
    return InvalidColor;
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
    case PortalScreenCast::Problem::NotReady:
    case PortalScreenCast::Problem::Vanished:
        return QStringLiteral(
            "Il portale del desktop non offre per ora la condivisione dello schermo: il suo "
            "componente per questo desktop non risponde. Prismet continua a chiederla.");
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

QString PortalScreenSource::StreamFailedMessage() {
    return QStringLiteral("Lo schermo condiviso non arriva a Prismet: PipeWire non ha aperto il "
                          "flusso video del portale. Prismet riprova da sé.");
}

QString PortalScreenSource::NoPictureMessage() {
    return QStringLiteral("La condivisione dello schermo è avviata, ma da %1 secondi il desktop "
                          "non invia nessuna immagine dello schermo, tutt'al più la posizione del "
                          "puntatore: Prismet non può leggerne i colori finché non ne arriva una.")
        .arg(FirstPictureWait.count());
}

} // namespace prismet
