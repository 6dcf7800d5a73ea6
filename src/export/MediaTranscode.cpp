/*
 * Copies one asset's samples into a new movie file, with a shared `Conversion` record holding the
 * reader, the writer and the state both streams touch. `transcodeMedia` builds the reader outputs
 * and writer inputs and starts both sides. It then registers a pump per stream that the writer
 * calls on that stream's queue whenever its input wants data. Each pump copies samples until the
 * input is full, the reader runs dry or something stops it, and then ends its stream. The finish
 * step on "videoQueue" waits for both streams before finishing the file, and `complete` reports to
 * the caller once.
 */
#include "export/MediaTranscode.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaReader.h"
#include "platform/media/MediaWriter.h"

namespace fm {

namespace {

// Every failure built here carries code -2 and the same localized message; only `reason` differs.
Error conversionError(const std::string& reason) {
    return Error(errors::kFablemarkDomain, -2, localized("The media could not be converted."), reason);
}

// What the two pumps and the finish step share. `writer`, `videoHeld` and `audioHeld` are used on "videoQueue"
// only (both end steps and every finish step run there).
struct Conversion : std::enable_shared_from_this<Conversion> {
    std::shared_ptr<MediaReader> reader;
    std::shared_ptr<MediaReaderVideoOutput> videoOutput;
    std::shared_ptr<MediaReaderAudioOutput> audioOutput;
    std::shared_ptr<MediaWriter> writer;      // set while the conversion runs; released once it ends
    std::shared_ptr<MediaWriter> writerKeep;  // keeps the inputs alive for the pumps
    MediaWriterInput* videoInput = nullptr;
    MediaWriterInput* audioInput = nullptr;
    bool videoHeld = false, audioHeld = false;  // the stream has not yet completed well
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<bool> failed{false};  // the conversion's own failure flag
    std::mutex mutex;
    std::optional<Error> failure;
    double duration = 0;
    int orientation = 1;
    DispatchQueuePtr videoQueue, audioQueue;
    TranscodeCompletion completion;
    TranscodeProgress progress;
    std::atomic<bool> completed{false};
    std::atomic<bool> videoEnded{false}, audioEnded{false};
    // Holds the conversion while it runs: the writer's inputs hold the pumps only weakly.
    std::shared_ptr<Conversion> keepAlive;

    // The caller's flag and progress are used only until the completion: afterwards a straggling pump call (the
    // writer tells its pumps once more when it stops) must not touch them.
    bool cancelled() {
        // Taken under the mutex because `complete` clears `cancel` under it, so a racing pump
        // reads either the caller's flag or null, never a dangling one.
        std::lock_guard<std::mutex> lock(mutex);
        return cancel && cancel->load();
    }
    bool stopping() { return failed.load() || cancelled(); }
    bool readerStopped() const {
        const auto s = reader->status();
        return s == MediaReader::Status::Failed || s == MediaReader::Status::Cancelled;
    }
    bool writerStopped() const {
        const auto s = writerKeep->status();
        return s == MediaWriter::Status::Failed || s == MediaWriter::Status::Cancelled;
    }

    void setFailed(const Error& error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The first error wins, so the other stream stopping in reaction cannot replace the
            // cause.
            if (!failure) failure = error;
        }
        failed = true;
    }

    void report(const MediaTime& time) {
        std::lock_guard<std::mutex> lock(mutex);
        // Example: a sample at 5 s of a 20 s asset reports 0.25; times past the end clamp to 1;
        // with no known duration nothing is reported.
        if (progress && duration > 0) progress(std::clamp(time.seconds() / duration, 0.0, 1.0));
    }

    void complete(bool ok) {
        // The exchange lets only the first caller through, whether that is the writer's finish
        // callback or a failure path.
        if (completed.exchange(true)) return;
        // Dropping the self-reference here while `hold` keeps the record alive until this call
        // returns; afterwards the pumps' weak pointers stop locking once nothing else owns it.
        const auto hold = std::move(keepAlive);
        std::optional<Error> error;
        TranscodeCompletion done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool wasCancelled = cancel && cancel->load();
            // A cancellation reports no error even when a failure was recorded; otherwise the
            // error is the own failure, then the reader's, then the writer's, then a generic one.
            if (!ok && !wasCancelled) {
                error = failure;
                if (!error && reader) error = reader->error();
                if (!error && writerKeep) error = writerKeep->error();
                if (!error) error = conversionError(localized("The conversion failed."));
            }
            done = std::move(completion);
            completion = nullptr;
            progress = nullptr;
            cancel = nullptr;
        }
        // Called after the lock is released, so the callback runs without the mutex held.
        if (done) done(ok, error);
    }

