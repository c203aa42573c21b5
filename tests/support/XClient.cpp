/*
 * Turns each request into a command line for the helper program and runs it in one of two ways.
 * Changes that finish at once go through the session's tools and are over on return. Lasting ones
 * are launched as a process that the caller owns and whose end stops the effect; StartReady()
 * holds those back until the helper reports ready.
 */
#include "XClient.h"

#include "XPattern.h"
#include "XSession.h"

#include <string>

namespace prismet::xtest {
namespace {

// The helper's own names for the methods.
const char* NameOf(XClient::Method method) {
    switch (method) {
    case XClient::Method::Core:
        return "core";
    case XClient::Method::PutImage:
        return "putimage";
    case XClient::Method::Shm:
        return "shm";
    case XClient::Method::Render:
        return "render";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

// Starts the helper and returns once it says it has done what it was started for.
ChildProcess StartReady(const XSession& session, const QStringList& args) {
    ChildProcess helper = session.Launch(QStringList{PRISMET_XCLIENT_PATH} + args);
    helper.WaitForReady(std::chrono::seconds(10));
    return helper;
}

} // namespace

void XClient::Paint(XSession& session, Method method, WindowId window, std::uint32_t rgb) {
    session.Tools().Run({PRISMET_XCLIENT_PATH, "paint", NameOf(method), std::to_string(window),
                         XPattern::ColorArg(rgb)});
}

// The colours follow the window and the period comes last: a period of 50 ms ends the command line
// with "--every 50". Only the Core method is used for animations.
ChildProcess XClient::Animate(const XSession& session, WindowId window,
                              const std::vector<std::uint32_t>& colors,
                              std::chrono::milliseconds period) {
    QStringList args{"paint", NameOf(Method::Core), QString::number(window)};
    for (const std::uint32_t rgb : colors)
        args << QString::fromStdString(XPattern::ColorArg(rgb));
    args << "--every" << QString::number(period.count());
    return StartReady(session, args);
}

void XClient::XIWarp(XSession& session, Point to) {
    session.Tools().Run(
        {PRISMET_XCLIENT_PATH, "xiwarp", std::to_string(to.X), std::to_string(to.Y)});
}

ChildProcess XClient::Grab(const XSession& session, Device device) {
    return StartReady(session, {"grab", device == Device::Pointer ? "pointer" : "keyboard"});
}

ChildProcess XClient::Churn(const XSession& session) {
    return StartReady(session, {"churn"});
}

} // namespace prismet::xtest
