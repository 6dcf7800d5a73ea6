#pragma once
// The sound of a recorded run: stretches of the audio tracks of the prototype's media layers, each placed on the
// output timeline where the run played it, with the layer's volume changes as steps, mixed into one stream of
// 44,100 Hz stereo PCM that the movie writer's audio input pulls.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/MediaAsset.h"
#include "platform/media/MediaFrame.h"

namespace fm {

class FMImage;
class MediaReader;
class MediaReaderAudioOutput;
struct InputEvent;
struct Simulation;

// A volume the layer took at a time of the output timeline.
struct SegmentVolumeSample {
    float volume = 0;
    MediaTime time = MediaTime::zero();
    std::string description() const;
};

// One continuous stretch of one audio track of one layer.
struct AudioTrackSegment {
    float lastSimTime = 0;  // simulation time of the last step that extended it
    float startVolume = 0;
    std::vector<SegmentVolumeSample> volumeSamples;
    MediaTime targetTime = MediaTime::zero();     // where it starts on the output timeline
    MediaTime lastMediaTime = MediaTime::zero();  // media time of the last step that extended it
    MediaTime sourceStart = MediaTime::zero();    // the part of the track it plays
    MediaTime sourceDuration = MediaTime::zero();

    // A step to `volume` at `time` when it differs from the volume in force.
    void appendVolume(float volume, MediaTime time);
    std::string description() const;
};

// One track's stretches, all of one layer of the run (the key: the track and the layer's identity).
struct AudioMixTrack {
    std::shared_ptr<MediaAsset> asset;
    MediaTrack track;
    std::vector<AudioTrackSegment> segments;
    uint64_t layerAddress = 0;
};

// The audio preflight: replays `events` (at least two; the first and last mark the start and the end) on a copy
// of `sim` in steps of 1/60 s without drawing, and answers, for every audio track of every audible media layer,
// the stretches that played, in the order they were opened. `assets` are the runtime document's assets (asset
// index - 1).
std::vector<AudioMixTrack> audioTrackRanges(const Simulation* sim, const std::vector<InputEvent>& events,
                                            const std::vector<std::shared_ptr<FMImage>>& assets);

// Mixes the tracks' segments. Each segment's sound is decoded (and resampled) by its own media reader, opened
// when the output reaches it; a segment that cannot be read is silent.
class ExportAudioMix {
public:
    static constexpr size_t kBufferFrames = 4096;
    explicit ExportAudioMix(std::vector<AudioMixTrack> tracks);
    ~ExportAudioMix();

    // The next kBufferFrames of the mix (fewer at the end), starting at time zero; none once every segment ended.
    std::optional<AudioBuffer> copyNextBuffer();
    int64_t totalFrames() const { return totalFrames_; }

private:
    struct Placed;
    std::vector<std::unique_ptr<Placed>> placed_;
    int64_t position_ = 0;
    int64_t totalFrames_ = 0;
};

}  // namespace fm
