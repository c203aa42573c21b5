#include "SwayCastDesktop.h"

#include "ProcessUsage.h"

#include <unistd.h>

namespace prismet::bench {

bool SwayCastDesktop::Available() {
    const auto installed = xtest::SwaySession::Installed();
    return installed && !(*installed < xtest::SwaySession::FirstWithCapture);
}

SwayCastDesktop::SwayCastDesktop(std::uint32_t rgb) {
    Canvas_.emplace(Session_.ShowNativeWindow(rgb));
}

std::vector<CastDesktop::Part> SwayCastDesktop::Parts() const {
    // Only this program's session: other sessions may run beside it on the machine.
    return {{"sway", xtest::ProcessUsage::DescendantsNamed(::getpid(), {"sway", "Xwayland"})}};
}

} // namespace prismet::bench
