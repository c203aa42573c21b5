#include "UnMain.h"

#include "ColorChooser.h"
#include "ColorNotation.h"
#include "Divider.h"
#include "ErrorText.h"
#include "GlyphButton.h"
#include "LinkLabel.h"
#include "QtColor.h"
#include "ScreenSource.h"
#include "Swatch.h"
#include "VirtualKey.h"
#include "WindowPlacement.h"
#include "images/PaletteGlyph.xpm"
#include "x11/X11Window.h"
#include "x11/XcbFillWindow.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <xcb/xcb.h>

namespace prismet {
namespace {

// The sans-serif face that keeps the layout where the classic dialog face is missing: at 11
// pixels its text "0" is 13 pixels high, like the face the layout was drawn for.
constexpr const char* FallbackFontFamily = "DejaVu Sans";

// How long a tooltip stays up.
constexpr int HintDisplayMs = 2500;

// The sampling period: ticks are never closer together than this.
constexpr std::chrono::milliseconds TickPeriod = ScreenSource::ReadPeriod;

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

int Scaled(int value, double scale) {
    return static_cast<int>(std::lround(value * scale));
}

} // namespace

const TFormMain::NamedHandler TFormMain::NotifyHandlers[] = {
    {"FormCreate", &TFormMain::FormCreate},
    {"Timer1Timer", &TFormMain::Timer1Timer},
    {"SpeedButton1Click", &TFormMain::SpeedButton1Click},
};

TFormMain::NotifyHandler TFormMain::FindNotifyHandler(std::string_view name) {
    for (const NamedHandler& named : NotifyHandlers)
        if (named.Name == name)
            return named.Handler;
    throw std::logic_error("no event handler named " + std::string(name));
}

TFormMain::TFormMain(const FormDescription& description, QWidget* parent)
    : QWidget(parent), ScreenSource_(ScreenSource::ForThisDesktop()) {
    ApplyDescription(description);
    if (ScreenSource_) {
        // A source that has no reading yet claims no colour: not even the white of a new swatch.
        if (ScreenSource_->ReadingAvailability() == ScreenSource::Readings::Intermittent)
            Capture_.LoseLiveReading();
        connect(ScreenSource_.get(), &ScreenSource::Unreadable, this, &TFormMain::ScreenUnreadable);
    }
}

TFormMain::~TFormMain() {
    qApp->removeEventFilter(this);
    Shape1->SetFillWindow(nullptr);
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // The server-painted fill shows colours only; a source that can be without a reading needs
    // the swatch's own painting for that.
    if (x11 != nullptr && ScreenSource_ && !LiveFill_ &&
        ScreenSource_->ReadingAvailability() == ScreenSource::Readings::FromStart) {
        // The fill goes inside the live swatch's own X window, so it stays above the swatch
        // whatever else Qt makes native later; nothing else needs a native window for it.
        QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
        const QRect fill = Shape1->DeviceFillRect();
        LiveFill_ = std::make_unique<XcbFillWindow>(
            x11->connection(), static_cast<std::uint32_t>(Shape1->winId()), fill.x(), fill.y(),
            fill.width(), fill.height(), clWhite);
        Shape1->SetFillWindow(LiveFill_.get());
    }
    TellOwnArea();
}

bool TFormMain::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    // The window manager moves the frame without a move event whenever the window ends up
    // where Qt placed it; the X server says every time.
    if (eventType == "xcb_generic_event_t") {
        const auto type = static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7F;
        if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_REPARENT_NOTIFY)
            TellOwnArea();
    }
    return QWidget::nativeEvent(eventType, message, result);
}

void TFormMain::TellOwnArea() {
    if (ScreenSource_ && LiveFill_)
        ScreenSource_->SetOwnArea(LiveFill_->ScreenArea());
}

