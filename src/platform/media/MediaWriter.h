#pragma once
// Writing a movie file from frames and sound: a container and a video codec given as values (MovieFormat.h: an
// MPEG-4 file with H.264 video in 4:2:0 at an average bit rate or a constant quality, a QuickTime movie with ProRes
// 4444 video keeping alpha, or any other pair FFmpeg has) and AAC sound (44,100 Hz stereo, a bit rate), optionally
// with the movie header first so that a player can start before the whole file has arrived.
//
// A writer is made for a path, given its inputs, started, fed and finished once. Each input takes frames or
// sound (MediaFrame.h) with their presentation times from any one thread at a time; appended samples wait in a
// small queue per input that the writer's own thread encodes and interleaves. An input is ready for more while
// its queue has room; `requestMediaDataWhenReady` calls a block on a queue whenever the input is ready (the
// block appends while the input stays ready and then returns), until the input is marked finished.
//
// Frames of another size than the input's are scaled to it. Where the codec's pixel format subsamples its chroma
// (4:2:0 pictures have no odd sides), sizes are rounded down to what it divides, or, when asked, padded up to it by
// repeating the last column or row, with the pixel aspect ratio set so that the display size stays the asked one.
// Frames come premultiplied; a file that keeps straight alpha gets their colour divided by their alpha. Cancelling,
// or a failure, stops the writer and deletes the partial file.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/media/MediaFrame.h"
#include "platform/media/MovieFormat.h"

namespace fm {

struct AudioWriterSettings {
    double bitRate = 128000;  // bits per second; at least 1
};

class MediaWriter;

class MediaWriterInput {
public:
    enum class Kind { Video, Audio };
    Kind kind() const { return kind_; }

    bool isReadyForMoreMediaData() const;
    // Calls `block` on `queue` now and whenever the input becomes ready again, until it is marked finished or the
    // writer stops. Where the block cannot run (no thread could be had for it), `failed` is told in its place (see
    // BlockFailed: it may be called with the writer's lock held, so it touches nothing of the writer) and the input
    // is not asked again; without `failed` the block waits for a thread.
    void requestMediaDataWhenReady(DispatchQueuePtr queue, std::function<void()> block, BlockFailed failed = nullptr);
    // False when the writer is not writing, the input is finished, or the sample is of the other kind.
    bool appendVideoFrame(VideoFrame frame);
    bool appendAudioBuffer(AudioBuffer buffer);
    // No more samples will come.
    void markAsFinished();

private:
    friend class MediaWriter;
    MediaWriterInput(MediaWriter* writer, Kind kind) : writer_(writer), kind_(kind) {}
    MediaWriter* writer_;  // the writer owns its inputs
    Kind kind_;
    // Under the writer's mutex:
    std::deque<VideoFrame> frames_;
    std::deque<AudioBuffer> buffers_;
    bool finished_ = false;
    DispatchQueuePtr requestQueue_;
    std::function<void()> requestBlock_;
    BlockFailed requestFailed_;
    bool requestScheduled_ = false;
    size_t capacity_ = 4;
};

class MediaWriter : public std::enable_shared_from_this<MediaWriter> {
public:
    enum class Status { Unknown, Writing, Completed, Failed, Cancelled };

    // A writer of an MPEG-4 file (or a QuickTime movie) at `path` (nothing is created before startWriting).
    static std::shared_ptr<MediaWriter> create(std::string path, MovieFileType type = MovieFileType::MPEG4);
    ~MediaWriter();

    // The movie header at the start of the file (written last, then moved to the front).
    void setShouldOptimizeForNetworkUse(bool on) { fastStart_ = on; }

    // At most one input of each kind, before startWriting; null otherwise.
    MediaWriterInput* addVideoInput(const VideoWriterSettings& settings);
    MediaWriterInput* addAudioInput(const AudioWriterSettings& settings);

    // Opens the encoders and the file; false (status Failed, with the error) when that fails.
    bool startWriting();
    // Sample times are taken relative to this time (zero by default).
    void startSessionAtSourceTime(MediaTime time) { sessionStart_ = time; }

    // Once every input is finished and encoded: completes the file and calls `completion` (on the writer's
    // thread) with the status Completed, or Failed. Called again, or after a cancel, it only calls the completion.
    void finishWriting(std::function<void()> completion);
    // Stops at once and deletes the partial file.
    void cancelWriting();

    Status status() const { return status_.load(); }
    std::optional<Error> error() const;
    const std::string& path() const { return path_; }

private:
    friend class MediaWriterInput;
    MediaWriter(std::string path, MovieFileType type);
    struct Encoding;
    void run();
    void writeSamples(std::unique_lock<std::mutex>& lock);
    void fail(const Error& error);  // under mutex_
    void scheduleRequests(std::unique_lock<std::mutex>& lock);
    bool inputReady(const MediaWriterInput& input) const;  // under mutex_

    std::string path_;
    MovieFileType fileType_ = MovieFileType::MPEG4;
    bool fastStart_ = false;
    MediaTime sessionStart_ = MediaTime::zero();
    std::atomic<Status> status_{Status::Unknown};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Error> error_;
    std::unique_ptr<MediaWriterInput> video_, audio_;
    VideoWriterSettings videoSettings_;
    AudioWriterSettings audioSettings_;
    std::unique_ptr<Encoding> encoding_;
    std::thread thread_;
    bool finishRequested_ = false;
    bool stop_ = false;
    std::vector<std::function<void()>> completions_;
};

}  // namespace fm
