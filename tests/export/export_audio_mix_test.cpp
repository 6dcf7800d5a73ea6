// The export's audio mix on sine clips made by ffmpeg, one frequency per track: the level of each frequency in
// every 1/60 s window of the mix shows where each segment was placed and where its volume stepped.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/simulation_support.h"
#include "export/ExportAudioMix.h"
#include "model/FMImage.h"
#include "support/media_fixtures.h"

namespace fm::testing {
namespace {

std::shared_ptr<MediaAsset> sineClip(int frequency) {
    const std::string path = makeMediaFixture(
        "sine" + std::to_string(frequency) + ".m4a",
        {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=3", "-c:a",
         "aac"});
    EXPECT_FALSE(path.empty());
    return MediaAsset::assetWithPath(path);
}

AudioMixTrack trackOf(const std::shared_ptr<MediaAsset>& asset, std::vector<AudioTrackSegment> segments) {
    auto tracks = asset->tracksWithMediaType(MediaType::Audio);
    EXPECT_EQ(tracks.size(), 1u);
    return {asset, tracks.empty() ? MediaTrack{} : tracks[0], std::move(segments)};
}

AudioTrackSegment segment(double target, double sourceStart, double duration, float volume) {
    AudioTrackSegment s;
    s.targetTime = MediaTime::make(std::llround(target * 60), 60);
    s.sourceStart = MediaTime::make(std::llround(sourceStart * 60), 60);
    s.sourceDuration = MediaTime::make(std::llround(duration * 60), 60);
    s.startVolume = volume;
    return s;
}

// The amplitude of `frequency` in the left channel over [from, from + count) (Goertzel).
double level(const std::vector<float>& mix, size_t from, size_t count, double frequency) {
    const double w = 2 * M_PI * frequency / kMediaAudioSampleRate;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = mix[(from + i) * 2] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2 * std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / double(count);
}

TEST(ExportAudioMix, PlacesSegmentsAndVolumeSteps) {
    // 440 Hz: from 0.5 s for 1 s, at half volume from 1.0 s. 1000 Hz: from 1.0 s, its 0.5 .. 1.5 s, and again
    // from 2.0 s (a loop: its start once more) for 0.5 s.
    AudioTrackSegment low = segment(0.5, 0, 1.0, 1.0f);
    low.appendVolume(1.0f, MediaTime::make(50, 60));  // the same volume: no step
    low.appendVolume(0.5f, MediaTime::make(60, 60));
    low.appendVolume(0.5f, MediaTime::make(61, 60));
    ASSERT_EQ(low.volumeSamples.size(), 1u);
    EXPECT_EQ(low.volumeSamples[0].description(), "time:1.000 volume:0.500");
    ExportAudioMix mix({trackOf(sineClip(440), {low}),
                        trackOf(sineClip(1000), {segment(1.0, 0.5, 1.0, 1.0f), segment(2.0, 0, 0.5, 0.8f)})});
    std::vector<float> samples;
    while (auto buffer = mix.copyNextBuffer()) {
        EXPECT_EQ(buffer->time, MediaTime::make(int64_t(samples.size() / 2), kMediaAudioSampleRate));
        samples.insert(samples.end(), buffer->samples.begin(), buffer->samples.end());
    }
    ASSERT_EQ(samples.size() / 2, size_t(2.5 * kMediaAudioSampleRate));

    const double full = 0.125 * M_SQRT1_2;  // ffmpeg's sine source, mono spread over two channels
    auto expected = [&](double t, int frequency) {
        if (frequency == 440) return t >= 0.5 && t < 1.5 ? (t < 1.0 ? full : full / 2) : 0.0;
        if (t >= 1.0 && t < 2.0) return full;
        return t >= 2.0 && t < 2.5 ? full * 0.8 : 0.0;
    };
    const size_t window = kMediaAudioSampleRate / 60;
    for (size_t w = 0; w + 1 < samples.size() / 2 / window; ++w) {
        const double t0 = double(w) / 60, t1 = double(w + 1) / 60;
        for (int frequency : {440, 1000}) {
            // Skip a window with an edge inside, and the first one after a segment that starts inside the file (the
            // AAC decoder's first block after a seek has no overlap to add yet).
            if (expected(t0, frequency) != expected(t1 - 1e-9, frequency)) continue;
            if (w > 0 && expected(t0 - 1e-9, frequency) != expected(t0, frequency)) continue;
            EXPECT_NEAR(level(samples, w * window, window, frequency), expected(t0, frequency), full * 0.15)
                << frequency << " Hz at " << t0 << " s";
        }
    }
}

TEST(ExportAudioMix, NothingToPlayAndUnreadableClipsAreSilent) {
    ExportAudioMix empty({});
    EXPECT_FALSE(empty.copyNextBuffer());
    MediaTrack track;
    track.trackID = 1;
    track.mediaType = MediaType::Audio;
    AudioMixTrack missing{MediaAsset::assetWithPath("/nonexistent.m4a"), track, {segment(0, 0, 0.05, 1)}};
    ExportAudioMix silent({missing});
    auto buffer = silent.copyNextBuffer();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCount(), size_t(0.05 * kMediaAudioSampleRate));
    for (float s : buffer->samples) ASSERT_EQ(s, 0.0f);
}

TEST(ExportAudioMix, PreflightFollowsALoopingLayer) {
    // A 3 s tone on a looping layer, over a 4 s tape: one key, a segment from the start and a second one where the
    // media jumps back to its start; mixed, the tone sounds throughout.
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = simtest::makeScreen("M");
    auto sound = FMLayer::layerWithImage(FMImage::imageWithURL(sineClip(440)->path()));
    sound->setName(std::string("Sound"));
    screen->addSublayer(sound);
    prototype->addScreen(screen);
    simtest::Player p(prototype);
    ASSERT_TRUE(p.converted);
    p.start(screen);
    const float t0 = p.sim.timestamp;
    const std::vector<InputEvent> tape = {InputEvent{t0, {0, 0}, {0, 0}, INPUT_MOVE},
                                          InputEvent{t0 + 4.0f, {-1000, -1000}, {0, 0}, INPUT_SCROLL}};
    const std::vector<AudioMixTrack> ranges = audioTrackRanges(&p.sim, tape, p.mappings.retained_FMImages_sb);
    ASSERT_EQ(ranges.size(), 1u);
    const auto& segments = ranges[0].segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NEAR(segments[0].targetTime.seconds(), 0, 2.0 / 60);
    EXPECT_NEAR(segments[0].sourceStart.seconds(), 0, 2.0 / 60);
    EXPECT_NEAR(segments[1].targetTime.seconds(), 3.0, 2.0 / 60);
    EXPECT_NEAR(segments[1].sourceStart.seconds(), 0, 2.0 / 60);
    EXPECT_NEAR(segments[1].targetTime.seconds() + segments[1].sourceDuration.seconds(), 4.0, 2.0 / 60);
    EXPECT_EQ(segments[0].startVolume, 1.0f);
    EXPECT_TRUE(segments[0].volumeSamples.empty());

    ExportAudioMix mix(ranges);
    std::vector<float> samples;
    while (auto buffer = mix.copyNextBuffer())
        samples.insert(samples.end(), buffer->samples.begin(), buffer->samples.end());
    const size_t window = kMediaAudioSampleRate / 60;
    for (size_t w = 3; w + 3 < samples.size() / 2 / window; ++w)
        if (w < 178 || w > 182) {
            EXPECT_NEAR(level(samples, w * window, window, 440), 0.125 * M_SQRT1_2, 0.125 * 0.15) << w;
        }
}

}  // namespace
}  // namespace fm::testing