void TFormMain::ApplyDescription(const FormDescription& description) {
    setWindowTitle(Text(description.Caption));
    // A fixed dialog frame that offers only closing, above other windows from the first map.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                   Qt::MSWindowsFixedSizeDialogHint);

    // The window font at this density, then the factor its measured height asks of the layout.
    const QString family = QFontDatabase::families().contains(Text(description.FontName))
                               ? Text(description.FontName)
                               : QString::fromLatin1(FallbackFontFamily);
    QFont windowFont(family);
    windowFont.setStyleHint(QFont::SansSerif);
    windowFont.setPixelSize(
        Scaled(description.FontHeight, logicalDpiY() / double(description.PixelsPerInch)));
    setFont(windowFont);
    const int measured = QFontMetrics(windowFont).height();
    LayoutScale_ =
        measured == description.TextHeight ? 1.0 : double(measured) / description.TextHeight;

    setFixedSize(Scaled(description.ClientWidth, LayoutScale_),
                 Scaled(description.ClientHeight, LayoutScale_));
    QPalette colours = palette();
    colours.setColor(QPalette::Window,
                     ToQColor(ResolveSystemColor(description.Color, SystemColors_)));
    colours.setColor(QPalette::WindowText,
                     ToQColor(ResolveSystemColor(description.FontColor, SystemColors_)));
    setPalette(colours);
    setAutoFillBackground(true);

    std::map<int, QWidget*> tabOrder;
    for (const ComponentDescription& component : description.Components) {
        QWidget* widget = CreateComponent(component);
        if (widget == nullptr)
            continue;
        const int left = Scaled(component.Left, LayoutScale_);
        const int top = Scaled(component.Top, LayoutScale_);
        widget->setGeometry(left, top,
                            Scaled(component.Left + component.Width, LayoutScale_) - left,
                            Scaled(component.Top + component.Height, LayoutScale_) - top);
        if (auto* label = qobject_cast<QLabel*>(widget))
            label->resize(label->sizeHint());
        if (auto* link = qobject_cast<LinkLabel*>(widget))
            link->resize(link->sizeHint());
        if (!component.Hint.empty()) {
            // Hints whether the window is active or not: it mostly sits above the one in use.
            setAttribute(Qt::WA_AlwaysShowToolTips);
            widget->setToolTip(Text(component.Hint));
            widget->installEventFilter(this);
        }
        if (component.TabOrder >= 0)
            tabOrder[component.TabOrder] = widget;
    }
    for (auto it = tabOrder.begin(); it != tabOrder.end() && std::next(it) != tabOrder.end(); ++it)
        setTabOrder(it->second, std::next(it)->second);

    Bind(Timer1, "Timer1");
    Bind(Shape1, "Shape1");
    Bind(Label1, "Label1");
    Bind(Label2, "Label2");
    Bind(DelphiColor, "DelphiColor");
    Bind(HTMLColor, "HTMLColor");
    Bind(Label3, "Label3");
    Bind(Label4, "Label4");
    Bind(Label5, "Label5");
    Bind(Label6, "Label6");
    Bind(Bevel1, "Bevel1");
    Bind(SpeedButton1, "SpeedButton1");
    Bind(ColorDialog1, "ColorDialog1");
    Bind(Shape2, "Shape2");
    Bind(JvHTLabel1, "JvHTLabel1");

    if (!tabOrder.empty())
        tabOrder.begin()->second->setFocus(Qt::TabFocusReason);

    if (!description.OnKeyDown.empty()) {
        if (description.OnKeyDown != "FormKeyDown")
            throw std::logic_error("no key handler named " + std::string(description.OnKeyDown));
        OnKeyDown_ = &TFormMain::FormKeyDown;
        // Key preview: the window sees each key-down before the focused field does.
        qApp->installEventFilter(this);
    }
    if (!description.OnCreate.empty()) {
        const NotifyHandler onCreate = FindNotifyHandler(description.OnCreate);
        Guarded([this, onCreate] { (this->*onCreate)(this); });
    }
}

