/*
 * Implements a preview player that chases the latest requested seek time with at most one seek in
 * flight and copies each new BGRA frame into GL textures, plus a fixed pool of such players lent
 * to layers. smoothSeekToTime only records chaseTime_; trySeekToChaseTime seeks, and its
 * completion re-seeks while chaseTime_ has moved on. updateTextureWithSim pulls frames from the
 * player output and uploads them only when the frame's serial changed. Status and seek callbacks
 * hold a weak_ptr to alive_, which expires with the player, so late callbacks return early. The
 * pool keeps free players as a stack and lent ones in lending order.
 */
#include "preview/SmoothSeekPlayer.h"

#include <epoxy/gl.h>

#include <algorithm>

#include "engine/Conversion.h"
#include "preview/PreviewMedia.h"
#include "util/Assert.h"
#include "util/Map.h"

namespace fm {

std::atomic<bool> g_smoothSeekPlayer_completed_seek{false};

// Players made through this entry start with the given item, paused, and are not taken from the
// pool.
const VideoSourceClass kSmoothSeekPlayerClass = {"SmoothSeekPlayer", [](std::shared_ptr<MediaAsset> asset) {
                                                     return static_cast<VideoSource*>(new SmoothSeekPlayer(asset));
                                                 }};

SmoothSeekPlayer::SmoothSeekPlayer() = default;

SmoothSeekPlayer::SmoothSeekPlayer(std::shared_ptr<MediaAsset> asset) {
    replaceCurrentItemWithPlayerItem(std::move(asset));
    pause();
}

SmoothSeekPlayer::~SmoothSeekPlayer() { *alive_ = false; }

// `any` is read before the asset is moved away. Clearing the chase state lets the next
// smoothSeekToTime start a new seek at once, and a serial of -1 makes the new item's first frame
// upload.
void SmoothSeekPlayer::replaceCurrentItemWithPlayerItem(std::shared_ptr<MediaAsset> asset) {
    const bool any = asset != nullptr;
    replaceCurrentItem(std::move(asset));
    chaseTime_ = MediaTime::invalid();
    isSeekInProgress_ = false;
    pixelBuffer_.reset();
    uploadedSerial_ = -1;
    orientation_ = 0;
    if (any) setupOutputsForItem();
}

void SmoothSeekPlayer::setupOutputsForItem() {
    // Our player has one video output always; what is left is the orientation, known once the item is open.
    std::weak_ptr<bool> alive = alive_;
    setStatusHandler([this, alive] {
        if (!alive.lock()) return;
        // Runs on each status change and sets the orientation only once the item is ready and has
        // video.
        if (isItemReady() && hasVideo()) orientation_ = int32_t(orientationForTransform(videoTransform()));
    });
}

void SmoothSeekPlayer::play() {
    // setRate is skipped when the rate already matches, so repeated calls are cheap.
    if (rate() != _preferredRate) setRate(_preferredRate);
}

void SmoothSeekPlayer::pause() {
    if (rate() != 0) setRate(0);
}

void SmoothSeekPlayer::setVolume(float volume) {
    if (MediaPlayer::volume() != volume) MediaPlayer::setVolume(volume);
}

void SmoothSeekPlayer::setPreferredRate(float rate) {
    _preferredRate = rate;
    setRate(rate);
}

// An equal time is dropped. While a seek is in flight only chaseTime_ changes, so requests for
// 1.0, 1.5 and 2.0 during the seek to 1.0 lead to one further seek, to 2.0.
void SmoothSeekPlayer::smoothSeekToTime(MediaTime time) {
    if (time == chaseTime_) return;
    chaseTime_ = time;
    if (!isSeekInProgress_) trySeekToChaseTime();
}

void SmoothSeekPlayer::trySeekToChaseTime() {
    isSeekInProgress_ = true;
    const MediaTime seekTime = chaseTime_;
    std::weak_ptr<bool> alive = alive_;
    MediaPlayer::seekToTime(seekTime.seconds(), 0, 0, [this, alive, seekTime](bool) {
        if (!alive.lock()) return;
        g_smoothSeekPlayer_completed_seek = true;
        // A chase time that changed during the seek means a newer request arrived, so another seek
        // follows; the completion flag is ignored.
        if (!(chaseTime_ == seekTime))
            trySeekToChaseTime();
        else
            isSeekInProgress_ = false;
    });
}

void SmoothSeekPlayer::seekToTime(MediaTime time, MediaTime before, MediaTime after) {
    // Goes straight to the player with the given tolerances and leaves the chase state alone.
    MediaPlayer::seekToTime(time.seconds(), before.seconds(), after.seconds(), nullptr);
}

void SmoothSeekPlayer::clearTexture() {
    // Zero names are skipped. Resetting the buffer and serial makes texture() report no frame
    // until a new one is uploaded.
    if (texture_) glDeleteTextures(1, &texture_);
    if (rect_tex_) glDeleteTextures(1, &rect_tex_);
    texture_ = rect_tex_ = 0;
    pixelBuffer_.reset();
    uploadedSerial_ = -1;
}

void SmoothSeekPlayer::updateTextureWithSim(Simulation*, Layer*) {
    if (!isItemReady()) return;
    const double now = currentTime();
    // Without a new frame the previous buffer is kept, so the texture is not touched.
    if (hasNewPixelBufferForItemTime(now)) pixelBuffer_ = copyPixelBufferForItemTime(now);
    // Copied on the GPU only when the output gave a new frame.
    if (pixelBuffer_ && (pixelBuffer_->serial != uploadedSerial_ || texture_ == 0)) {
        FM_ASSERT(pixelBuffer_->planeCount == 0);
        // texture_ == 0 also forces an upload after clearTexture, even when the serial is
        // unchanged.
        renderBGRA8SurfaceToTexture(pixelBuffer_.get(), &rect_tex_, &texture_);
        uploadedSerial_ = pixelBuffer_->serial;
    }
}

void SmoothSeekPlayer::setLayer(Layer* layer, Map* map) {
    layer_ = layer;
    map_ = map;
}

void SmoothSeekPlayer::removeLayerToPlayerMapping() {
    // Both fields are cleared, so a second call does nothing.
    if (layer_ && map_) map_remove_ptr(map_, layer_);
    layer_ = nullptr;
    map_ = nullptr;
}

// --- The pool ----------------------------------------------------------------------------------------------------

PlayerPool& PlayerPool::pool() {
    static PlayerPool* instance = new PlayerPool();  // the players live for the whole process
    return *instance;
}

PlayerPool::PlayerPool() {
    for (int i = 0; i < kPlayerCount; ++i) {
        // Every player starts free; players_ owns them, while free_ and inUse_ only point at them.
        players_.push_back(std::make_unique<SmoothSeekPlayer>());
        free_.push_back(players_.back().get());
    }
}

bool PlayerPool::isLent(const SmoothSeekPlayer* player) const {
    return std::find(inUse_.begin(), inUse_.end(), player) != inUse_.end();
}

SmoothSeekPlayer* PlayerPool::playerForLayer(Layer* layer, Map* map, bool evict) {
    SmoothSeekPlayer* player = nullptr;
    if (!free_.empty()) {
        player = free_.back();
        free_.pop_back();
    } else if (evict && !inUse_.empty()) {
        SmoothSeekPlayer* oldest = inUse_.front();
        // Only the oldest lent player is considered; if its item is not ready, no later one is
        // tried.
        if (!oldest->isItemReady()) return nullptr;
        oldest->removeLayerToPlayerMapping();
        // The evicted player must not show the old layer's frame in the new one.
        oldest->pause();
        oldest->clearTexture();
        // The evicted player is lent again at the back of inUse_, so it becomes the newest.
        inUse_.erase(inUse_.begin());
        player = oldest;
    }
    if (!player) return nullptr;
    player->setLayer(layer, map);
    inUse_.push_back(player);
    return player;
}

void PlayerPool::unusePlayer(SmoothSeekPlayer* player) {
    if (!player) return;
    player->pause();
    player->clearTexture();
    // A null item also skips setupOutputsForItem.
    player->replaceCurrentItemWithPlayerItem(nullptr);
    player->removeLayerToPlayerMapping();
    auto it = std::find(inUse_.begin(), inUse_.end(), player);
    // A player that is not lent is not pushed onto free_ again, so free_ never holds it twice.
    if (it != inUse_.end()) {
        inUse_.erase(it);
        free_.push_back(player);
    }
}

}  // namespace fm
