#pragma once
// Reading the samples of a movie or audio file in order: the pictures of a video track as B, G, R, A frames
// and the sound of an audio track as 44,100 Hz stereo PCM (MediaFrame.h), from a start time to the end.
//
// A reader is made for an asset, given its outputs, then started. Each output reads on its own (a separate
// demuxer and decoder), so the outputs may be drained from different threads at the same time; one output
// must be used from one thread at a time. The reader's status becomes Completed when every output has given
// its last sample, Failed when an output could not read or decode, Cancelled after cancelReading().
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaFrame.h"

namespace fm {

class MediaReader;

class MediaReaderOutput {
public:
    virtual ~MediaReaderOutput();
    const MediaTrack& track() const { return track_; }

protected:
    MediaReaderOutput(std::shared_ptr<MediaReader> reader, MediaTrack track);
    friend class MediaReader;
    struct Decoder;
    // Opens the demuxer and decoder and seeks to the reader's start.
    bool open(int threads);
    // The next decoded frame of the track (owned by the decoder until the next call); null at the end, after a
    // failure (reported to the reader) or once the reader was cancelled.
    const void* nextDecodedFrame();
    void finished();  // the track has no more samples
    void failed(const Error& error);

    std::shared_ptr<MediaReader> reader_;
    MediaTrack track_;
    std::unique_ptr<Decoder> decoder_;
    bool done_ = false;
};

class MediaReaderVideoOutput : public MediaReaderOutput {
public:
    ~MediaReaderVideoOutput() override;
    // The next picture (frames that end before the reader's start are skipped); none at the end.
    std::optional<VideoFrame> copyNextFrame();

private:
    friend class MediaReader;
    MediaReaderVideoOutput(std::shared_ptr<MediaReader> reader, MediaTrack track);
    struct Converter;
    std::unique_ptr<Converter> converter_;
};

class MediaReaderAudioOutput : public MediaReaderOutput {
public:
    ~MediaReaderAudioOutput() override;
    // The next buffer of sound (sound before the reader's start is cut away); none at the end.
    std::optional<AudioBuffer> copyNextBuffer();

private:
    friend class MediaReader;
    MediaReaderAudioOutput(std::shared_ptr<MediaReader> reader, MediaTrack track);
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
};

class MediaReader : public std::enable_shared_from_this<MediaReader> {
public:
    enum class Status { Unknown, Reading, Completed, Failed, Cancelled };

    // A reader of the asset's file; an error when the asset cannot be loaded.
    static Expected<std::shared_ptr<MediaReader>> create(const std::shared_ptr<MediaAsset>& asset);
    ~MediaReader();

    // Outputs of one of the asset's tracks (by track ID), before startReading; null for a track of another
    // kind or once reading has started.
    std::shared_ptr<MediaReaderVideoOutput> addVideoOutput(const MediaTrack& track);
    std::shared_ptr<MediaReaderAudioOutput> addAudioOutput(const MediaTrack& track);

    // Where reading begins (zero by default); before startReading.
    void setStartTime(MediaTime start) { start_ = start; }
    MediaTime startTime() const { return start_; }

    // Opens every output. False (status Failed, with the error) when one cannot be opened.
    bool startReading();
    // Every output answers none from now on.
    void cancelReading();

    Status status() const { return status_.load(); }
    std::optional<Error> error() const;
    const std::shared_ptr<MediaAsset>& asset() const { return asset_; }

private:
    friend class MediaReaderOutput;
    explicit MediaReader(std::shared_ptr<MediaAsset> asset) : asset_(std::move(asset)) {}
    void outputFinished();
    void outputFailed(const Error& error);

    std::shared_ptr<MediaAsset> asset_;
    MediaTime start_ = MediaTime::zero();
    std::atomic<Status> status_{Status::Unknown};
    mutable std::mutex mutex_;
    std::optional<Error> error_;
    std::vector<std::weak_ptr<MediaReaderOutput>> outputs_;
    size_t finishedOutputs_ = 0;
};

}  // namespace fm
