#pragma once
// A media player over FFmpeg: one item (a MediaAsset) at a time, decoded on a thread of the player's own, with a
// clock that reads the process clock (platform/dispatch/Clock.h, so tests move it by hand), exact seeks whose
// completions come back on the main queue, a video output that hands out the frame shown at an item time as a
// single-plane BGRA pixel buffer (libswscale), and sound resampled with libswresample into the process's one
// audio mixer (AudioMixer.h), at the player's volume and rate.
//
// Main thread: every member function except where noted. The player pauses at the end of its item (its rate
// becomes 0 and the end handler runs on the main queue).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/media/MediaAsset.h"

namespace fm {

// One decoded picture: BGRA, 8 bits a channel, rows packed (width * 4 bytes), straight alpha (always opaque
// for the video codecs the application plays). Immutable once handed out.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    size_t planeCount = 0;        // 0: one interleaved BGRA plane
    double presentationTime = 0;  // item seconds
    int64_t serial = 0;           // increases with every frame the player decodes
    std::vector<uint8_t> bytes;
};
using PixelBufferPtr = std::shared_ptr<const PixelBuffer>;

class MediaPlayer {
public:
    enum class ItemStatus { None, Unknown, ReadyToPlay, Failed };

    MediaPlayer();
    virtual ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // Replaces the item (nullptr removes it): the position goes to 0, the rate is kept; the file is opened on the
    // decode thread and the status becomes ReadyToPlay or Failed (the status handler runs on the main queue).
    void replaceCurrentItem(std::shared_ptr<MediaAsset> asset);
    std::shared_ptr<MediaAsset> currentAsset() const;
    ItemStatus itemStatus() const;
    // Seconds; 0 while unknown.
    double itemDuration() const;
    // The first video track's display transform and encoded size (identity / zero without video).
    CGAffineTransform videoTransform() const;
    CGSize videoSize() const;
    bool hasVideo() const;
    bool hasAudio() const;

    // Item seconds now: the position of the last seek or rate change moved on by the rate, within the duration.
    double currentTime() const;
    float rate() const;
    // A rate change keeps the current position.
    void setRate(float rate);
    float volume() const;
    void setVolume(float volume);

    // Moves to `seconds` (within the item). The frame shown afterwards is the last one starting at or before the
    // time (tolerances are accepted for the interface and treated as zero). The completion runs on the main
    // queue with true once the frame is decoded, or false when another seek or a new item superseded it.
    void seekToTime(double seconds, double toleranceBefore, double toleranceAfter,
                    std::function<void(bool finished)> completion);
    // While set (until the item is replaced), the start of the item is decoded ahead once decoding has reached its
    // end (a few pictures and the sound with them): a seek to 0 then shows its first picture at once and completes
    // without decoding, so a loop that restarts at the end does not stop there.
    void setPreparesStart(bool prepares);
    // Whether the decode thread has nothing left to do for the present clock: the pictures kept ahead decoded (or
    // the item's end reached, and its start made when asked for), no seek waiting. Tests wait on it.
    bool decodingCaughtUp() const;

    // The video output: whether a frame other than the last one handed out is the one to show at `itemTime`,
    // and that frame (nullptr when there is none yet). Handing one out makes it the last.
    bool hasNewPixelBufferForItemTime(double itemTime) const;
    PixelBufferPtr copyPixelBufferForItemTime(double itemTime);

    // Run on the main queue when the item's status changes and when the position reaches the item's end.
    void setStatusHandler(std::function<void()> handler);
    void setEndHandler(std::function<void()> handler);

    struct State;  // shared with the decode thread

private:
    std::shared_ptr<State> state_;
};

}  // namespace fm
