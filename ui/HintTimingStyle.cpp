/*
 * Answers one style query itself, the tooltip wake-up delay, and passes all others on to the
 * proxied style.
 */
#include "HintTimingStyle.h"

namespace prismet {

int HintTimingStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                               QStyleHintReturn* returnData) const {
    if (hint == SH_ToolTip_WakeUpDelay)
        return WakeUpDelayMs;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

} // namespace prismet
