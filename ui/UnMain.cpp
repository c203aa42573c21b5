/*
 * Builds the main window from a description and joins the screen sampler to the capture
 * controller. The constructor applies the description in a fixed order, and its last step may run
 * FormCreate, which starts the sampling. From then on a tick enters Timer1Timer, which takes a
 * colour from Sampler_ and passes it to Capture_; the CaptureView overrides are the way back,
 * setting the swatches and the text fields. Key-downs reach Capture_ through an event filter on
 * the whole application, and errors from the bound handlers end in an error box.
 */
#include "UnMain.h"

#include "ColorChooser.h"
#include "ColorNotation.h"
#include "Divider.h"
#include "ErrorText.h"
#include "GlyphButton.h"
#include "LinkLabel.h"
#include "LiveFill.h"
#include "LiveFillMaker.h"
#include "NotationField.h"
#include "QtColor.h"
#include "ScreenSource.h"
#include "Swatch.h"
#include "TimerClock.h"
#include "VirtualKey.h"
#include "WindowManager.h"
#include "WindowPlacement.h"
#include "WindowSystem.h"
#include "images/PaletteGlyph.xpm"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace prismet {
namespace {

// The sans-serif face that keeps the layout where the classic dialog face is missing: at 11
// pixels its text "0" is 13 pixels high, like the face the layout was drawn for.
constexpr const char* FallbackFontFamily = "DejaVu Sans";

// The size is passed along because a string_view need not end in a null character.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Rounds to the nearest pixel, halves away from zero: 5 at scale 1.5 gives 8.
int Scaled(int value, double scale) {
    return static_cast<int>(std::lround(value * scale));
}

} // namespace

// The handler names a description may use for OnCreate, OnTimer and OnClick. A new handler of this
// signature must be entered here before a description can name it.
const TFormMain::NamedHandler TFormMain::NotifyHandlers[] = {
    {"FormCreate", &TFormMain::FormCreate},
    {"Timer1Timer", &TFormMain::Timer1Timer},
    {"SpeedButton1Click", &TFormMain::SpeedButton1Click},
};

// An unknown name throws while the window is being built, outside Guarded, so the constructor
// fails instead of leaving an event unhandled.
TFormMain::NotifyHandler TFormMain::FindNotifyHandler(std::string_view name) {
    for (const NamedHandler& named : NotifyHandlers)
        if (named.Name == name)
            return named.Handler;
    throw std::logic_error("no event handler named " + std::string(name));
}

TFormMain::TFormMain(const FormDescription& description, std::unique_ptr<ScreenSource> screen,
                     QWidget* parent)
    : QWidget(parent), Sampler_(std::move(screen), [this] { Timer1Timer(Timer1); }) {
    // Connected before the description is applied, because applying it can run FormCreate and so
    // start the sampler.
    connect(&Sampler_, &Sampler::ReadFailed, this,
            [this](const QString& why) { ShowError(why.toStdString().c_str()); });
    ApplyDescription(description);
    if (ScreenSource* source = Sampler_.Source()) {
        // A source that has no reading yet claims no colour: not even the white of a new swatch.
        if (source->ReadingAvailability() == ScreenSource::Readings::Intermittent)
            Capture_.LoseLiveReading();
        connect(source, &ScreenSource::Unreadable, this, &TFormMain::ScreenUnreadable);
        // The desktop's own question must not open under a window kept above the others.
        connect(source, &ScreenSource::DesktopAsks, this,
                [this] { WindowManager::For(*this)->SetKeepAbove(false); });
        connect(source, &ScreenSource::DesktopAnswered, this,
                [this] { WindowManager::For(*this)->SetKeepAbove(true); });
    }
}

TFormMain::~TFormMain() {
    qApp->removeEventFilter(this);
    // LiveFill_ is a member and goes before QWidget's destructor deletes the child swatches, so
    // Shape1 must let go of its pointer first.
    Shape1->SetFillWindow(nullptr);
}

void TFormMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The painted fill shows colours only; a source that can be without a reading needs the
    // swatch's own painting for that.
    ScreenSource* source = Sampler_.Source();
    if (source != nullptr)
        source->SetOwnerWindow(WindowManager::For(*this)->Handle());
    // The cast gives null for a null source as well, so a non-null maker also proves that the
    // source can be used below.
    auto* maker = dynamic_cast<LiveFillMaker*>(source);
    // The window can be shown more than once; the fill is made the first time only.
    if (maker != nullptr && !LiveFill_ &&
        source->ReadingAvailability() == ScreenSource::Readings::FromStart) {
        LiveFill_ = maker->MakeLiveFill(*Shape1, Shape1->DeviceFillRect(), clWhite);
        // The fill was made white; setting it also hands it the swatch's current colour.
        Shape1->SetFillWindow(LiveFill_.get());
    }
}

// The order matters. The font comes first because it sets LayoutScale_, which the window size and
// every placement use, and because bold labels copy the window font. Components must exist before
// they are bound by name, and Timer1 must be bound before the handlers, since FormCreate
// dereferences it.
void TFormMain::ApplyDescription(const FormDescription& description) {
    setWindowTitle(Text(description.Caption));
    // A fixed dialog frame that offers only closing, above other windows from the first map.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    ApplyFont(description);
    setFixedSize(Scaled(description.ClientWidth, LayoutScale_),
                 Scaled(description.ClientHeight, LayoutScale_));
    ApplyPalette(description);
    const std::map<int, QWidget*> tabOrder = CreateComponents(description.Components);
    BindComponents();
    ApplyTabOrder(tabOrder);
    BindHandlers(description);
}

// Works in two stages. The font height is scaled by density: height 11 described at 96 per inch
// becomes 17 pixels at 144. Then the real height of that font sets the layout: 26 measured against
// a TextHeight of 13 gives scale 2. PixelsPerInch and TextHeight must not be zero, as both are
// divisors.
void TFormMain::ApplyFont(const FormDescription& description) {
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
}

void TFormMain::ApplyPalette(const FormDescription& description) {
    // Starts from the current palette, so the roles not set here keep their colours.
    QPalette colours = palette();
    colours.setColor(QPalette::Window,
                     ToQColor(ResolveSystemColor(description.Color, SystemColors_)));
    colours.setColor(QPalette::WindowText,
                     ToQColor(ResolveSystemColor(description.FontColor, SystemColors_)));
    setPalette(colours);
    setAutoFillBackground(true);
}

// The map sorts the widgets by tab position. If two components share a position, the later one
// replaces the earlier in the map, though both are still created and placed. A negative TabOrder
// keeps a component out of it.
std::map<int, QWidget*>
TFormMain::CreateComponents(std::span<const ComponentDescription> components) {
    std::map<int, QWidget*> tabOrder;
    for (const ComponentDescription& component : components) {
        QWidget* widget = CreateComponent(component);
        // Timers and dialogs have no place, hint or tab position.
        if (widget == nullptr)
            continue;
        Place(*widget, component);
        if (!component.Hint.empty()) {
            // Hints whether the window is active or not: it mostly sits above the one in use.
            setAttribute(Qt::WA_AlwaysShowToolTips);
            widget->setToolTip(Text(component.Hint));
            Hints_.Watch(*widget);
        }
        if (component.TabOrder >= 0)
            tabOrder[component.TabOrder] = widget;
    }
    return tabOrder;
}

void TFormMain::Place(QWidget& widget, const ComponentDescription& component) const {
    const int left = Scaled(component.Left, LayoutScale_);
    const int top = Scaled(component.Top, LayoutScale_);
    // The far edges are scaled, not the width and height, so that components which touch in the
    // description still touch here. At scale 1.5, left 5 and width 5 run from 8 to 15, width 7,
    // and a neighbour at 10 starts at 15; scaling the width by itself would give 8 and overlap it
    // by a pixel.
    widget.setGeometry(left, top, Scaled(component.Left + component.Width, LayoutScale_) - left,
                       Scaled(component.Top + component.Height, LayoutScale_) - top);
    // Labels and the link size themselves to their text from their top-left corner.
    if (qobject_cast<QLabel*>(&widget) != nullptr || qobject_cast<LinkLabel*>(&widget) != nullptr)
        widget.resize(widget.sizeHint());
}

