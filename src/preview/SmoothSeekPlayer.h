#pragma once
// Media players of the preview: the per-layer frame source protocol (VideoSource), the player that chases seeks
// and copies each new frame into a GL texture (SmoothSeekPlayer), and the process's pool of sixteen players lent
// to media layers (PlayerPool). Main thread, with the shared GL context current wherever textures are touched.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Simulation.h"
#include "platform/media/MediaPlayer.h"
#include "platform/media/MediaTime.h"

namespace fm {

// Set when a smooth seek completes, so that a paused preview redraws once; cleared by the preview's tick.
extern std::atomic<bool> g_smoothSeekPlayer_completed_seek;

// A per-layer frame source (the preview's players, the exporter's frame source).
class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Brings the texture up to the source's current frame.
    virtual void updateTextureWithSim(Simulation* sim, Layer* layer) = 0;
    virtual uint32_t texture() const = 0;     // 0: no frame yet
    virtual int32_t orientation() const = 0;  // 0..3
    virtual void seekToTime(MediaTime time, MediaTime toleranceBefore, MediaTime toleranceAfter) = 0;
    // A layer-to-player map gives up its reference: pooled players stay alive, others are deleted.
    virtual void releaseFromMap() { delete this; }
};

// What `playerForLayer` makes players of: the pooled SmoothSeekPlayer, or a class of the caller's (the
// exporter's) whose players are made with `initWithAsset` and owned by the map.
struct VideoSourceClass {
    const char* name;
    VideoSource* (*initWithAsset)(std::shared_ptr<MediaAsset> asset);
};
extern const VideoSourceClass kSmoothSeekPlayerClass;

class SmoothSeekPlayer : public MediaPlayer, public VideoSource {
public:
    SmoothSeekPlayer();                                            // `init`: rate 1 when playing, no item
    explicit SmoothSeekPlayer(std::shared_ptr<MediaAsset> asset);  // `initWithAsset:`: an item, paused
    ~SmoothSeekPlayer() override;

    void replaceCurrentItemWithPlayerItem(std::shared_ptr<MediaAsset> asset);
    // The player pauses at the end of the item; once the item is open, the first video track gives the
    // orientation.
    void setupOutputsForItem();
    bool isItemReady() const { return itemStatus() == ItemStatus::ReadyToPlay; }

    void play();
    void pause();
    void setVolume(float volume);  // only when it differs
    float preferredRate() const { return _preferredRate; }
    void setPreferredRate(float rate);  // applied at once, also to a paused player
    void smoothSeekToTime(MediaTime time);
    void trySeekToChaseTime();
    void clearTexture();  // deletes both textures (shared context current)

    // VideoSource
    void updateTextureWithSim(Simulation* sim, Layer* layer) override;
    uint32_t texture() const override { return texture_; }
    int32_t orientation() const override { return orientation_; }
    void seekToTime(MediaTime time, MediaTime toleranceBefore, MediaTime toleranceAfter) override;
    void releaseFromMap() override {}

    // Lending record.
    void setLayer(Layer* layer, Map* map);
    void removeLayerToPlayerMapping();
    Layer* lentLayer() const { return layer_; }
    Map* lentMap() const { return map_; }

    bool isSeekInProgress() const { return isSeekInProgress_; }
    MediaTime chaseTime() const { return chaseTime_; }

private:
    bool isSeekInProgress_ = false;
    MediaTime chaseTime_ = MediaTime::invalid();
    PixelBufferPtr pixelBuffer_;
    int64_t uploadedSerial_ = -1;
    uint32_t texture_ = 0;
    uint32_t rect_tex_ = 0;
    int32_t orientation_ = 0;
    float _preferredRate = 1.0f;
    Layer* layer_ = nullptr;
    Map* map_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process's pool of sixteen players.
class PlayerPool {
public:
    static constexpr int kPlayerCount = 16;
    static PlayerPool& pool();

    // A free player (the last one freed first), else with `evict` the player lent longest ago when its item is
    // ready (taken from its old layer), else nullptr. The player records `layer` and `map`.
    SmoothSeekPlayer* playerForLayer(Layer* layer, Map* map, bool evict);
    // Pauses the player, clears its textures, removes its item and its map entry, and frees it. nullptr: nothing.
    void unusePlayer(SmoothSeekPlayer* player);
    int inUseCount() const { return int(inUse_.size()); }
    int freeCount() const { return int(free_.size()); }
    bool isLent(const SmoothSeekPlayer* player) const;

private:
    PlayerPool();
    std::vector<std::unique_ptr<SmoothSeekPlayer>> players_;
    std::vector<SmoothSeekPlayer*> free_;   // `_playerPool`
    std::vector<SmoothSeekPlayer*> inUse_;  // `_inUse`, in lending order
};

}  // namespace fm
