/*
 * Shows a native window in a GNOME session as the canvas, splits the session's process usage into
 * two parts by name, and seeds permission for screen capture.
 */
#include "GnomeCastDesktop.h"

#include <QUuid>
#include <unistd.h>

namespace prismet::bench {

GnomeCastDesktop::GnomeCastDesktop(std::uint32_t rgb) {
    Canvas_.emplace(Session_.ShowNativeWindow(rgb));
}

std::vector<CastDesktop::Part> GnomeCastDesktop::Parts() const {
    // Only this program's session: other sessions may run beside it on the machine.
    const pid_t self = ::getpid();
    return {
        {"mutter", xtest::ProcessUsage::DescendantsNamed(self, {"mutter", "Xwayland"})},
        {"PipeWire", xtest::ProcessUsage::DescendantsNamed(self, {"pipewire", "wireplumber"})},
    };
}

void GnomeCastDesktop::AllowCapture() {
    const std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // One fresh token goes to both places: the grant and the stored copy have to match for the
    // earlier answer to be recognised.
    Session_.AllowScreenCast(token);
    Session_.WriteAsUser(Session_.StateHome() / "prismet/screencast-restore-token", token);
}

} // namespace prismet::bench
