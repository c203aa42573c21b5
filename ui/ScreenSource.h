#pragma once

#include "TColor.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace prismet {

// A point on the screen in device pixels, (0, 0) at the top-left corner of the whole desktop.
struct ScreenPoint {
    std::int32_t X;
    std::int32_t Y;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A rectangle on the screen in device pixels, in the same coordinates as ScreenPoint.
struct ScreenRect {
    std::int32_t X;
    std::int32_t Y;
    std::int32_t Width;
    std::int32_t Height;
    bool Contains(ScreenPoint point) const {
        return point.X >= X && point.X - X < Width && point.Y >= Y && point.Y - Y < Height;
    }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Where the window reads the screen from: the pointer's position, the pixel at a point, and a
// signal when either may have changed. One implementation per display system; the window knows
// only this interface.
class ScreenSource : public QObject {
    Q_OBJECT

public:
    // How a source tells of changes.
    enum class Updates {
        // It never emits Changed(): read it at a steady rate.
        Polled,
        // It emits Changed() whenever the pointer or the pixel under it may have changed.
        Signalled,
    };

    // Whether the source has a reading from the start, or only once it has read the screen
    // (and may lose it again).
    enum class Readings {
        // From the first tick on, every read gives a colour, InvalidColor where it fails.
        FromStart,
        // Until the first picture comes there is no pointer position, and the source may lose
        // the screen again (see Unreadable).
        Intermittent,
    };

    // A Signalled source is read at most once in this period, however often it signals.
    static constexpr std::chrono::milliseconds ReadPeriod{10};

    using QObject::QObject;

    // The source for this desktop: the X server's own screen on X11; in a Wayland session the
    // compositor's image copy capture where it has one, else the desktop portal's screen cast.
    // Null when the screen cannot be read at all.
    static std::unique_ptr<ScreenSource> ForThisDesktop();

    virtual Updates UpdateMode() const = 0;

    virtual Readings ReadingAvailability() const { return Readings::FromStart; }

    // The pointer's hot spot, or nothing while it is not known (on no screen that can be read,
    // or before the first reading).
    virtual std::optional<ScreenPoint> PointerPosition() = 0;

    // The colour of the pixel at `point` as 0x00BBGGRR, or InvalidColor where it cannot be read.
    virtual TColor ReadPixel(ScreenPoint point) = 0;

    // The window's handle as other programs' dialogs name their parent ("x11:" and the X window
    // id in hex), told once the window has one: a dialog the desktop shows for the source
    // belongs to that window.
    virtual void SetOwnerWindow(const QString& /*handle*/) {}

Q_SIGNALS:
    // The pointer or the pixel under it may have changed since the last read.
    void Changed();

    // The screen cannot be read, or no longer can: `why` tells the user what is missing, in the
    // window's language. Until a new reading comes there is no pointer position.
    void Unreadable(const QString& why);

    // The desktop may now show a dialog of its own for the source (the user's leave to read the
    // screen), which the window must not cover until DesktopAnswered().
    void DesktopAsks();
    void DesktopAnswered();
};

} // namespace prismet
