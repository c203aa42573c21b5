#pragma once

#include "FramePace.h"
#include "FramePixels.h"

#include <QObject>
#include <QPoint>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct pw_buffer;
struct pw_core;
struct pw_stream;
struct spa_buffer;
struct spa_hook;
struct spa_pod;

namespace prismet {

// One monitor's video stream from the screen cast, received in shared memory. It keeps the
// newest whole frame in the buffer it came in, without copying it, and the pointer's position
// from the cursor metadata; it asks for fewer frames while the pointer rests (FramePace).
// Everything runs on the thread of its PipeWireRemote.
class PipeWireStream final : public QObject {
    Q_OBJECT

public:
    // How many frames the stream asks for.
    enum class Pacing {
        // As FramePace says: fewer while the pointer rests.
        ByPointer,
        // Every frame the compositor makes. For a cast of several monitors: mutter 43 stops
        // sending on one monitor's stream for good once another's format is renegotiated.
        EveryFrame,
    };

    // Connects to the screen cast node `nodeId` over `core`, which must outlive the stream.
    PipeWireStream(pw_core* core, std::uint32_t nodeId, Pacing pacing, QObject* parent = nullptr);
    ~PipeWireStream() override;
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    std::uint32_t NodeId() const { return NodeId_; }

    // True once the stream has stopped for good. A stream that could not be made or connected
    // has stopped from the start, without an Ended() signal.
    bool HasEnded() const { return State_ == State::Ended; }

    // The newest whole frame; empty before the first. It stays readable until the next call
    // into PipeWire's loop, which is the only place a buffer is handed back.
    const FramePixels& Frame() const { return Frame_; }

    // The pointer's hot spot in frame pixels while the pointer is on this monitor.
    std::optional<QPoint> Cursor() const { return Cursor_; }

    // Pauses the stream and resumes it, which makes mutter record the whole monitor and the
    // pointer anew. Done again, less and less often, while no picture comes.
    void Resume();

    // Where the channels of SPA video format `format` are, for the 8-bit RGB formats taken;
    // BytesPerPixel 0 for any other.
    static PixelLayout LayoutOf(std::uint32_t format);

    // The cursor metadata space asked for: mutter sends a 384×384 bitmap and gives no cursor
    // at all to a stream that offers less room.
    static constexpr int CursorBitmapSide = 384;

Q_SIGNALS:
    // A new frame came, or the pointer moved on or off this monitor.
    void Changed();
    // The stream stopped for good: the node went away or failed.
    void Ended();

private:
    enum class State { Connecting, Running, Ended };

    // How long a stream that starts streaming, or takes a new format, waits for a picture
    // before it pauses and resumes. mutter 43 records one picture as a stream starts streaming
    // and can lose it; a monitor whose picture does not change then sends none. Resumed, it
    // records the whole monitor anew, but with two monitors the one under the pointer loses
    // that picture too about half the time, so one resume may not be enough.
    static constexpr int PictureWaitMs = 1000;
    // Resumes in a row after which the wait doubles, up to the longest: a compositor that
    // sends no picture at all is asked ever more rarely, and not every second.
    static constexpr int QuickResumes = 8;
    static constexpr int LongestPictureWaitMs = 30000;
    // The wait for a picture after `resumes` resumes in a row.
    static int PictureWaitAfter(int resumes);

    // PipeWire's callbacks, which forward to the members below.
    struct Callbacks;

    void OnStateChanged(int state);
    void OnProcess();
    void OnRemoveBuffer(pw_buffer* buffer);
    void AcceptFormat(const spa_pod* param);
    // Reads the cursor metadata of `buffer`; true when the position changed.
    bool TakeCursor(const spa_buffer& buffer);
    // True when `buffer` carries a whole frame, not only a cursor update.
    static bool HasWholeFrame(const spa_buffer& buffer);
    void Hold(pw_buffer* buffer);
    // Offers the formats again with the frame rate the pace asks for now.
    void Renegotiate();
    void End();

    std::uint32_t NodeId_;
    pw_stream* Stream_ = nullptr;
    std::unique_ptr<spa_hook> Listener_;
    State State_ = State::Connecting;
    PixelLayout Layout_;
    int Width_ = 0;
    int Height_ = 0;
    // The buffer of the newest whole frame, kept from PipeWire until a newer one replaces it.
    pw_buffer* Held_ = nullptr;
    FramePixels Frame_;
    // A copy of the newest frame once its buffer has gone (the format renegotiated), until the
    // next frame comes.
    std::vector<std::uint8_t> Kept_;
    std::optional<QPoint> Cursor_;
    Pacing Pacing_;
    FramePace Pace_;
    // Runs from the stream starting to stream, or taking a new format, until a picture comes.
    QTimer PictureWait_;
    int Resumes_ = 0;
};

} // namespace prismet