void TFormMain::ApplyTabOrder(const std::map<int, QWidget*>& tabOrder) {
    // Links each widget to the next by key, so gaps do no harm: positions 0, 2 and 5 give the
    // pairs 0-2 and 2-5. An empty map or a single entry links nothing.
    for (auto it = tabOrder.begin(); it != tabOrder.end() && std::next(it) != tabOrder.end(); ++it)
        setTabOrder(it->second, std::next(it)->second);
    if (!tabOrder.empty())
        tabOrder.begin()->second->setFocus(Qt::TabFocusReason);
}

// Every name here is required: one that is absent, or present with another type, throws out of the
// constructor. The rest of the class can therefore use these fields without null checks once this
// has run.
void TFormMain::BindComponents() {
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
}

// Runs last, when all fields are bound. Without an OnCreate handler nothing here calls FormCreate,
// and the sampler is not started.
void TFormMain::BindHandlers(const FormDescription& description) {
    if (!description.OnKeyDown.empty()) {
        if (description.OnKeyDown != "FormKeyDown")
            throw std::logic_error("no key handler named " + std::string(description.OnKeyDown));
        OnKeyDown_ = &TFormMain::FormKeyDown;
        // Key preview: the window sees each key-down before the focused field does.
        qApp->installEventFilter(this);
    }
    if (!description.OnCreate.empty()) {
        const NotifyHandler onCreate = FindNotifyHandler(description.OnCreate);
        // An error from the handler is shown in a box and construction goes on, unlike an unknown
        // name.
        Guarded([this, onCreate] { (this->*onCreate)(this); });
    }
}

// Each object gets this window as parent, which owns it, and the component's name as object name,
// which is what Bind searches for.
QWidget* TFormMain::CreateComponent(const ComponentDescription& component) {
    QWidget* widget = nullptr;
    switch (component.Kind) {
    case ComponentKind::Timer:
        CreateTimer(component);
        return nullptr;
    case ComponentKind::ColorDialog:
        (new ColorChooser(SystemColors_, this))->setObjectName(Text(component.Name));
        return nullptr;
    case ComponentKind::Swatch:
        widget = new Swatch(SystemColors_, this);
        break;
    case ComponentKind::Label:
        widget = CreateLabel(component);
        break;
    case ComponentKind::Divider:
        widget = new Divider(SystemColors_, this);
        break;
    case ComponentKind::GlyphButton:
        widget = CreateGlyphButton(component);
        break;
    case ComponentKind::LinkLabel:
        widget = new LinkLabel(component.Text, this);
        break;
    case ComponentKind::Field: {
        auto* field = new NotationField(this);
        field->setReadOnly(true);
        field->setText(Text(component.Text));
        widget = field;
        break;
    }
    }
    widget->setObjectName(Text(component.Name));
    return widget;
}

void TFormMain::CreateTimer(const ComponentDescription& component) {
    auto* timer = new QTimer(this);
    timer->setObjectName(Text(component.Name));
    // The timer is not started here. Starting it through TimerClock passes a time of its own,
    // which replaces this interval.
    timer->setInterval(1000);
    if (component.OnTimer.empty())
        return;
    const NotifyHandler handler = FindNotifyHandler(component.OnTimer);
    connect(timer, &QTimer::timeout, this,
            [this, handler, timer] { Guarded([=, this] { (this->*handler)(timer); }); });
}

