#pragma once

#include <QProxyStyle>

namespace prismet {

// The desktop's own style, with tooltips that come up after the pointer has rested 500 ms.
class HintTimingStyle : public QProxyStyle {
    Q_OBJECT

public:
    // How long the pointer rests on a control before its hint shows.
    static constexpr int WakeUpDelayMs = 500;

    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override;
};

} // namespace prismet