    // The finish step (on "videoQueue").
    void finish(bool ok) {
        // A null writer means a finish step already ran or setup released it, so later calls do
        // nothing.
        if (!writer) return;
        if (!ok) {
            auto w = std::move(writer);
            writer.reset();
            if (videoInput) videoInput->markAsFinished();
            if (audioInput) audioInput->markAsFinished();
            reader->cancelReading();
            w->cancelWriting();
            complete(false);
            return;
        }
        // The first stream to end cleanly returns here; only the second one reaches
        // `finishWriting`.
        if (videoHeld || audioHeld) return;  // the other stream is still running
        auto w = std::move(writer);
        writer.reset();
        reader->cancelReading();
        auto self = shared_from_this();
        // Capturing `self` and `w` keeps both alive until the writer answers; only the `Completed`
        // status counts as success.
        w->finishWriting([self, w] {
            const bool done = w->status() == MediaWriter::Status::Completed;
            if (!done && w->error()) self->setFailed(*w->error());
            self->complete(done);
        });
    }

    void endAudio() {
        if (audioEnded.exchange(true)) return;
        // The input is marked finished on "audioQueue", but the held flag and `finish` must run on
        // "videoQueue", hence the hop.
        audioInput->markAsFinished();
        auto self = shared_from_this();
        videoQueue->async([self] {
            // A stream that ran dry because the reader failed or was cancelled, or because of a
            // stop, ends the whole conversion as failed.
            if (self->stopping() || self->readerStopped()) {
                self->finish(false);
            } else {
                self->audioHeld = false;
                self->finish(true);
            }
        });
    }

    void endVideo() {
        // Already on "videoQueue", so `finish` runs directly.
        if (videoEnded.exchange(true)) return;
        videoInput->markAsFinished();
        if (stopping() || readerStopped()) {
            finish(false);
        } else {
            videoHeld = false;
            finish(true);
        }
    }

    // The audio pump (on "audioQueue").
    void pumpAudio() {
        // The writer may call the pump again after the stream ended; this keeps it from reading or
        // marking the input twice.
        if (audioEnded) return;
        while (audioInput->isReadyForMoreMediaData()) {
            std::optional<AudioBuffer> buffer = audioOutput->copyNextBuffer();
            // No buffer means the output is drained or the reader stopped; `endAudio` tells the
            // two apart by the reader's status.
            if (!buffer || stopping()) return endAudio();
            // Sound reports progress only when there is no video, so the fraction never jumps
            // between two streams.
            if (!videoOutput) report(buffer->time);
            if (!audioInput->appendAudioBuffer(std::move(*buffer))) {
                setFailed(writerKeep->error().value_or(conversionError(localized("The sound could not be written."))));
                return endAudio();
            }
        }
        // The loop ended because the input wants no more; if that is because the writer failed or
        // was cancelled, the stream ends with the writer's error.
        if (writerStopped()) {
            if (writerKeep->error()) setFailed(*writerKeep->error());
            endAudio();
        }
    }

    // The video pump (on "videoQueue").
    void pumpVideo() {
        if (videoEnded) return;
        while (videoInput->isReadyForMoreMediaData()) {
            std::optional<VideoFrame> frame = videoOutput->copyNextFrame();
            if (!frame || stopping()) return endVideo();
            report(frame->time);
            // Code 1 is upright; the accepted codes 3, 6 and 8 are turned into the pixels.
            if (orientation != 1) {
                std::optional<VideoFrame> turned = orientVideoFrame(*frame, orientation);
                if (!turned) {
                    setFailed(conversionError(localized("A frame of the video could not be turned.")));
                    return endVideo();
                }
                // The untouched frame's pixel buffer goes back for reuse once the turned copy
                // replaces it.
                recycleFrameBuffer(std::move(frame->bgra));
                frame = std::move(turned);
            }
            if (!videoInput->appendVideoFrame(std::move(*frame))) {
                setFailed(writerKeep->error().value_or(conversionError(localized("A frame could not be written."))));
                return endVideo();
            }
        }
        if (writerStopped()) {
            if (writerKeep->error()) setFailed(*writerKeep->error());
            endVideo();
        }
    }
};

}  // namespace

