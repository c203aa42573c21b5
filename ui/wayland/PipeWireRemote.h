#pragma once

#include <QObject>
#include <cstdint>
#include <memory>

class QSocketNotifier;
struct pw_context;
struct pw_core;
struct pw_loop;
struct pw_registry;
struct spa_hook;

namespace prismet {

// A connection to the PipeWire daemon through a file descriptor the desktop portal opened for
// us. Its loop runs on the thread that made it, driven by that thread's Qt event loop, so every
// PipeWire callback of its streams comes on that thread.
class PipeWireRemote final : public QObject {
    Q_OBJECT

public:
    // Connects over `fd`, which it takes over (closed even when the connection fails).
    explicit PipeWireRemote(int fd, QObject* parent = nullptr);
    ~PipeWireRemote() override;
    PipeWireRemote(const PipeWireRemote&) = delete;
    PipeWireRemote& operator=(const PipeWireRemote&) = delete;

    // The connection for new streams, null when it could not be made.
    pw_core* Core() const { return Core_; }

Q_SIGNALS:
    // The connection is broken (the daemon went away or refused us); its streams are dead.
    void Broken();
    // The node `id`, one we may see, was removed.
    void NodeRemoved(std::uint32_t id);

private:
    static void OnCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void OnGlobalRemove(void* data, std::uint32_t id);

    pw_loop* Loop_ = nullptr;
    pw_context* Context_ = nullptr;
    pw_core* Core_ = nullptr;
    pw_registry* Registry_ = nullptr;
    std::unique_ptr<spa_hook> CoreListener_;
    std::unique_ptr<spa_hook> RegistryListener_;
    QSocketNotifier* Notifier_ = nullptr;
};

} // namespace prismet
