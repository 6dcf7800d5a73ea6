#pragma once
// The offscreen render of a recorded preview run: the tape's copy of the simulation is replayed in steps of
// 1/60 s on a GL context of the render's own (sharing objects with the process-wide one) and written in one of the
// formats of RecordingFormats.h (an H.264 MP4, a ProRes 4444 MOV with premultiplied alpha, an animated GIF),
// with the mixed sound of the prototype's media layers where the format carries sound, and a cursor drawn over the
// frames.
//
// The tape (Recording) lives with the preview; the render needs the GIF writer, the audio mix and the video frame
// sources of this folder, so it is a free function here rather than a member of the tape.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "export/RecordingFormats.h"
#include "platform/graphics/Colour.h"
#include "util/Geometry.h"

namespace fm {

class Recording;

// Cursor codes: 0 none, 1 the arrow, 2 the touch cursor (its down image while the pointer is pressed).
enum RecordingCursor : int { RecordingCursorNone = 0, RecordingCursorArrow = 1, RecordingCursorTouch = 2 };

// The sound of a render, shared between the render thread and the audio pump.
enum AudioRenderingState : int32_t {
    AudioRenderingStateNone = 0,       // no audio track in this render
    AudioRenderingStatePending = 1,    // audio input added to the writer, pump not started
    AudioRenderingStateRunning = 2,    // pump running
    AudioRenderingStateCompleted = 3,  // mix exhausted; input marked finished
    AudioRenderingStateFailed = 4,     // an append was refused; input marked finished
    AudioRenderingStateCancelled = 5,  // the render was cancelled; input marked finished
};

struct RecordingRenderResult {
    enum class Status { Done, Cancelled, Failed };
    Status status = Status::Failed;
    std::string reason;  // why it failed (empty otherwise); a diagnostic text, not localised
    std::string path;    // the output path (the given path with the format's extension); no file unless Done
    int frames = 0;      // frames handed to the writer
    AudioRenderingState audioState = AudioRenderingStateNone;  // at the end of the render
    bool ok() const { return status == Status::Done; }
};

// Called on the render's "gif" queue after every frame (and while the render waits for the writer) with the
// fraction of the tape rendered so far; answering false cancels the render (a later true clears it again).
using RecordingRenderProgress = std::function<bool(double fraction)>;

// Replays `recording` (a tape of at least two events: the first and last mark the start and the end) and writes
// it to `toPath` with its extension replaced by the format's. Runs synchronously on the calling thread (never the
// main thread: the reveal of the finished file goes through the main queue). `width` x `height` are the output's
// pixels; `backgroundColor` shows around a letterboxed prototype; `cancel`, when given, may be set from any
// thread. A file already at the output path is deleted once the arguments are accepted; a cancelled or failed
// render leaves no file. A finished file is revealed in the file viewer.
RecordingRenderResult renderToFormat(const std::shared_ptr<Recording>& recording, unsigned format, bool audioEnabled,
                                     int width, int height, const CGColorRef& backgroundColor, int cursor,
                                     const std::string& toPath, RecordingRenderProgress progress = {},
                                     const std::atomic<bool>* cancel = nullptr);

// --- Steps, exposed for their tests ---------------------------------------------------------------------------------

// The transform from the root layer's points to the output's pixels. When the root's shape differs from the
// output's by more than 1.5 points (comparing round(w x H / W) with h), the prototype is letterboxed: 90 % of the
// limiting side, centred (answers true); otherwise it is stretched to the exact output size (answers false).
bool recordingFitTransform(int width, int height, float rootWidth, float rootHeight, Mat23* transform);
// `path` with its extension (if any) replaced by the format's.
std::string recordingOutputPath(const std::string& path, unsigned format);
// The GIF delay, in hundredths of a second, of the frame of 1/60 s step `frame`, so that the delays add up to the
// recording's clock. Players (browsers, ffmpeg) show a delay below 2 hundredths as a tenth of a second, so frames
// are written 2 hundredths apart (50 a second): a step that starts a slot answers 2, and the next step that falls
// in the same slot (one in six) answers 0: 2, 0, 2, 2, 2, 2, 2, 0, 2, ... The slot shows its last step.
uint16_t recordingGifDelay(uint64_t frame);

}  // namespace fm
