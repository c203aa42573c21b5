/*
 * Computes window positions from rectangles alone, without touching a window or keeping state.
 */
#include "WindowPlacement.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace prismet {

QPoint CentredOnPrimary(const QRect& primary, const QRect& desktop, const QSize& outer) {
    const int x = primary.left() + (primary.width() - outer.width()) / 2;
    const int y = primary.top() + (primary.height() - outer.height()) / 2;
    // A window larger than the monitor gets a negative offset: 2000 wide on 1920 gives -40. The
    // clamp keeps its top-left corner on the desktop, yet lets it reach into a monitor further
    // left.
    return {std::max(x, desktop.left()), std::max(y, desktop.top())};
}

QPoint ChooserPlace(const QRect& monitor, const QSize& outer) {
    return {monitor.left() + (monitor.width() - outer.width()) / 2,
            monitor.top() + (monitor.height() - outer.height()) / 3};
}

qsizetype MonitorShowingMost(const QRect& window, const QList<QRect>& monitors) {
    qsizetype best = -1;
    long long bestArea = 0;
    for (qsizetype i = 0; i < monitors.size(); ++i) {
        const QRect shown = monitors[i].intersected(window);
        const long long area = shown.isEmpty() ? 0 : 1LL * shown.width() * shown.height();
        // The strict comparison lets the earlier monitor win a tie, and leaves best at -1 when no
        // area is shown.
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    if (best >= 0)
        return best;
    // None shows it: the monitor whose edge is closest to the window.
    long long bestDistance = std::numeric_limits<long long>::max();
    for (qsizetype i = 0; i < monitors.size(); ++i) {
        const QRect& m = monitors[i];
        // QRect's right() is the last column inside, so a window ending at 99 beside a monitor
        // starting at 100 is 1 away. An overlap on this axis gives 0.
        const long long dx = std::max({0, m.left() - window.right(), window.left() - m.right()});
        const long long dy = std::max({0, m.top() - window.bottom(), window.top() - m.bottom()});
        const long long distance = dx * dx + dy * dy;
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace prismet
