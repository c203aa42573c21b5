#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace prismet {

// Where a window of outer size `outer` goes to be centred on the `primary` monitor, kept right
// of and below the top-left corner of the whole `desktop`. Divisions truncate toward zero.
QPoint CentredOnPrimary(const QRect& primary, const QRect& desktop, const QSize& outer);

// Where the colour chooser of outer size `outer` goes on `monitor`: centred across it, with a
// third of the spare height above it.
QPoint ChooserPlace(const QRect& monitor, const QSize& outer);

// The index of the monitor that shows the largest part of `window`, or of the nearest one when
// none shows any of it; -1 for an empty list.
qsizetype MonitorShowingMost(const QRect& window, const QList<QRect>& monitors);

} // namespace prismet
