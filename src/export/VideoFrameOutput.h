#pragma once
// The frame source of a video layer during an offscreen render: the frame of the layer's media that belongs to
// the layer's media time in the replayed simulation, decoded on demand by a media reader and uploaded into a GL
// texture, however fast or slow the render runs.
//
// Forward playback reads on from the open reader; a backward jump (a loop or a restart) and the first frame
// reopen it 0.1 s before the wanted time. The texture calls need the render's GL context current; whoever drops a
// source deletes its texture first (deleteTexture).
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media/MediaFrame.h"

namespace fm {

class MediaAsset;
class MediaReader;
class MediaReaderVideoOutput;
struct Layer;
struct Simulation;

class VideoFrameOutput {
public:
    explicit VideoFrameOutput(std::shared_ptr<MediaAsset> asset);
    ~VideoFrameOutput();
    VideoFrameOutput(const VideoFrameOutput&) = delete;
    VideoFrameOutput& operator=(const VideoFrameOutput&) = delete;

    // Brings the texture to the layer's current media time (looping when the layer loops).
    void updateTextureWithSim(const Simulation* sim, const Layer* layer);
    // The same for a media time in seconds.
    void updateTextureAtTime(float mediaTime, bool loops);

    uint32_t texture() const { return texture_; }
    int orientation() const { return orientation_; }  // 0..3 quarter turns, from the track's display matrix
    const std::shared_ptr<MediaAsset>& asset() const { return asset_; }
    // Seeking happens in updateTexture; the player interface's seek does nothing here.
    void seekToTime(double, double, double) {}
    void deleteTexture();

    // What the texture shows: the media time last asked for, the frame shown (none before the first), and how
    // many times a reader was opened.
    double frameTime() const { return frameTime_; }
    const std::optional<VideoFrame>& lastSample() const { return lastSample_; }
    int readerOpenCount() const { return readerOpens_; }
    double readerStartTime() const { return readerStart_; }

private:
    void stopReading();
    bool openReader(float time);
    void upload(const VideoFrame& frame);

    std::shared_ptr<MediaAsset> asset_;
    std::shared_ptr<MediaReader> reader_;
    std::shared_ptr<MediaReaderVideoOutput> output_;
    std::optional<VideoFrame> lastSample_, nextSample_;
    double frameTime_ = 0;
    uint32_t texture_ = 0;
    int textureWidth_ = 0, textureHeight_ = 0;
    int orientation_ = 0;
    int readerOpens_ = 0;
    double readerStart_ = 0;
};

}  // namespace fm