QWidget* TFormMain::CreateLabel(const ComponentDescription& component) {
    auto* label = new QLabel(Text(component.Text), this);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    // Text that looks like markup is shown literally; by default QLabel would guess the format.
    label->setTextFormat(Qt::PlainText);
    if (component.Style == FontStyle::Bold) {
        QFont bold = font();
        bold.setBold(true);
        label->setFont(bold);
    }
    return label;
}

QWidget* TFormMain::CreateGlyphButton(const ComponentDescription& component) {
    auto* button = new GlyphButton(QPixmap(PaletteGlyph_xpm), this);
    if (!component.OnClick.empty()) {
        const NotifyHandler handler = FindNotifyHandler(component.OnClick);
        connect(button, &QAbstractButton::clicked, this,
                [this, handler, button] { Guarded([=, this] { (this->*handler)(button); }); });
    }
    return button;
}

template <typename T> void TFormMain::Bind(T*& field, std::string_view name) {
    // Matches by type and object name, and a class derived from T matches too. Only direct
    // children count, so parts inside a component cannot be taken for one.
    field = findChild<T*>(Text(name), Qt::FindDirectChildrenOnly);
    if (field == nullptr)
        throw std::logic_error("the description has no component " + std::string(name));
}

// Qt does not support exceptions passing through its event loop, so handlers called from signals
// and events run in here. What does not derive from std::exception is not caught.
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
    // Blocks the caller in a nested event loop, in which timers still fire, so ticks can arrive
    // while the box is open.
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

// OnKeyDown_ must be set; eventFilter does not come this far while it is null.
void TFormMain::KeyDown(std::uint16_t& Key, TShiftState Shift) {
    (this->*OnKeyDown_)(this, Key, Shift);
}

// Needs Timer1 bound, and may run once only: a second call would destroy the clock that the
// sampler holds.
void TFormMain::FormCreate(QObject*) {
    TimerClock_ = std::make_unique<TimerClock>(*Timer1);
    Sampler_.Start(*TimerClock_);
}

void TFormMain::FormKeyDown(QObject*, std::uint16_t& Key, TShiftState Shift) {
    Capture_.FormKeyDown(Key, Shift);
}

// Both the timer's timeout and the sampler's own immediate reads come in here. A tick without a
// colour leaves the live colour as it is.
void TFormMain::Timer1Timer(QObject*) {
    if (const std::optional<TColor> colour = Sampler_.Tick())
        Capture_.LiveSample(*colour);
}

TColor TFormMain::ReadScreenPixel(int X, int Y) {
    return Sampler_.ReadPixel({X, Y});
}

void TFormMain::SpeedButton1Click(QObject*) {
    ColorDialog1->Color = Shape2->BrushColor();
    // A chooser that ends without a choice leaves the captured colour untouched.
    if (ColorDialog1->Execute(*this))
        SetCapturedColor(ColorDialog1->Color);
}

void TFormMain::SetCapturedColor(TColor Color) {
    Capture_.SetCapturedColor(Color);
}

// This and the next four methods are called by Capture_ as its view, and use the bound fields
// unchecked, so they must not run before BindComponents.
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
    const std::unique_ptr<WindowManager> window = WindowManager::For(*this);
    window->OfferOnlyMoveAndClose();
    // The position depends on the size with the frame, which the window manager code supplies to
    // this callback.
    window->PlaceFrame([primary](const QSize& outer) {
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
        // With the focus in a field, the field's own delivery passes, and the same key reaching
        // the window later does not, as the window is not the focused widget. With no focus in
        // this window, the window itself is the one that passes.
        if (widget != (focused != nullptr && focused->window() == this ? focused : this))
            break;
        const auto* key = static_cast<QKeyEvent*>(event);
        std::uint16_t code = VirtualKeyOf(key->key());
        const TShiftState shift =
            ShiftStateOf(key->modifiers() | NativeKeyModifiers(key->nativeModifiers()),
                         QGuiApplication::mouseButtons());
        // A handler may change the code through its reference, but that ends with this local: the
        // event itself goes on to the focused widget unchanged.
        Guarded([&] { KeyDown(code, shift); });
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace prismet