bool transcodeMedia(const std::shared_ptr<MediaAsset>& asset, const std::string& outputPath,
                    const std::atomic<bool>* cancel, int width, int height, int orientation, double videoBitRate,
                    double audioBitRate, TranscodeCompletion completion, TranscodeProgress progress) {
    auto c = std::make_shared<Conversion>();
    c->cancel = cancel;
    c->completion = std::move(completion);
    c->progress = std::move(progress);
    c->orientation = orientation;
    ::unlink(outputPath.c_str());

    auto failNow = [&](const std::string& reason) {
        c->setFailed(conversionError(reason));
        c->complete(false);
    };
    if (!asset || asset->load() != MediaAsset::Status::Loaded) {
        failNow(localized("The media file cannot be read."));
        return false;
    }
    const auto videoTracks = asset->tracksWithMediaType(MediaType::Video);
    const auto audioTracks = asset->tracksWithMediaType(MediaType::Audio);
    if (videoTracks.empty() && audioTracks.empty()) {
        failNow(localized("The media file has neither video nor sound."));
        return false;
    }
    // Computed before the orientation check, so every later failure still returns it; the two
    // earlier failures return false.
    const bool hasAlpha = !videoTracks.empty() && videoTracks.front().hasAlpha;
    if (orientation != 1 && orientation != 3 && orientation != 6 && orientation != 8) {
        failNow(format(localized("The video's orientation %d is not supported."), orientation));
        return hasAlpha;
    }
    auto reader = MediaReader::create(asset);
    if (!reader) {
        c->setFailed(reader.error());
        c->complete(false);
        return hasAlpha;
    }
    c->reader = *reader;
    c->writer = MediaWriter::create(outputPath);
    c->writerKeep = c->writer;
    c->writer->setShouldOptimizeForNetworkUse(true);
    if (!videoTracks.empty()) {
        const MediaTrack& track = videoTracks.front();
        c->videoOutput = c->reader->addVideoOutput(track);
        c->videoInput = c->writer->addVideoInput(
            VideoWriterSettings{width, height, std::max(videoBitRate, 1.0), track.nominalFrameRate});
        if (!c->videoOutput || !c->videoInput) {
            failNow(localized("The video track cannot be converted."));
            return hasAlpha;
        }
        // A held flag is set only for a stream that exists, so an audio-only file does not wait
        // for video.
        c->videoHeld = true;
    }
    if (!audioTracks.empty()) {
        c->audioOutput = c->reader->addAudioOutput(audioTracks.front());
        c->audioInput = c->writer->addAudioInput(AudioWriterSettings{std::max(audioBitRate, 1.0)});
        if (!c->audioOutput || !c->audioInput) {
            failNow(localized("The sound track cannot be converted."));
            return hasAlpha;
        }
        c->audioHeld = true;
    }
    c->videoQueue = makeSerialQueue("videoQueue");
    c->audioQueue = makeSerialQueue("audioQueue");
    if (!c->writer->startWriting()) {
        c->setFailed(c->writer->error().value_or(conversionError(localized("The movie file could not be made."))));
        // Clearing the writer makes any later finish step a no-op.
        c->writer.reset();
        c->complete(false);
        return hasAlpha;
    }
    if (!c->reader->startReading()) {
        c->setFailed(c->reader->error().value_or(conversionError(localized("The media file cannot be read."))));
        c->writer->cancelWriting();
        c->writer.reset();
        c->complete(false);
        return hasAlpha;
    }
    c->writer->startSessionAtSourceTime(MediaTime::zero());
    c->duration = asset->duration().seconds();
    // The conversion holds itself until `complete` releases this, because the pump callbacks below
    // hold it only weakly.
    c->keepAlive = c;
    // Weak, so a late pump call after the conversion is gone finds nothing and returns.
    const std::weak_ptr<Conversion> weak = c;
    if (c->audioInput)
        c->audioInput->requestMediaDataWhenReady(c->audioQueue, [weak] {
            if (auto conversion = weak.lock()) conversion->pumpAudio();
        });
    if (c->videoInput)
        c->videoInput->requestMediaDataWhenReady(c->videoQueue, [weak] {
            if (auto conversion = weak.lock()) conversion->pumpVideo();
        });
    return hasAlpha;
}

}  // namespace fm
