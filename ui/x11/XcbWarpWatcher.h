#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

namespace prismet {

// Tells when any client warps the pointer (core WarpPointer or XInput's XIWarpPointer), which
// no input event reports. It records those requests of every client with the RECORD extension,
// on a connection of its own that the recording keeps busy.
class XcbWarpWatcher : public QObject {
    Q_OBJECT

public:
    // Watches the server at `displayName` (null: $DISPLAY). Check Watching() afterwards.
    explicit XcbWarpWatcher(const char* displayName, QObject* parent = nullptr);
    ~XcbWarpWatcher() override;
    XcbWarpWatcher(const XcbWarpWatcher&) = delete;
    XcbWarpWatcher& operator=(const XcbWarpWatcher&) = delete;

    // Whether the server has RECORD and XInput and the recording runs.
    bool Watching() const;

Q_SIGNALS:
    // Some client has warped the pointer.
    void Warped();

private:
    // Takes what the server has told of so far; true if there were warps.
    bool TakeWarps();

    xcb_connection_t* Connection_ = nullptr;
    unsigned int Recording_ = 0;
    std::unique_ptr<QSocketNotifier> Notifier_;
};

} // namespace prismet
