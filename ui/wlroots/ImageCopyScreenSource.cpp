#include "ImageCopyScreenSource.h"

#include <algorithm>
#include <ext-image-capture-source-v1-client-protocol.h>
#include <ext-image-copy-capture-v1-client-protocol.h>
#include <wayland-client.h>
#include <xdg-output-unstable-v1-client-protocol.h>

namespace prismet {
namespace {

const std::string CaptureManager = "ext_image_copy_capture_manager_v1";
const std::string OutputSources = "ext_output_image_capture_source_manager_v1";
// Only wlroots compositors offer it, and those that have no image copy capture beside it cannot
// tell a client where the pointer is.
const std::string OlderScreencopy = "zwlr_screencopy_manager_v1";

// The versions of the globals whose requests and events this source knows (wl_seat and
// wl_output from the first with a release request).
constexpr std::uint32_t SeatVersion = 5;
constexpr std::uint32_t OutputVersion = 3;
constexpr std::uint32_t XdgOutputVersion = 2;

} // namespace

bool ImageCopyScreenSource::CanCapture(const WaylandDisplay& display) {
    return display.Offers(CaptureManager) && display.Offers(OutputSources) &&
           display.Offers(wl_shm_interface.name) && display.Offers(wl_seat_interface.name) &&
           display.Offers(zxdg_output_manager_v1_interface.name);
}

bool ImageCopyScreenSource::IsOlderWlroots(const WaylandDisplay& display) {
    return !CanCapture(display) && display.Offers(OlderScreencopy);
}

QString ImageCopyScreenSource::MissingMessage() {
    return QStringLiteral(
        "Il compositor Wayland non offre la cattura dello schermo ext-image-copy-capture: senza "
        "di essa Prismet non può leggere lo schermo né sapere dov'è il puntatore. Serve un "
        "compositor che la offra, per esempio sway 1.11 o successivo.");
}

ImageCopyScreenSource::ImageCopyScreenSource(std::unique_ptr<WaylandDisplay> display,
                                             QObject* parent)
    : ScreenSource(parent), Display_(std::move(display)) {
    // Ends are handled once control is back in the event loop, never inside a Wayland callback,
    // since handling one destroys the proxies.
    connect(Display_.get(), &WaylandDisplay::Broken, this, &ImageCopyScreenSource::OnBroken,
            Qt::QueuedConnection);
    connect(Display_.get(), &WaylandDisplay::GlobalAdded, this, &ImageCopyScreenSource::OnGlobal);
    connect(Display_.get(), &WaylandDisplay::GlobalRemoved, this,
            &ImageCopyScreenSource::OnGlobalRemoved);
    // The managers first: every output needs them.
    for (const WaylandDisplay::Global& global : Display_->Globals()) {
        if (global.Interface == wl_shm_interface.name)
            Managers_.Shm = static_cast<wl_shm*>(Display_->Bind(global, wl_shm_interface, 1));
        else if (global.Interface == zxdg_output_manager_v1_interface.name)
            Managers_.XdgOutputs = static_cast<zxdg_output_manager_v1*>(
                Display_->Bind(global, zxdg_output_manager_v1_interface, XdgOutputVersion));
        else if (global.Interface == OutputSources)
            Managers_.Sources = static_cast<ext_output_image_capture_source_manager_v1*>(
                Display_->Bind(global, ext_output_image_capture_source_manager_v1_interface, 1));
        else if (global.Interface == CaptureManager)
            Managers_.Capture = static_cast<ext_image_copy_capture_manager_v1*>(
                Display_->Bind(global, ext_image_copy_capture_manager_v1_interface, 1));
    }
    for (const WaylandDisplay::Global& global : Display_->Globals())
        OnGlobal(global);
    Display_->Flush();
}

ImageCopyScreenSource::~ImageCopyScreenSource() {
    DestroyAll();
}

void ImageCopyScreenSource::DestroyAll() {
    Outputs_.clear();
    if (Pointer_ != nullptr)
        wl_pointer_release(Pointer_);
    Pointer_ = nullptr;
    if (Seat_ != nullptr)
        wl_seat_release(Seat_);
    Seat_ = nullptr;
    if (Managers_.Capture != nullptr)
        ext_image_copy_capture_manager_v1_destroy(Managers_.Capture);
    if (Managers_.Sources != nullptr)
        ext_output_image_capture_source_manager_v1_destroy(Managers_.Sources);
    if (Managers_.XdgOutputs != nullptr)
        zxdg_output_manager_v1_destroy(Managers_.XdgOutputs);
    if (Managers_.Shm != nullptr)
        wl_shm_destroy(Managers_.Shm);
    Managers_ = {};
    if (Display_)
        Display_->Flush();
}

void ImageCopyScreenSource::OnGlobal(const WaylandDisplay::Global& global) {
    if (global.Interface == wl_output_interface.name && Managers_.Capture != nullptr) {
        auto* output =
            static_cast<wl_output*>(Display_->Bind(global, wl_output_interface, OutputVersion));
        auto capture = std::make_unique<CaptureOutput>(output, global.Name, Managers_);
        connect(capture.get(), &CaptureOutput::Changed, this, &ScreenSource::Changed);
        // Removed once its own callback has returned.
        connect(
            capture.get(), &CaptureOutput::Stopped, this,
            [this, name = global.Name] {
                OnGlobalRemoved(name);
                CheckOutputs();
            },
            Qt::QueuedConnection);
        capture->FollowPointer(Pointer_);
        Outputs_.push_back(std::move(capture));
    } else if (global.Interface == wl_seat_interface.name && Seat_ == nullptr) {
        // The first seat is the one the user's pointer belongs to.
        Seat_ = static_cast<wl_seat*>(Display_->Bind(global, wl_seat_interface, SeatVersion));
        SeatName_ = global.Name;
        static const wl_seat_listener listener{
            .capabilities =
                [](void* data, wl_seat*, std::uint32_t capabilities) {
                    static_cast<ImageCopyScreenSource*>(data)->OnSeatCapabilities(capabilities);
                },
            .name = [](void*, wl_seat*, const char*) {},
        };
        wl_seat_add_listener(Seat_, &listener, this);
    }
}

void ImageCopyScreenSource::OnGlobalRemoved(std::uint32_t name) {
    const auto gone = std::remove_if(Outputs_.begin(), Outputs_.end(),
                                     [name](const auto& o) { return o->GlobalName() == name; });
    if (gone != Outputs_.end()) {
        // Its signals may be queued still; they must not reach it once it is gone.
        for (auto output = gone; output != Outputs_.end(); ++output)
            (*output)->disconnect(this);
        Outputs_.erase(gone, Outputs_.end());
        Q_EMIT Changed();
    }
    if (Seat_ != nullptr && name == SeatName_) {
        OnSeatCapabilities(0);
        wl_seat_release(Seat_);
        Seat_ = nullptr;
    }
}

void ImageCopyScreenSource::OnSeatCapabilities(std::uint32_t capabilities) {
    const bool hasPointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
    // A seat may have no pointer until a pointing device is plugged in: until then the cursor
    // sessions wait.
    if (hasPointer && Pointer_ == nullptr) {
        Pointer_ = wl_seat_get_pointer(Seat_);
    } else if (!hasPointer && Pointer_ != nullptr) {
        for (const auto& output : Outputs_)
            output->FollowPointer(nullptr);
        wl_pointer_release(Pointer_);
        Pointer_ = nullptr;
    } else {
        return;
    }
    for (const auto& output : Outputs_)
        output->FollowPointer(Pointer_);
    Q_EMIT Changed();
}

void ImageCopyScreenSource::CheckOutputs() {
    if (!Outputs_.empty() || Told_ == Told::Unreadable)
        return;
    Told_ = Told::Unreadable;
    Q_EMIT Unreadable(QStringLiteral("Il compositor ha interrotto la cattura dello schermo: "
                                     "Prismet non può leggere i colori dello schermo."));
}

void ImageCopyScreenSource::OnBroken() {
    // Every proxy is dead: destroying them only frees them.
    DestroyAll();
    Q_EMIT Unreadable(QStringLiteral("La connessione con il compositor Wayland si è interrotta: "
                                     "Prismet non può più leggere i colori dello schermo."));
}

std::optional<ScreenPoint> ImageCopyScreenSource::PointerPosition() {
    for (const auto& output : Outputs_)
        if (const auto point = output->Pointer())
            return point;
    return std::nullopt;
}

TColor ImageCopyScreenSource::ReadPixel(ScreenPoint point) {
    // Where outputs overlap, the one the pointer is on is the one meant.
    for (const auto& output : Outputs_)
        if (output->Pointer() && output->ReadPixel(point) != InvalidColor)
            return output->ReadPixel(point);
    for (const auto& output : Outputs_) {
        const TColor color = output->ReadPixel(point);
        if (color != InvalidColor)
            return color;
    }
    return InvalidColor;
}

} // namespace prismet
