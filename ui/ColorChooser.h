#pragma once

#include "SystemColors.h"
#include "TColor.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <array>

class QWidget;

namespace prismet {

// The colour chooser behind the palette button: a modal Qt colour dialog preset with a colour,
// with sixteen custom-colour slots that last for the chooser's life. While it is open the owner
// window takes no input and is not kept above other windows.
class ColorChooser : public QObject {
    Q_OBJECT

public:
    ColorChooser(const SystemColors& colors, QObject* parent);

    // The colour the chooser opens with; after an OK, the colour chosen.
    TColor Color = clBlack;

    // A slot holds a plain colour or EmptySlot. All are empty at first.
    static constexpr TColor EmptySlot = -1;
    std::array<TColor, 16> CustomColors;

    // Shows the chooser over `owner`, preset with Color resolved to a plain colour, and waits.
    // True only for OK, which also stores the chosen colour and the custom slots as left; any
    // other close changes nothing.
    bool Execute(QWidget& owner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const SystemColors& Colors_;
    // The chooser while it is open.
    QPointer<QWidget> Open_;
};

} // namespace prismet
