/*
 * Keeps a two-frame window over the decoded stream: lastSample_ is the frame shown and nextSample_
 * the one after it, and updateTextureAtTime reads frames until the wanted time falls between them,
 * then uploads lastSample_. openReader drops the old reader and both frames first, so every reopen
 * starts with an empty window. The GL texture is rebuilt only when the frame size changes and is
 * otherwise overwritten in place.
 */
#include "export/VideoFrameOutput.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "engine/Conversion.h"
#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "platform/foundation/Log.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaReader.h"

namespace fm {

VideoFrameOutput::VideoFrameOutput(std::shared_ptr<MediaAsset> asset) : asset_(std::move(asset)) {}

VideoFrameOutput::~VideoFrameOutput() {
    stopReading();
    assert(texture_ == 0 && "texture == 0");
}

void VideoFrameOutput::stopReading() {
    if (reader_) reader_->cancelReading();
    output_.reset();
    reader_.reset();
    lastSample_.reset();
    nextSample_.reset();
}

void VideoFrameOutput::deleteTexture() {
    if (texture_) glDeleteTextures(1, &texture_);
    texture_ = 0;
    textureWidth_ = textureHeight_ = 0;
}

void VideoFrameOutput::updateTextureWithSim(const Simulation* sim, const Layer* layer) {
    updateTextureAtTime(sim_calculate_media_time(sim, layer), layer->media_loops);
}

// After a failure here the old reader and frames are already gone, so the caller keeps the
// previous texture but reopens next time. Example: time 2.5 s on a 2.0 s asset gives wanted 2500
// ms, end 2000 ms, start 1900 ms (readerStart_ 1.9).
bool VideoFrameOutput::openReader(float time) {
    stopReading();
    auto reader = MediaReader::create(asset_);
    if (!reader) return false;
    const MediaTime duration = asset_->duration();
    // The window starts a little before the wanted time so that the frame showing at it is read too.
    const int64_t wanted = std::llround(double(time) * 1000);
    // Without a valid duration only the wanted time bounds the start.
    const int64_t end = duration.isValid() ? std::llround(duration.seconds() * 1000) : wanted;
    readerStart_ = double(std::min(wanted, end) - 100) / 1000;
    (*reader)->setStartTime(MediaTime::make(std::min(wanted, end) - 100, 1000));
    const auto tracks = asset_->tracksWithMediaType(MediaType::Video);
    if (tracks.empty()) return false;
    orientation_ = orientationForTransform(tracks.front().preferredTransform);
    auto output = (*reader)->addVideoOutput(tracks.front());
    if (!output) {
        logLine("can't add output");
        return false;
    }
    if (!(*reader)->startReading()) {
        logLine("can't start reading");
        return false;
    }
    reader_ = *reader;
    output_ = output;
    ++readerOpens_;
    return true;
}

// Looping example: t 5.3 with d 2.0 becomes 1.3; t exactly d stays d. When d is not positive the
// clamp yields 0.
void VideoFrameOutput::updateTextureAtTime(float t, bool loops) {
    const MediaTime assetDuration = asset_->duration();
    const float d = float(assetDuration.seconds());
    if (loops && d > 0)
        while (t > d) t -= d;
    t = std::max(std::min(t, d), 0.0f);
    // Same time with a frame shown: nothing to read or upload.
    if (lastSample_ && double(t) == frameTime_) return;

    // Reading on needs the shown frame not to be later than t; a backward jump reopens.
    const bool readOn = lastSample_ && reader_ && lastSample_->time.seconds() <= double(t);
    if (!readOn && !openReader(t)) return;
    while (!(lastSample_ && nextSample_ && nextSample_->time.seconds() > double(t))) {
        std::optional<VideoFrame> sample = output_->copyNextFrame();
        if (!sample) break;
        // The dropped frame's buffer is returned for reuse before the window shifts.
        if (lastSample_) recycleFrameBuffer(std::move(lastSample_->bgra));
        lastSample_ = std::move(nextSample_);
        nextSample_ = std::move(sample);
    }
    // At the end of the stream the last frame read is due too when its time has come; and the first frame read
    // is the one shown until a second one arrives.
    if (nextSample_ && (!lastSample_ || nextSample_->time.seconds() <= double(t))) {
        if (lastSample_) recycleFrameBuffer(std::move(lastSample_->bgra));
        lastSample_ = std::move(nextSample_);
        nextSample_.reset();
    }
    if (lastSample_) upload(*lastSample_);
    frameTime_ = t;
}

void VideoFrameOutput::upload(const VideoFrame& frame) {
    if (frame.empty()) return;
    // Storage is allocated empty at the new size, then filled by the sub-image upload below.
    if (!texture_ || textureWidth_ != frame.width || textureHeight_ != frame.height) {
        deleteTexture();
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frame.width, frame.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        textureWidth_ = frame.width;
        textureHeight_ = frame.height;
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    // BGRA pixels are 4 bytes, so each row is a multiple of 4 bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width, frame.height, GL_BGRA, GL_UNSIGNED_BYTE, frame.bgra.data());
    // Unbinding leaves the render's texture binding as it was.
    glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace fm