QWidget* TFormMain::CreateComponent(const ComponentDescription& component) {
    const QString name = Text(component.Name);
    QWidget* widget = nullptr;
    switch (component.Kind) {
    case ComponentKind::Timer: {
        auto* timer = new QTimer(this);
        timer->setObjectName(name);
        timer->setInterval(1000);
        if (!component.OnTimer.empty()) {
            const NotifyHandler handler = FindNotifyHandler(component.OnTimer);
            connect(timer, &QTimer::timeout, this, [this, handler, timer] {
                try {
                    (this->*handler)(timer);
                    ReadFailure_ = ReadFailure::None;
                } catch (const std::exception& error) {
                    if (ReadFailure_ == ReadFailure::None) {
                        ReadFailure_ = ReadFailure::Reported;
                        ShowError(error.what());
                    }
                }
            });
        }
        return nullptr;
    }
    case ComponentKind::ColorDialog:
        (new ColorChooser(SystemColors_, this))->setObjectName(name);
        return nullptr;
    case ComponentKind::Swatch:
        widget = new Swatch(SystemColors_, this);
        break;
    case ComponentKind::Label: {
        auto* label = new QLabel(Text(component.Text), this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setContentsMargins(0, 0, 0, 0);
        label->setTextFormat(Qt::PlainText);
        if (component.Style == FontStyle::Bold) {
            QFont bold = font();
            bold.setBold(true);
            label->setFont(bold);
        }
        widget = label;
        break;
    }
    case ComponentKind::Divider:
        widget = new Divider(SystemColors_, this);
        break;
    case ComponentKind::GlyphButton: {
        auto* button = new GlyphButton(QPixmap(PaletteGlyph_xpm), this);
        if (!component.OnClick.empty()) {
            const NotifyHandler handler = FindNotifyHandler(component.OnClick);
            connect(button, &QAbstractButton::clicked, this,
                    [this, handler, button] { Guarded([=, this] { (this->*handler)(button); }); });
        }
        widget = button;
        break;
    }
    case ComponentKind::LinkLabel:
        widget = new LinkLabel(component.Text, this);
        break;
    case ComponentKind::Field: {
        auto* field = new QLineEdit(this);
        field->setReadOnly(true);
        field->setText(Text(component.Text));
        widget = field;
        break;
    }
    }
    widget->setObjectName(name);
    return widget;
}

template <typename T> void TFormMain::Bind(T*& field, std::string_view name) {
    field = findChild<T*>(Text(name), Qt::FindDirectChildrenOnly);
    if (field == nullptr)
        throw std::logic_error("the description has no component " + std::string(name));
}

void TFormMain::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        ShowError(error.what());
    }
}

void TFormMain::ShowError(const char* message) {
    QMessageBox box(QMessageBox::Critical, windowTitle(),
                    QString::fromStdString(ErrorBoxText(message)), QMessageBox::Ok, this);
    box.exec();
}

void TFormMain::ScreenUnreadable(const QString& why) {
    Capture_.LoseLiveReading();
    // Not modal: the window goes on, and the screen may come back (a new screen cast) while the
    // box is open. A newer reason replaces an older one still on screen.
    if (Unreadable_)
        Unreadable_->close();
    Unreadable_ = new QMessageBox(QMessageBox::Critical, windowTitle(),
                                  QString::fromStdString(ErrorBoxText(why.toStdString())),
                                  QMessageBox::Ok, this);
    Unreadable_->setAttribute(Qt::WA_DeleteOnClose);
    // The reason can be selected and copied, to look it up or pass it on.
    Unreadable_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Unreadable_->setWindowModality(Qt::NonModal);
    Unreadable_->show();
}

void TFormMain::KeyDown(std::uint16_t& Key, TShiftState Shift) {
    (this->*OnKeyDown_)(this, Key, Shift);
}

void TFormMain::FormCreate(QObject*) {
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(TickPeriod);
    if (ScreenSource_ && ScreenSource_->UpdateMode() == ScreenSource::Updates::Signalled) {
        // The screen says when to look; the timer only keeps the reads 10 ms apart.
        Timer1->setSingleShot(true);
        connect(ScreenSource_.get(), &ScreenSource::Changed, this, &TFormMain::ScreenChanged);
        NextTick_ = Tick::AtOnce;
    }
    Timer1->start();
}

void TFormMain::ScreenChanged() {
    if (Timer1->isActive()) {
        // The tick that is due reads anyway; a follow-up now has something to find.
        if (NextTick_ == Tick::FollowUp)
            NextTick_ = Tick::SignalledFollowUp;
        return;
    }
    using namespace std::chrono;
    const nanoseconds since{LastTick_.isValid() ? LastTick_.nsecsElapsed() : TickPeriod.count()};
    if (since >= TickPeriod) {
        // The tick itself, now: going round the event loop first would cost a wake-up per
        // change for nothing.
        NextTick_ = Tick::AtOnce;
        Timer1Timer(Timer1);
    } else {
        NextTick_ = Tick::Deferred;
        Timer1->start(ceil<milliseconds>(TickPeriod - since));
    }
}

