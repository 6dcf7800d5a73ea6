#pragma once
// Media assets for prototype tests, made at test time from ffmpeg's test sources: a still image, a video with
// sound and an audio file. Header-only.
#include "model/FMImage.h"
#include "support/media_fixtures.h"
#include "support/prototype_fixtures.h"

namespace fm::testing {

inline FixtureMedia makeFixtureMedia() {
    FixtureMedia media;
    std::string still = stillFixture("prototype-still.png", "64x48");
    std::string video = videoFixture(true);
    std::string audio = audioFixture("prototype-tone.m4a", {"-c:a", "aac"});
    if (!still.empty()) media.image = FMImage::imageWithURL(still);
    if (!video.empty()) media.video = FMImage::imageWithURL(video);
    if (!audio.empty()) media.audio = FMImage::imageWithURL(audio);
    return media;
}

}  // namespace fm::testing
