#pragma once
// The canvas's video layers. A canvas shape layer that shows a video asset hosts one of two: FMEditorVideoLayer,
// which shows still frames of the video at the requested time (made on a background queue, with a backlog that
// is cancelled once more than 10 requests are outstanding), and FMVideoLayer, which plays the video with a
// media player and chases the latest requested time with at most one seek in flight. Their picture is
// `contents()`; neither animates implicitly. Main thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/Dispatch.h"
#include "platform/graphics/Bitmap.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaPlayer.h"

namespace fm {

// What both video layers offer (named apart from the canvas's VideoLayer, with which it shares a program).
class VideoFrameLayer {
public:
    virtual ~VideoFrameLayer() = default;
    virtual std::shared_ptr<MediaAsset> asset() const = 0;
    virtual void setAsset(std::shared_ptr<MediaAsset> asset) = 0;
    virtual const Bitmap& firstFrame() const = 0;
    virtual void setFirstFrame(Bitmap image) = 0;
    virtual void setTime(double seconds) = 0;
    virtual void setLoop(bool loop) = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void setVolume(float volume) = 0;
    virtual void setPlaybackRate(float rate) = 0;
    // What the layer shows now (an empty bitmap: nothing).
    virtual Bitmap contents() = 0;
};

class FMVideoLayer final : public VideoFrameLayer {
public:
    FMVideoLayer();
    ~FMVideoLayer() override;

    std::shared_ptr<MediaAsset> asset() const override { return player_ ? player_->currentAsset() : nullptr; }
    void setAsset(std::shared_ptr<MediaAsset> asset) override;
    const Bitmap& firstFrame() const override { return _firstFrame; }
    void setFirstFrame(Bitmap image) override { _firstFrame = std::move(image); }
    void setTime(double seconds) override;
    void setLoop(bool loop) override { _loop = loop; }
    void setPaused(bool paused) override;
    void setVolume(float volume) override;
    void setPlaybackRate(float rate) override;
    Bitmap contents() override;

    bool loop() const { return _loop; }
    bool paused() const { return _paused; }
    float playbackRate() const { return _playbackRate; }
    double pendingTime() const { return _time; }
    MediaPlayer* player() const { return player_.get(); }
    // The position the last seek went to (-1 before any).
    double lastSeekTime() const { return lastSeek_; }
    bool readyForDisplay() const;

private:
    void playerItemDidReachEnd();
    void itemStatusChanged();
    void updateRate();
    Bitmap _firstFrame;
    double _time = -1;
    float _playbackRate = 1.0f;
    bool _loop = true;
    bool _paused = false;
    double lastSeek_ = -1;
    float volume_ = 1;
    std::unique_ptr<MediaPlayer> player_;
    PixelBufferPtr shown_;  // the last frame shown
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FMEditorVideoLayer final : public VideoFrameLayer {
public:
    FMEditorVideoLayer();
    ~FMEditorVideoLayer() override;

    std::shared_ptr<MediaAsset> asset() const override { return _asset; }
    void setAsset(std::shared_ptr<MediaAsset> asset) override;
    const Bitmap& firstFrame() const override { return _firstFrame; }
    void setFirstFrame(Bitmap image) override;
    void setTime(double seconds) override;
    void setLoop(bool) override {}
    void setPaused(bool) override {}
    void setVolume(float) override {}
    void setPlaybackRate(float) override {}
    Bitmap contents() override { return contents_; }

    void updateThumbnail();
    int inFlightFrames() const { return in_flight_frames; }
    // Requests made so far, and those cancelled (for tests of the backlog).
    int requestCount() const { return requests_; }
    int cancelCount() const { return cancels_; }

private:
    void cancelAllRequests();
    Bitmap _firstFrame;
    double _time = 0;
    std::shared_ptr<MediaAsset> _asset;
    std::shared_ptr<MediaImageGenerator> _generator;
    int in_flight_frames = 0;
    double _current_time = -1;
    Bitmap contents_;
    std::shared_ptr<std::atomic<uint64_t>> cancelGeneration_ = std::make_shared<std::atomic<uint64_t>>(0);
    DispatchQueuePtr queue_;
    int requests_ = 0, cancels_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fm
