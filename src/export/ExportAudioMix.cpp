/*
 * Works out and mixes the sound of a recorded run. audioTrackRanges replays the input events on a
 * copy of the simulation at 60 steps a second, with media callbacks that do nothing. For every
 * audible media layer's audio track it records contiguous segments: the part of the source that
 * played, where the segment lands on the output timeline, and the volume changes. ExportAudioMix
 * turns each segment into a Placed measured in output frames. copyNextBuffer then fills buffers
 * from frame zero onward in order, and each Placed adds its overlap, opening its own reader at the
 * first overlapping frame.
 */
#include "export/ExportAudioMix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "model/FMImage.h"
#include "platform/media/MediaReader.h"

namespace fm {

namespace {
// Volumes below this count as silent, and volume changes smaller than this are not recorded as
// steps.
constexpr float kVolumeEpsilon = 1.1920929e-7f;

// Rounds to whole frames at the output rate; at 44,100 Hz, 0.5 s gives 22,050.
int64_t framesAt(MediaTime time) { return std::llround(time.seconds() * kMediaAudioSampleRate); }
// Rounds to the nearest 1/60 s tick; 1.01 s gives 61/60.
MediaTime secondsAt60(double seconds) { return MediaTime::make(std::llround(seconds * 60), 60); }

// The copy's media callbacks do nothing, so the replay drives no real players; the update callback
// reports true to the simulation.
void preflightAdded(Layer*, Simulation*, void*) {}
bool preflightUpdate(Layer*, Simulation*, void*) { return true; }
void preflightRemoved(Layer*, Simulation*, void*) {}
}  // namespace

std::vector<AudioMixTrack> audioTrackRanges(const Simulation* sim, const std::vector<InputEvent>& events,
                                            const std::vector<std::shared_ptr<FMImage>>& assets) {
    std::vector<AudioMixTrack> ranges;
    // With fewer than two events there is no start and end, so there are no ranges.
    if (events.size() < 2) return ranges;
    const float t0 = events.front().time, t1 = events.back().time;
    // The replay runs on a copy so that `sim` is left as it was; the copy is destroyed before
    // returning.
    Simulation copy{};
    sim_copy(&copy, sim);
    copy.mediaInterface = {preflightAdded, preflightUpdate, preflightRemoved, nullptr};
    const float step = 1.0f / 60.0f;
    const MediaTime stepTime = MediaTime::make(1, 60);
    size_t next = 0;
    // Steps until the simulation reaches the time of the last event.
    while (copy.timestamp < t1) {
        const size_t first = next;
        while (next < events.size() && events[next].time < copy.timestamp + step) ++next;
        // Feeds this step the events that fall before its end; `next` moves past them, so each
        // event is fed exactly once.
        sim_step(&copy, uint32_t(next - first), events.data() + first, step);
        const uint32_t count = set_count(&copy.active_media_layers);
        for (uint32_t i = 0; i < count; ++i) {
            const Layer* layer = static_cast<const Layer*>(copy.active_media_layers.items_sb[i]);
            const uint16_t index = layer->basic.asset_index;
            const float volume = layer->basic.media_volume;
            // Asset indexes are 1-based, and 0 means no asset; silent layers and indexes outside
            // the table are skipped.
            if (index == 0 || volume < kVolumeEpsilon || index > assets.size() || !assets[index - 1]) continue;
            const std::shared_ptr<MediaAsset> asset = assets[index - 1]->mediaAsset();
            if (!asset) continue;
            // Both times are rounded to 1/60 s: the layer's position in its media, and the output
            // time measured from the first event.
            const double seconds = sim_calculate_media_time(&copy, layer);
            const MediaTime mediaTime = secondsAt60(seconds);
            const MediaTime targetTime = secondsAt60(double(copy.timestamp) - double(t0));
            for (const MediaTrack& track : asset->tracksWithMediaType(MediaType::Audio)) {
                const double start = track.start.seconds();
                const double end = start + track.duration.seconds();
                // Only a track whose time range holds the current media time is playing.
                if (mediaTime.seconds() < start || mediaTime.seconds() >= end) continue;
                // The layer's address stands for its identity; a track entry is keyed by asset,
                // track ID and layer.
                const uint64_t address = uint64_t(uintptr_t(layer));
                auto key = std::find_if(ranges.begin(), ranges.end(), [&](const AudioMixTrack& t) {
                    return t.asset == asset && t.track.trackID == track.trackID && t.layerAddress == address;
                });
                if (key == ranges.end()) key = ranges.insert(ranges.end(), AudioMixTrack{asset, track, {}, address});
                auto& segments = key->segments;
                const bool open = segments.empty() || copy.timestamp > segments.back().lastSimTime + 0.06666667f ||
                                  mediaTime.seconds() < segments.back().lastMediaTime.seconds();
                // A new segment opens when there is none yet, when more than four 1/60 s steps
                // have passed since the last one was extended (the layer stopped), or when media
                // time moved backwards (a loop or seek).
                if (open) {
                    AudioTrackSegment segment;
                    segment.targetTime = targetTime;
                    segment.sourceStart = mediaTime;
                    // A fresh segment covers one tick; the lines below widen it.
                    segment.sourceDuration = stepTime;
                    segment.startVolume = volume;
                    segments.push_back(segment);
                }
                AudioTrackSegment& segment = segments.back();
                // Widens the source range to cover the current tick; start 60/60, duration 1/60
                // and media time 62/60 give from 60, to 63, so 3/60.
                const int64_t from = std::min(segment.sourceStart.value, mediaTime.value);
                const int64_t to = std::max(segment.sourceStart.value + segment.sourceDuration.value,
                                            mediaTime.value + 1);
                segment.sourceStart = MediaTime::make(from, 60);
                segment.sourceDuration = MediaTime::make(to - from, 60);
                segment.lastSimTime = copy.timestamp;
                segment.lastMediaTime = mediaTime;
                // Adds a volume step only when the volume changed.
                segment.appendVolume(volume, targetTime);
            }
        }
    }
    sim_destroy(&copy);
    return ranges;
}

std::string SegmentVolumeSample::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "time:%0.3f volume:%0.3f", time.seconds(), double(volume));
    return text;
}

