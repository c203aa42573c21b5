#pragma once

#include "CaptureController.h"
#include "CaptureView.h"
#include "FormDescription.h"
#include "HintFilter.h"
#include "PaletteSystemColors.h"
#include "Sampler.h"
#include "TColor.h"
#include "TShiftState.h"

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>

class QLabel;
class QLineEdit;
class QMessageBox;
class QTimer;

namespace prismet {

class ColorChooser;
class Divider;
class GlyphButton;
class LinkLabel;
class Swatch;
class ScreenSource;
class LiveFill;
class TimerClock;

// The Prismet window: a live swatch that follows the pixel under the pointer, Ctrl+Enter to
// capture it, the captured swatch with its Delphi and HTML notations, the palette button and the
// maker's link. It is built from a window description and kept above other windows.
class TFormMain : public QWidget, private CaptureView {
    Q_OBJECT

public:
    // The window of `description`, reading the screen from `screen`; null: the screen cannot be
    // read at all, which every tick reports (once).
    TFormMain(const FormDescription& description, std::unique_ptr<ScreenSource> screen,
              QWidget* parent = nullptr);
    ~TFormMain() override;

    // The components, created from the description and owned by the window.
    QTimer* Timer1 = nullptr;
    Swatch* Shape1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* DelphiColor = nullptr;
    QLineEdit* HTMLColor = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    Divider* Bevel1 = nullptr;
    GlyphButton* SpeedButton1 = nullptr;
    ColorChooser* ColorDialog1 = nullptr;
    Swatch* Shape2 = nullptr;
    LinkLabel* JvHTLabel1 = nullptr;

    // Starts the sampling timer; runs once, when the description has been applied. It ticks
    // every 10 ms or, where the screen says when it changes, only after a change and at most
    // once in 10 ms (see Sampler).
    void FormCreate(QObject* Sender);
    // Every key-down in the window, before the focused field sees it: Ctrl+Enter captures.
    void FormKeyDown(QObject* Sender, std::uint16_t& Key, TShiftState Shift);
    // One sample: the pixel under the pointer becomes the live colour.
    void Timer1Timer(QObject* Sender);
    // Opens the colour chooser preset with the captured colour; OK captures the chosen colour.
    void SpeedButton1Click(QObject* Sender);

    // The colour of the screen pixel at device pixel (X, Y), InvalidColor where it cannot be
    // read. Throws when the screen cannot be read at all.
    TColor ReadScreenPixel(int X, int Y);
    // `Color` becomes the captured colour, shown in the captured swatch and both fields.
    void SetCapturedColor(TColor Color);

    const CaptureController& Capture() const { return Capture_; }
    // The factor the description's sizes were multiplied by for this font and density.
    double LayoutScale() const { return LayoutScale_; }

    // Places the window centred on the primary monitor, frame included. Call before showing.
    void PlaceOnPrimaryMonitor();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    using NotifyHandler = void (TFormMain::*)(QObject* Sender);
    using KeyHandler = void (TFormMain::*)(QObject* Sender, std::uint16_t& Key, TShiftState Shift);
    struct NamedHandler {
        std::string_view Name;
        NotifyHandler Handler;
    };
    static const NamedHandler NotifyHandlers[];
    static NotifyHandler FindNotifyHandler(std::string_view name);

    // The description's steps: the font and the layout scale it asks for, the palette, the
    // components in their places with their hints, the fields bound to them, the tab order,
    // the handlers.
    void ApplyDescription(const FormDescription& description);
    void ApplyFont(const FormDescription& description);
    void ApplyPalette(const FormDescription& description);
    // Each component made and placed; those with a tab order, by that order.
    std::map<int, QWidget*> CreateComponents(std::span<const ComponentDescription> components);
    void Place(QWidget& widget, const ComponentDescription& component) const;
    void BindComponents();
    void ApplyTabOrder(const std::map<int, QWidget*>& tabOrder);
    void BindHandlers(const FormDescription& description);
    // The widget of a component, or null for a component that is none (a timer, a dialog).
    QWidget* CreateComponent(const ComponentDescription& component);
    void CreateTimer(const ComponentDescription& component);
    QWidget* CreateLabel(const ComponentDescription& component);
    QWidget* CreateGlyphButton(const ComponentDescription& component);
    template <typename T> void Bind(T*& field, std::string_view name);

    // Hands a key-down to the handler the description bound.
    void KeyDown(std::uint16_t& Key, TShiftState Shift);
    // Runs an event handler; an error that escapes it is shown in an error box.
    void Guarded(const std::function<void()>& handler);
    void ShowError(const char* message);
    // The screen cannot be read: no live colour, and the reason told in a box that does not
    // stop the window.
    void ScreenUnreadable(const QString& why);

    void ShowLiveColor(TColor color) override;
    void ShowNoLiveReading() override;
    void ShowCapturedColor(TColor color) override;
    void ShowDelphiText(std::string_view text) override;
    void ShowHTMLText(std::string_view text) override;

    PaletteSystemColors SystemColors_;
    CaptureController Capture_{*this, SystemColors_};
    // The sampling timer's clock; outlives the sampler, which a source's last signal may reach.
    std::unique_ptr<TimerClock> TimerClock_;
    // Reads the screen and says when; owns the screen source.
    Sampler Sampler_;
    // The live swatch's fill, where the screen source paints it so a new sample costs no
    // repaint. Goes before the source does.
    std::unique_ptr<LiveFill> LiveFill_;
    // The controls' hints.
    HintFilter Hints_;
    // The box telling why the screen cannot be read, while it is open.
    QPointer<QMessageBox> Unreadable_;
    KeyHandler OnKeyDown_ = nullptr;
    double LayoutScale_ = 1.0;
};

} // namespace prismet
