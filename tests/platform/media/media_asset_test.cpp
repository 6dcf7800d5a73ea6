/*
 * Checks the media layer against ffmpeg's own tools: fixtures made by the support helpers are
 * opened with MediaAsset, and the duration, tracks, codecs, errors and decoded pictures are
 * compared with what ffprobe reports or ffmpeg decodes. MediaImageGenerator is tested for the
 * frame it picks at a time, for applying a track's preferred transform, and for refusing an asset
 * with no video. media_detail::applyTransform is tested directly on a tiny pixel grid. The last
 * test builds clips whose timestamps start at 0 or 5 s, with and without sound, and checks that
 * the asset, the generator and MediaReader all count time from the earliest stream.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/media/MediaAsset.h"
#include "platform/media/MediaFFmpeg.h"
#include "platform/media/MediaReader.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

using namespace fm::testing;

// Returns -1 when the probe gives nothing or has no format section, so a failed probe cannot match
// a real duration within 1e-6. The duration is read as a string and then parsed with stod.
double probeDuration(const std::string& path) {
    auto j = ffprobe(path);
    if (j.is_null() || !j.contains("format")) return -1;
    return std::stod(j["format"]["duration"].get<std::string>());
}

// Gives true if any stream has this codec_type. A failed probe counts as having no such stream, so
// this is a check on the asset that does not depend on the table below.
bool probeHasStream(const std::string& path, const std::string& type) {
    auto j = ffprobe(path);
    if (j.is_null()) return false;
    for (auto& s : j["streams"])
        if (s["codec_type"] == type) return true;
    return false;
}

// Duration and tracks as ffprobe reports them.
TEST(MediaAsset, DurationAndTracksAgreeWithFFprobe) {
    // For each fixture: whether each kind of track should exist, and the four-character codec
    // names expected for the first track of each kind. The name is empty when that kind is absent.
    struct Case {
        std::string path;
        bool video, audio;
        const char* videoCodec;
        const char* audioCodec;
    };
    // Codec names are always four characters, padded with a space where needed, as in "aac ".
    const Case cases[] = {
        {videoFixture(true), true, true, "avc1", "aac "},
        {videoFixture(false), true, false, "avc1", ""},
        {audioFixture("a.wav"), false, true, "", "lpcm"},
        {audioFixture("a.m4a", {"-c:a", "aac"}), false, true, "", "aac "},
        {audioFixture("a.mp3"), false, true, "", ".mp3"},
        {audioFixture("a.aiff"), false, true, "", "lpcm"},
        // An MP3 with cover art: the picture is not a video track.
        {makeMediaFixture("cover.mp3", {"-f",
                                        "lavfi",
                                        "-i",
                                        "sine=frequency=330:duration=1",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc=size=32x32:rate=1:duration=1",
                                        "-frames:v",
                                        "1",
                                        "-map",
                                        "0",
                                        "-map",
                                        "1",
                                        "-c:v",
                                        "mjpeg",
                                        "-disposition:v",
                                        "attached_pic",
                                        "-id3v2_version",
                                        "3"}),
         false, true, "", ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An empty path means the fixture could not be made. Because ASSERT returns from the whole
        // test function, it also skips every later case.
        ASSERT_FALSE(c.path.empty());
        auto asset = MediaAsset::assetWithPath(c.path);
        ASSERT_EQ(asset->load(), MediaAsset::Status::Loaded);
        // The duration must match ffprobe's format duration to within a microsecond.
        EXPECT_NEAR(asset->duration().seconds(), probeDuration(c.path), 1e-6);
        auto video = asset->tracksWithMediaType(MediaType::Video);
        auto audio = asset->tracksWithMediaType(MediaType::Audio);
        EXPECT_EQ(!video.empty(), c.video);
        EXPECT_EQ(!audio.empty(), c.audio);
        // The audio check is made both against the table and against ffprobe's own stream list.
        EXPECT_EQ(!audio.empty(), probeHasStream(c.path, "audio"));
        if (!video.empty()) {
            EXPECT_EQ(video[0].codec, c.videoCodec);
            // These expectations hold for the video fixtures used here: 64x48 at 30 fps with no
            // rotation.
            EXPECT_EQ(video[0].naturalSize, CGSizeMake(64, 48));
            EXPECT_NEAR(video[0].nominalFrameRate, 30, 1e-9);
            EXPECT_EQ(video[0].preferredTransform, CGAffineTransformIdentity);
        }
        if (!audio.empty()) {
            EXPECT_EQ(audio[0].codec, c.audioCodec);
        }
    }
}

// Each bad path must give Failed status and an error in the media domain with the listed code. The
// asset must also have an invalid duration and no tracks, and the image generator must fail too.
TEST(MediaAsset, UnreadableFilesFailCleanly) {
    std::string text = mediaFixtureDir() + "/notmedia.mp4";
    // 1000 'x' bytes make a regular file with an .mp4 name that no demuxer recognises.
    ASSERT_TRUE(writeFileBytes(text, std::vector<uint8_t>(1000, 'x')));
    // A playlist or concat list would make the demuxer open other files: such formats are not accepted.
    std::string playlist = mediaFixtureDir() + "/list.mp4";
    std::string target = videoFixture(false);
    // The playlist names a real, decodable fixture, so it would play if it were followed. It must
    // still be refused.
    std::string m3u = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + target + "\n#EXT-X-ENDLIST\n";
    ASSERT_TRUE(writeFileBytes(playlist, std::vector<uint8_t>(m3u.begin(), m3u.end())));
    std::string concat = mediaFixtureDir() + "/concat.mov";
    std::string ffc = "ffconcat version 1.0\nfile '" + target + "'\n";
    ASSERT_TRUE(writeFileBytes(concat, std::vector<uint8_t>(ffc.begin(), ffc.end())));

    struct Case {
        std::string path;
        int64_t code;
    };
    // Paths that cannot be opened at all give MediaErrorCannotOpen. Files that open but are not
    // accepted as media give MediaErrorFormatNotSupported.
    const Case cases[] = {
        {"/nonexistent/clip.mp4", MediaErrorCannotOpen},
        {mediaFixtureDir(), MediaErrorCannotOpen},  // a folder
        {"/dev/zero", MediaErrorCannotOpen},        // not a regular file: never read forever
        {text, MediaErrorFormatNotSupported},
        {playlist, MediaErrorFormatNotSupported},
        {concat, MediaErrorFormatNotSupported},
        {stillFixture("s.png"), MediaErrorFormatNotSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto asset = MediaAsset::assetWithPath(c.path);
        EXPECT_EQ(asset->load(), MediaAsset::Status::Failed);
        ASSERT_TRUE(asset->error().has_value());
        EXPECT_EQ(asset->error()->domain, kMediaErrorDomain);
        EXPECT_EQ(asset->error()->code, c.code);
        EXPECT_FALSE(asset->duration().isValid());
        EXPECT_TRUE(asset->tracks().empty());
        // Even a failed asset must make the generator return an error result.
        auto still = MediaImageGenerator(asset).copyCGImageAtTime(MediaTime::zero());
        EXPECT_FALSE(still.ok());
    }
}

TEST(MediaAsset, PathWithColonAndSpacesOpens) {
    // The name holds a colon, spaces and '#'. The file is a byte copy of the audio-and-video
    // fixture, so it must load with exactly one audio track.
    std::string odd = mediaFixtureDir() + "/odd: name #1.mp4";
    ASSERT_TRUE(writeFileBytes(odd, readFileBytes(videoFixture(true))));
    auto asset = MediaAsset::assetWithPath(odd);
    EXPECT_EQ(asset->load(), MediaAsset::Status::Loaded);
    EXPECT_EQ(asset->tracksWithMediaType(MediaType::Audio).size(), 1u);
}

TEST(MediaAsset, LoadsInTheBackgroundAndCallsBackThere) {
    auto asset = MediaAsset::assetWithPath(videoFixture(true));
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread::id callbackThread;
    // The callback records its thread and sets done while holding m. The wait below uses the same
    // mutex, so both values can be seen once the wait returns.
    asset->loadValuesAsynchronously([&] {
        std::lock_guard<std::mutex> lock(m);
        callbackThread = std::this_thread::get_id();
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate form handles spurious wakeups. It also handles a callback that finishes before
    // the wait begins.
    cv.wait(lock, [&] { return done; });
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    // By the time the callback has run, the status must already be Loaded.
    EXPECT_EQ(asset->status(), MediaAsset::Status::Loaded);
    EXPECT_EQ(asset->tracksWithMediaType(MediaType::Audio).size(), 1u);
}

// The frame at a time is the one ffmpeg shows at that time, compared pixel for pixel on a lossless file.
TEST(MediaImageGenerator, FrameAtTimeMatchesFFmpeg) {
    // Lossless H.264 (qp 0, 4:4:4) should leave only colour-conversion rounding, hence the limit
    // of 3. With -g 7 the key frames are 0, 7, 14, 21 and 28, so frame 15 is one past a key frame.
    std::string path = makeMediaFixture("lossless.mp4",
                                        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-t", "1", "-c:v",
                                         "libx264", "-pix_fmt", "yuv444p", "-qp", "0", "-g", "7"});
    ASSERT_FALSE(path.empty());
    auto asset = MediaAsset::assetWithPath(path);
    struct Case {
        MediaTime time;
        int frame;  // expected frame number
    };
    // Frame n starts at n/30 s. For example, 1001/2000 s is 15.015 frames, which gives 15, and
    // 29/60 s is 14.5 frames, which gives 14. The 10 s case lies past the 1 s clip, so the last
    // frame, 29, is expected.
    const Case cases[] = {
        {MediaTime::zero(), 0},
        {MediaTime::make(15, 30), 15},      // exactly on a frame after a key frame
        {MediaTime::make(1001, 2000), 15},  // between frames 15 and 16: the earlier
        {MediaTime::make(29, 60), 14},      // just before frame 15
        {MediaTime::make(-5, 60), 0},       // before the first frame
        {MediaTime::make(10, 1), 29},       // past the end: the last frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        MediaTime actual;
        // actual receives the time of the frame returned, which must be exactly frame/30.
        auto got = MediaImageGenerator(asset).copyCGImageAtTime(c.time, &actual);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(actual, MediaTime::make(c.frame, 30));
        // The select filter picks frame number n (its comma escaped for the filter syntax). The
        // result is 64*48*4 RGBA bytes.
        auto expected = ffmpegDecodeRGBA(path, "select=eq(n\\," + std::to_string(c.frame) + ")");
        ASSERT_EQ(expected.size(), 64u * 48 * 4);
        EXPECT_LE(maxByteDifference(got->tightBytes(), expected), 3);
    }
}

// The preferred transform comes from the track's display matrix, and applying it gives the upright picture
// that ffmpeg's own auto-rotation gives.
TEST(MediaImageGenerator, RotatedVideoAgreesWithFFmpeg) {
    // rotate is passed to the fixture. transform holds the expected a, b, c and d. width and
    // height give the size of the upright picture.
    struct Case {
        int rotate;
        CGAffineTransform transform;
        int width, height;
    };
    // Quarter turns swap the sides, so the stored 64x48 picture becomes 48x64 upright.
    const Case cases[] = {
        {0, CGAffineTransformIdentity, 64, 48},
        {90, {0, -1, 1, 0, 0, 0}, 48, 64},
        {180, {-1, 0, 0, -1, 0, 0}, 64, 48},
        {270, {0, 1, -1, 0, 0, 0}, 48, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotate);
        std::string path = rotatedVideoFixture(c.rotate);
        ASSERT_FALSE(path.empty());
        auto asset = MediaAsset::assetWithPath(path);
        auto video = asset->tracksWithMediaType(MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].naturalSize, CGSizeMake(64, 48));
        // Compare signs and quarter turns only: writers differ in the translation they store.
        EXPECT_EQ(video[0].preferredTransform.a, c.transform.a);
        EXPECT_EQ(video[0].preferredTransform.b, c.transform.b);
        EXPECT_EQ(video[0].preferredTransform.c, c.transform.c);
        EXPECT_EQ(video[0].preferredTransform.d, c.transform.d);

        MediaImageGenerator gen(asset);
        // The transformed image is compared with ffmpeg's default decode of the same file.
        gen.appliesPreferredTrackTransform = true;
        auto upright = gen.copyCGImageAtTime(MediaTime::zero());
        ASSERT_TRUE(upright.ok());
        EXPECT_EQ(upright->width, c.width);
        EXPECT_EQ(upright->height, c.height);
        auto expected = ffmpegDecodeRGBA(path);
        EXPECT_LE(maxByteDifference(upright->tightBytes(), expected), 3);

        // Without the flag, the picture comes out as encoded, 64x48, for every rotation.
        MediaImageGenerator raw(asset);
        auto encoded = raw.copyCGImageAtTime(MediaTime::zero());
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(encoded->width, 64);
        EXPECT_EQ(encoded->height, 48);
    }
}

// An audio-only asset gives the specific MediaErrorNoVideoTrack code.
TEST(MediaImageGenerator, AudioHasNoPicture) {
    auto asset = MediaAsset::assetWithPath(audioFixture("a.wav"));
    auto got = MediaImageGenerator(asset).copyCGImageAtTime(MediaTime::zero());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, MediaErrorNoVideoTrack);
}

// Mirrors and quarter turns move pixels exactly; a transform with a translation is re-origined.
TEST(MediaTransform, AxisAlignedTransformsPermutePixels) {
    // A 3x2 image whose red byte holds each pixel's index, so the output order can be read from
    // out.bytes[i*4].
    media_detail::RGBAPixels in;
    in.width = 3;
    in.height = 2;
    for (int i = 0; i < 6; ++i) in.bytes.insert(in.bytes.end(), {uint8_t(i), 0, 0, 255});
    // in:  0 1 2
    //      3 4 5
    struct Case {
        const char* name;
        CGAffineTransform t;
        int w, h;
        std::vector<int> order;
    };
    // The transforms act on pixel squares. In the clockwise case, (x,y) maps to (2-y, x), so pixel
    // 0, spanning [0,1]x[0,1], lands in column 1 of row 0, and pixel 3 lands in column 0. In the
    // half turn, the translation 100,-7 has no effect on the result.
    const Case cases[] = {
        {"identity", CGAffineTransformIdentity, 3, 2, {0, 1, 2, 3, 4, 5}},
        {"mirror", {-1, 0, 0, 1, 3, 0}, 3, 2, {2, 1, 0, 5, 4, 3}},
        {"clockwise", {0, 1, -1, 0, 2, 0}, 2, 3, {3, 0, 4, 1, 5, 2}},
        {"counter-clockwise", {0, -1, 1, 0, 0, 0}, 2, 3, {2, 5, 1, 4, 0, 3}},
        {"half turn, odd translation", {-1, 0, 0, -1, 100, -7}, 3, 2, {5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = media_detail::applyTransform(in, c.t);
        ASSERT_EQ(out.width, c.w);
        ASSERT_EQ(out.height, c.h);
        for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(out.bytes[i * 4], c.order[i]) << i;
    }
}

}  // namespace
}  // namespace fm

namespace fm {
namespace {

using namespace fm::testing;

// A clip whose timestamps start after 0 (video at 5 s; its sound, with the encoder's priming, a little before) counts
// from its earliest stream as one that starts at 0 does: its duration, its tracks' starts, its pictures at a time and
// the times the reader gives its pictures and sound.
TEST(ClipOrigin, AClipStartingAfterZeroCountsFromItsEarliestStream) {
    // sound: whether the clip has audio. offset: the seconds added to its timestamps.
    struct Case {
        bool sound;
        double offset;
    };
    for (const Case c : {Case{false, 0}, Case{true, 0}, Case{false, 5}, Case{true, 5}}) {
        SCOPED_TRACE(std::string(c.sound ? "with" : "without") + " sound, from " + std::to_string(c.offset) + " s");
        // Each case writes its own 2 s, 30 fps, 32x32 file under a different name, so no case
        // reads another's file.
        const std::string path = numberedClip(2, 30, "32x32", c.sound, c.offset,
                                              "origin-" + std::to_string(int(c.offset)) + (c.sound ? "-av" : "-v") +
                                                  ".mp4");
        ASSERT_FALSE(path.empty());
        auto asset = MediaAsset::assetWithPath(path);
        ASSERT_EQ(asset->load(), MediaAsset::Status::Loaded);
        // The duration stays about 2 s whatever the offset, so the 5 s start is not counted.
        EXPECT_NEAR(asset->duration().seconds(), 2.0, 0.03);
        // earliest starts at 1e9 so that the first track replaces it. The minimum must then be
        // exactly 0.
        double earliest = 1e9;
        for (const MediaTrack& track : asset->tracks()) {
            earliest = std::min(earliest, track.start.seconds());
            // Every track must end within the asset's duration.
            EXPECT_LE(track.start.seconds() + track.duration.seconds(), asset->duration().seconds() + 1e-6);
        }
        EXPECT_EQ(earliest, 0.0);
        // (The sound's priming starts it a little before the pictures: they start that much into the clip.)
        const double videoStart = asset->tracksWithMediaType(MediaType::Video).at(0).start.seconds();
        // The video starts less than one frame (1/30 s, about 0.033 s) after the earliest stream.
        EXPECT_LT(videoStart, 0.03);

        for (const double time : {0.0, 1.0, 1.99}) {
            // Times use a timescale of 600, so 1.99 s becomes 1194/600.
            auto picture = MediaImageGenerator(asset).copyCGImageAtTime(MediaTime::make(std::llround(time * 600), 600));
            ASSERT_TRUE(picture.ok()) << picture.error().message();
            // For example, with videoStart at 0.02, time 1.0 gives floor(29.4) = 29, and time 0
            // gives a negative value that is clamped to 0. The 1e-9 stops an exact product from
            // flooring one frame too low through float error.
            const int frame = std::max(0, int(std::floor((time - videoStart) * 30 + 1e-9)));
            // The generator's picture is RGBA and the reader's frames are BGRA. So data[0] and
            // data[2] here, and bgra[2] and bgra[0] below, are the same red and blue channels.
            EXPECT_EQ(frameNumberOf(picture->data[0], picture->data[2]), frame) << time;
        }

        auto reader = MediaReader::create(asset);
        ASSERT_TRUE(reader);
        auto video = (*reader)->addVideoOutput(asset->tracksWithMediaType(MediaType::Video).at(0));
        std::shared_ptr<MediaReaderAudioOutput> audio;
        if (c.sound) audio = (*reader)->addAudioOutput(asset->tracksWithMediaType(MediaType::Audio).at(0));
        // The && means startReading is not called when no video output was made.
        ASSERT_TRUE(video && (*reader)->startReading());
        std::optional<VideoFrame> first = video->copyNextFrame();
        ASSERT_TRUE(first);
        // The reader's first frame carries the same start time the asset gives the video track.
        EXPECT_NEAR(first->time.seconds(), videoStart, 1e-3);
        EXPECT_EQ(frameNumberOf(first->bgra[2], first->bgra[0]), 0);
        if (!c.sound) continue;
        ASSERT_TRUE(audio);
        std::optional<AudioBuffer> sound = audio->copyNextBuffer();
        ASSERT_TRUE(sound);
        // The first sound buffer starts near 0 because the sound is the earliest stream.
        EXPECT_NEAR(sound->time.seconds(), 0, 0.03);
    }
}

}  // namespace
}  // namespace fm
