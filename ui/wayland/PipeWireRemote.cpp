#include "PipeWireRemote.h"

#include <QSocketNotifier>
#include <pipewire/pipewire.h>
#include <unistd.h>

namespace prismet {
namespace {

// PipeWire's interface and loop calls are macros that cast the C way and, for clang's part,
// are GNU statement expressions; they stay in here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
void AddCoreListener(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
    pw_core_add_listener(core, hook, events, data);
}
pw_registry* RegistryOf(pw_core* core) {
    return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
}
void AddRegistryListener(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                         void* data) {
    pw_registry_add_listener(registry, hook, events, data);
}
void EnterLoop(pw_loop* loop) {
    pw_loop_enter(loop);
}
void LeaveLoop(pw_loop* loop) {
    pw_loop_leave(loop);
}
int LoopDescriptor(pw_loop* loop) {
    return pw_loop_get_fd(loop);
}
void RunDue(pw_loop* loop) {
    pw_loop_iterate(loop, 0);
}
#pragma GCC diagnostic pop

} // namespace

PipeWireRemote::PipeWireRemote(int fd, QObject* parent)
    : QObject(parent), CoreListener_(std::make_unique<spa_hook>()),
      RegistryListener_(std::make_unique<spa_hook>()) {
    pw_init(nullptr, nullptr);
    Loop_ = pw_loop_new(nullptr);
    if (Loop_ != nullptr) {
        // This thread runs the loop from now on.
        EnterLoop(Loop_);
        Context_ = pw_context_new(Loop_, nullptr, 0);
    }
    if (Context_ == nullptr) {
        ::close(fd);
        return;
    }
    // Takes the descriptor over, also when it fails.
    Core_ = pw_context_connect_fd(Context_, fd, nullptr, 0);
    if (Core_ == nullptr)
        return;

    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &PipeWireRemote::OnCoreError;
        return events;
    }();
    AddCoreListener(Core_, CoreListener_.get(), &coreEvents, this);

    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global_remove = &PipeWireRemote::OnGlobalRemove;
        return events;
    }();
    Registry_ = RegistryOf(Core_);
    if (Registry_ != nullptr)
        AddRegistryListener(Registry_, RegistryListener_.get(), &registryEvents, this);

    // The loop's one descriptor wakes Qt's loop; each wake-up runs what is due, without waiting.
    Notifier_ = new QSocketNotifier(LoopDescriptor(Loop_), QSocketNotifier::Read, this);
    connect(Notifier_, &QSocketNotifier::activated, this, [this] { RunDue(Loop_); });
}

PipeWireRemote::~PipeWireRemote() {
    delete Notifier_;
    if (Registry_ != nullptr) {
        spa_hook_remove(RegistryListener_.get());
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(Registry_));
    }
    if (Core_ != nullptr) {
        spa_hook_remove(CoreListener_.get());
        pw_core_disconnect(Core_);
    }
    if (Context_ != nullptr)
        pw_context_destroy(Context_);
    if (Loop_ != nullptr) {
        LeaveLoop(Loop_);
        pw_loop_destroy(Loop_);
    }
    pw_deinit();
}

void PipeWireRemote::OnCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    // An error on the core itself, or a broken pipe, ends the connection; errors on single
    // objects reach their streams.
    if (id == PW_ID_CORE || res == -EPIPE)
        Q_EMIT static_cast<PipeWireRemote*>(data)->Broken();
}

void PipeWireRemote::OnGlobalRemove(void* data, std::uint32_t id) {
    Q_EMIT static_cast<PipeWireRemote*>(data)->NodeRemoved(id);
}

} // namespace prismet
