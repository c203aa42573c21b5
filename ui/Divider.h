#pragma once

#include "SystemColors.h"

#include <QWidget>

namespace prismet {

// A lowered line along the top of its box: a button-shadow line with a highlight line under it.
// Nothing else of the box is painted.
class Divider : public QWidget {
    Q_OBJECT

public:
    Divider(const SystemColors& colors, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const SystemColors& Colors_;
};

} // namespace prismet
