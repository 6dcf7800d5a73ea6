/*
 * Implements the two canvas video layers. FMVideoLayer owns a MediaPlayer; `_time` at or above 0
 * marks a seek in flight or a target waiting for one. setTime starts a seek only when none is
 * pending, and the completion either seeks again to the newest target or applies the rate.
 * contents converts the player's BGRA frames to RGBA, falling back to the last frame shown, then
 * to the first frame. FMEditorVideoLayer asks for stills on a serial background queue and answers
 * them on the main queue. A shared generation counter lets it cancel every outstanding request at
 * once.
 */
#include "preview/VideoLayers.h"

#include <cmath>

#include "platform/foundation/JobFailure.h"

namespace fm {

namespace {
// Null assets, and assets whose load does not report Loaded, are refused by both setAsset methods,
// which then keep the current asset.
bool isPlayable(const std::shared_ptr<MediaAsset>& asset) {
    return asset && asset->load() == MediaAsset::Status::Loaded;
}
// Pixel buffers are BGRA; bitmaps RGBA.
Bitmap bitmapOfPixelBuffer(const PixelBuffer& b) {
    Bitmap out = Bitmap::make(b.width, b.height);
    for (int y = 0; y < b.height; ++y) {
        // Source rows are read at a stride of exactly width × 4 bytes.
        const uint8_t* src = b.bytes.data() + size_t(y) * size_t(b.width) * 4;
        uint8_t* dst = out.row(y);
        for (int x = 0; x < b.width; ++x) {
            // Swaps bytes 0 and 2: B, G, R, A becomes R, G, B, A.
            dst[x * 4 + 0] = src[x * 4 + 2];
            dst[x * 4 + 1] = src[x * 4 + 1];
            dst[x * 4 + 2] = src[x * 4 + 0];
            dst[x * 4 + 3] = src[x * 4 + 3];
        }
    }
    return out;
}
}  // namespace

// --- FMVideoLayer --------------------------------------------------------------------------------------------------

FMVideoLayer::FMVideoLayer() = default;

FMVideoLayer::~FMVideoLayer() { *alive_ = false; }

void FMVideoLayer::setAsset(std::shared_ptr<MediaAsset> asset) {
    if (asset == this->asset() || !isPlayable(asset)) return;
    // The position is kept in the new asset.
    const double kept = _time >= 0 ? _time : (player_ ? player_->currentTime() : 0.0);
    _time = -1;
    player_ = std::make_unique<MediaPlayer>();
    std::weak_ptr<bool> alive = alive_;
    player_->setEndHandler([this, alive] {
        if (alive.lock()) playerItemDidReachEnd();
    });
    player_->setStatusHandler([this, alive] {
        if (alive.lock()) itemStatusChanged();
    });
    player_->replaceCurrentItem(std::move(asset));
    player_->setVolume(volume_);
    // Clearing `_time` above lets this setTime start a seek on the new item instead of waiting as
    // pending.
    if (kept != 0)
        setTime(kept);
    else
        updateRate();
}

void FMVideoLayer::setTime(double t) {
    const auto a = asset();
    // Wraps into the duration: with 4 s, 9.5 becomes 5.5, then 1.5. A time equal to the duration
    // is kept.
    if (a && _loop) {
        const double duration = a->duration().seconds();
        if (duration > 0)
            while (t > duration) t -= duration;
    }
    const bool seekPending = _time >= 0;
    _time = std::max(t, 0.0);
    // With a seek in flight only the target is updated, and the completion picks it up. With no
    // player the target waits for setAsset.
    if (seekPending || !player_) return;
    // Quantized down to 1/60 s: 1.0249 gives trunc(61.49) = 61, so 61/60 ≈ 1.0167.
    const double target = std::trunc(60 * _time) / 60;
    lastSeek_ = target;
    std::weak_ptr<bool> alive = alive_;
    player_->seekToTime(target, 0, 0, [this, alive, target](bool finished) {
        // A seek superseded by a later one (the item became ready meanwhile) leaves the answer to that one.
        if (!alive.lock() || !finished) return;
        const double pending = _time;
        _time = -1;
        // The target is compared after quantizing, so a newer time in the same 1/60 s step costs
        // no extra seek.
        if (pending >= 0 && std::trunc(60 * pending) / 60 != target)
            setTime(pending);
        else
            updateRate();
    });
}

void FMVideoLayer::itemStatusChanged() {
    if (player_ && player_->itemStatus() == MediaPlayer::ItemStatus::ReadyToPlay && _time >= 0) {
        const double pending = _time;
        // Cleared first so setTime starts a seek rather than treating it as pending.
        _time = -1;
        setTime(pending);
    }
}

void FMVideoLayer::playerItemDidReachEnd() {
    // A non-looping layer stays at the end.
    if (_loop) setTime(0);
}

void FMVideoLayer::updateRate() {
    if (player_) player_->setRate(_paused ? 0.0f : _playbackRate);
}

void FMVideoLayer::setPaused(bool paused) {
    _paused = paused;
    updateRate();
}

void FMVideoLayer::setPlaybackRate(float rate) {
    _playbackRate = rate;
    updateRate();
}

void FMVideoLayer::setVolume(float volume) {
    volume_ = volume;
    // Kept so that a player made later by setAsset starts at this volume.
    if (player_) player_->setVolume(volume);
}

bool FMVideoLayer::readyForDisplay() const {
    return player_ && player_->itemStatus() == MediaPlayer::ItemStatus::ReadyToPlay && player_->hasVideo() &&
           (player_->hasNewPixelBufferForItemTime(player_->currentTime()) || shown_);
}

Bitmap FMVideoLayer::contents() {
    if (player_ && player_->itemStatus() == MediaPlayer::ItemStatus::ReadyToPlay) {
        if (auto frame = player_->copyPixelBufferForItemTime(player_->currentTime())) {
            // Cached so later calls without a new frame still show it, and readyForDisplay stays
            // true.
            shown_ = frame;
            return bitmapOfPixelBuffer(*frame);
        }
        if (shown_) return bitmapOfPixelBuffer(*shown_);
    }
    return _firstFrame;  // until the player has a frame to show
}

// --- FMEditorVideoLayer --------------------------------------------------------------------------------------------

FMEditorVideoLayer::FMEditorVideoLayer() : queue_(makeSerialQueue("com.tarnwick.fablemark.video-thumbnails")) {}

FMEditorVideoLayer::~FMEditorVideoLayer() {
    *alive_ = false;
    cancelAllRequests();
}

void FMEditorVideoLayer::cancelAllRequests() {
    // Queued jobs hold the generation they were made in. Incrementing it makes every outstanding
    // job drop its image, while each job still answers.
    ++*cancelGeneration_;
    ++cancels_;
}

void FMEditorVideoLayer::setAsset(std::shared_ptr<MediaAsset> asset) {
    if (asset == _asset || !isPlayable(asset)) return;
    cancelAllRequests();
    // A new generator is made for the new asset on the next request. A current time of -1 keeps
    // that request from being skipped as unchanged.
    _generator.reset();
    _asset = std::move(asset);
    _current_time = -1;
    updateThumbnail();
}

void FMEditorVideoLayer::setFirstFrame(Bitmap image) {
    if (image.samePixels(_firstFrame)) return;
    _firstFrame = std::move(image);
    updateThumbnail();
}

void FMEditorVideoLayer::setTime(double seconds) {
    _time = seconds;
    updateThumbnail();
}

void FMEditorVideoLayer::updateThumbnail() {
    // Times of 0 or less show the first frame at once, without a request.
    if (_time <= 0) {
        contents_ = _firstFrame;
    } else if (_time != _current_time && _asset) {
        if (_generator) {
            // More than 10 unanswered requests cancel the whole backlog before this one is added.
            if (in_flight_frames > 10) cancelAllRequests();
        } else {
            _generator = std::make_shared<MediaImageGenerator>(_asset);
            _generator->appliesPreferredTrackTransform = true;
        }
        ++in_flight_frames;
        ++requests_;
        // The cast truncates: 2.519 s becomes frame 151 of 60.
        const MediaTime at = MediaTime::make(int64_t(60 * _time), 60);
        auto generator = _generator;
        auto cancel = cancelGeneration_;
        const uint64_t generation = cancel->load();
        std::weak_ptr<bool> alive = alive_;
        queue_->async([this, alive, generator, cancel, generation, at] {
            std::optional<Bitmap> image;
            // (A frame that cannot be made, for want of memory, is answered without an image, as one that does not
            // decode.)
            if (cancel->load() == generation && runJob("a video's still frame", [&] {
                    if (auto made = generator->copyCGImageAtTime(at)) image = std::move(*made);
                }))
                image.reset();
            // A cancelled request is answered too, without an image.
            if (cancel->load() != generation) image.reset();
            mainQueue().async([this, alive, image = std::move(image)]() mutable {
                if (!alive.lock()) return;
                --in_flight_frames;
                // The time is checked again on arrival. A missing image leaves the previous
                // contents in place.
                if (_time <= 0)
                    contents_ = _firstFrame;
                else if (image)
                    contents_ = std::move(*image);
            });
        });
    }
    // Updated in every branch, including the first-frame case and when there is no asset.
    _current_time = _time;
}

}  // namespace fm