void AudioTrackSegment::appendVolume(float volume, MediaTime time) {
    // Compares with the last recorded step, or with the start volume when there is none.
    const float previous = volumeSamples.empty() ? startVolume : volumeSamples.back().volume;
    if (std::fabs(previous - volume) > kVolumeEpsilon) volumeSamples.push_back({volume, time});
}

std::string AudioTrackSegment::description() const {
    char text[96];
    std::snprintf(text, sizeof text, "Target: %0.3f [%0.3f, %0.3f] volumes:\n", targetTime.seconds(),
                  sourceStart.seconds(), sourceStart.seconds() + sourceDuration.seconds());
    std::string out = text;
    for (const auto& sample : volumeSamples) out += sample.description() + "\n";
    return out;
}

// A segment on the output timeline, with the reader that decodes it once the mix reaches it.
struct ExportAudioMix::Placed {
    std::shared_ptr<MediaAsset> asset;
    MediaTrack track;
    MediaTime sourceStart;
    int64_t start = 0, length = 0;  // output frames
    float startVolume = 0;
    std::vector<std::pair<int64_t, float>> steps;  // output frame, volume from there on
    std::shared_ptr<MediaReader> reader;
    std::shared_ptr<MediaReaderAudioOutput> output;
    bool failed = false;
    std::deque<float> pending;  // decoded samples not yet mixed (interleaved)
    int64_t delivered = 0;      // frames of the segment mixed so far

