#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

class QWidget;

namespace prismet {

// The few window-manager requests Qt has no API for, on a top-level widget. The display
// system's layer implements them; where it has none, each request does nothing.
class WindowManager {
public:
    // The requests for `window`, which must outlive the result. Defined by the display layer.
    static std::unique_ptr<WindowManager> For(QWidget& window);

    virtual ~WindowManager() = default;

    // Moves the window, before it is first shown, so that its frame's top-left corner lands
    // where `place` puts a window of the frame's outer size.
    virtual void PlaceFrame(const std::function<QPoint(const QSize& outer)>& /*place*/) const {}
    // Asks for a frame that can be moved and closed, and nothing else.
    virtual void OfferOnlyMoveAndClose() const {}
    // Puts the mapped window into the keep-above band, or takes it out, without remapping it.
    virtual void SetKeepAbove(bool /*above*/) const {}
    // The window's handle as other programs' dialogs name their parent, empty where there is
    // none to give.
    virtual QString Handle() const { return {}; }
};

} // namespace prismet
