#include "ScreenSource.h"

#include "x11/XcbScreenReader.h"

#include <QGuiApplication>

namespace prismet {

std::unique_ptr<ScreenSource> ScreenSource::ForThisDesktop() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto reader = std::make_unique<XcbScreenReader>(nullptr);
    if (!reader->Connected())
        return nullptr;
    return reader;
}

} // namespace prismet