    // `skip` is the number of the segment's frames already past. Reading starts that far into the
    // source, so a segment first met in the middle of a buffer stays in sync. Any failure makes
    // the segment silent.
    void open(int64_t skip) {
        auto made = MediaReader::create(asset);
        if (!made) {
            failed = true;
            return;
        }
        reader = *made;
        const int64_t from = framesAt(sourceStart) + skip;
        reader->setStartTime(MediaTime::make(from, kMediaAudioSampleRate));
        output = reader->addAudioOutput(track);
        if (!output || !reader->startReading()) failed = true;
        delivered = skip;
    }
    // Adds the segment's frames in [from, from + count) of the output into `mix`.
    void mixInto(float* mix, int64_t from, int64_t count) {
        // The overlap of the request with the segment. A segment at 10,000 of length 5,000, asked
        // for 12,288 plus 4,096, gives 12,288 to 15,000.
        const int64_t begin = std::max(from, start), end = std::min(from + count, start + length);
        if (begin >= end || failed) return;
        // The reader is opened on the first overlap, skipping the frames that lie before it.
        if (!reader) open(begin - start);
        if (failed) return;
        const size_t needed = size_t(end - begin) * kMediaAudioChannels;
        // Pulls decoded buffers until enough samples are waiting or the output runs dry; any
        // surplus stays in `pending` for the next call.
        while (pending.size() < needed) {
            std::optional<AudioBuffer> buffer = output->copyNextBuffer();
            if (!buffer) break;
            pending.insert(pending.end(), buffer->samples.begin(), buffer->samples.end());
        }
        for (int64_t f = begin; f < end; ++f) {
            float volume = startVolume;
            // The volume in force is the last step at or before frame f; steps are in time order
            // because the preflight appends them as time advances.
            for (const auto& [at, v] : steps) {
                if (at > f) break;
                volume = v;
            }
            for (int c = 0; c < kMediaAudioChannels; ++c) {
                if (pending.empty()) return;  // the track ended early: silence for the rest
                mix[size_t(f - from) * kMediaAudioChannels + size_t(c)] += pending.front() * volume;
                pending.pop_front();
            }
        }
        delivered = end - start;
        // Once the whole segment has been delivered, reading stops and buffers are dropped.
        // `reader` stays set, so the segment is never reopened, and later requests lie past its
        // end.
        if (delivered >= length) {
            reader->cancelReading();
            output.reset();
            pending.clear();
        }
    }
};

// Flattens every track's segments into Placed entries on the output frame timeline; `totalFrames_`
// becomes the end of the latest one.
ExportAudioMix::ExportAudioMix(std::vector<AudioMixTrack> tracks) {
    for (auto& track : tracks)
        for (auto& segment : track.segments) {
            auto placed = std::make_unique<Placed>();
            placed->asset = track.asset;
            placed->track = track.track;
            placed->sourceStart = segment.sourceStart;
            placed->start = framesAt(segment.targetTime);
            placed->length = framesAt(segment.sourceDuration);
            placed->startVolume = segment.startVolume;
            for (const auto& sample : segment.volumeSamples)
                placed->steps.emplace_back(framesAt(sample.time), sample.volume);
            // A segment that rounds to no frames is dropped.
            if (placed->length <= 0) continue;
            totalFrames_ = std::max(totalFrames_, placed->start + placed->length);
            placed_.push_back(std::move(placed));
        }
}

ExportAudioMix::~ExportAudioMix() {
    // Stops any reader still decoding.
    for (auto& placed : placed_)
        if (placed->reader) placed->reader->cancelReading();
}

std::optional<AudioBuffer> ExportAudioMix::copyNextBuffer() {
    if (position_ >= totalFrames_) return std::nullopt;
    // The last buffer is shorter; with 10,000 total frames and position 8,192 it holds 1,808.
    const int64_t count = std::min<int64_t>(kBufferFrames, totalFrames_ - position_);
    AudioBuffer buffer;
    // Zero-filled, so frames without a segment stay silent and each segment adds onto them.
    buffer.samples.assign(size_t(count) * kMediaAudioChannels, 0.0f);
    buffer.time = MediaTime::make(position_, kMediaAudioSampleRate);
    for (auto& placed : placed_) placed->mixInto(buffer.samples.data(), position_, count);
    position_ += count;
    return buffer;
}

}  // namespace fm