void TFormMain::FormKeyDown(QObject*, std::uint16_t& Key, TShiftState Shift) {
    Capture_.FormKeyDown(Key, Shift);
}

void TFormMain::Timer1Timer(QObject*) {
    const Tick tick = std::exchange(NextTick_, Tick::Resting);
    // A follow-up that finds nothing new lets the timer rest until the screen signals.
    if (tick == Tick::FollowUp && !Screen().ChangedSinceRead())
        return;
    LastTick_.start();
    const Tick previous = std::exchange(LastRead_, tick);
    const std::optional<ScreenPoint> point = Screen().PointerPosition();
    // Without a pointer position there is nothing to read; the live colour stays.
    if (point)
        Capture_.LiveSample(ReadScreenPixel(point->X, point->Y));
    // While changes keep coming, one more tick, and the screen need not signal meanwhile: after
    // a follow-up that had news, or a put-off read that followed another. A lone put-off read
    // is the end of it: a tick to find nothing would cost a wake-up. A polled screen's timer
    // repeats, and a change seen during this read has asked for its tick already.
    const bool keepsComing = tick == Tick::FollowUp || tick == Tick::SignalledFollowUp ||
                             (tick == Tick::Deferred && previous != Tick::AtOnce);
    if (keepsComing && !Timer1->isActive()) {
        Screen().HoldChanges();
        NextTick_ = Tick::FollowUp;
        Timer1->start(TickPeriod);
    }
}

ScreenSource& TFormMain::Screen() {
    if (!ScreenSource_)
        throw std::runtime_error("Canvas does not allow drawing");
    return *ScreenSource_;
}

TColor TFormMain::ReadScreenPixel(int X, int Y) {
    return Screen().ReadPixel({X, Y});
}

void TFormMain::SpeedButton1Click(QObject*) {
    ColorDialog1->Color = Shape2->BrushColor();
    if (ColorDialog1->Execute(*this))
        SetCapturedColor(ColorDialog1->Color);
}

void TFormMain::SetCapturedColor(TColor Color) {
    Capture_.SetCapturedColor(Color);
}

void TFormMain::ShowLiveColor(TColor color) {
    Shape1->SetBrushColor(color);
}
void TFormMain::ShowNoLiveReading() {
    Shape1->ShowNoReading();
}
void TFormMain::ShowCapturedColor(TColor color) {
    Shape2->SetBrushColor(color);
}
void TFormMain::ShowDelphiText(std::string_view text) {
    DelphiColor->setText(Text(text));
}
void TFormMain::ShowHTMLText(std::string_view text) {
    HTMLColor->setText(Text(text));
}

void TFormMain::PlaceOnPrimaryMonitor() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary == nullptr)
        return;
    const X11Window window(*this);
    window.OfferOnlyMoveAndClose();
    window.PlaceFrame([primary](const QSize& outer) {
        return CentredOnPrimary(primary->geometry(), primary->virtualGeometry(), outer);
    });
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Each key-down is seen once: where it is first delivered, the focused widget of this
        // window, not again as it propagates to the parents.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (OnKeyDown_ == nullptr || widget == nullptr || widget->window() != this)
            break;
        QWidget* focused = QApplication::focusWidget();
        if (widget != (focused != nullptr && focused->window() == this ? focused : this))
            break;
        const auto* key = static_cast<QKeyEvent*>(event);
        std::uint16_t code = VirtualKeyOf(key->key());
        const TShiftState shift = ShiftStateOf(key->modifiers(), QGuiApplication::mouseButtons());
        Guarded([&] { KeyDown(code, shift); });
        break;
    }
    case QEvent::ToolTip: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->window() != this || widget->toolTip().isEmpty())
            break;
        // Qt may still ask for a hint just after the pointer left its control (a wake-up timer
        // started while the previous hint was being shown); a hint is for the control under
        // the pointer only.
        if (!widget->underMouse())
            return true;
        const auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), widget->toolTip(), widget, {}, HintDisplayMs);
        return true;
    }
    case QEvent::Leave: {
        // A hint goes as soon as the pointer leaves its control. Qt's own hiding fades the tip
        // out over some 300 ms, so its label is hidden here at once.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->window() != this || widget->toolTip().isEmpty())
            break;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible())
                top->hide();
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace prismet
