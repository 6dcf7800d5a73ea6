/*
 * Tests the FMImage asset model: how files, PNG data and bitmaps become still, video or audio
 * assets, and what each one reports. Equal content is looked up in a shared table, so the tests
 * check which imports return the same object and which make a new one. The table holds assets
 * weakly, and that lookup must keep working while other threads create and drop assets. Video and
 * audio are copied to uniquely named files in the temporary folder, and these copies are removed
 * when the asset goes and again at exit. Other checks cover the pixel digest's folding, the
 * background opaque-rectangle analysis, temporary-name sanitising, supported media extensions and
 * the file URL helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "model/FMLayer.h"
#include "model_fixtures.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "platform/net/URL.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

using namespace fm::testing;

// Builds a w x h bitmap filled with one colour and returns an image that owns it. Each pixel is
// stored as r, g, b, a, with the three colour bytes passed through premultiplyComponent with the
// alpha.
CGImageRef solidImage(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    Bitmap bm = Bitmap::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bm.pixel(x, y);
            p[0] = premultiplyComponent(r, a);
            p[1] = premultiplyComponent(g, a);
            p[2] = premultiplyComponent(b, a);
            p[3] = a;
        }
    return makeImage(std::move(bm));
}

// A copy of a fixture under another name in this process's scratch folder.
std::string copyAs(const std::string& from, const std::string& name) {
    // The name may include a subfolder, such as "x@2x/a.png"; the caller must create that folder
    // first, as the scale tests do with mkdir.
    std::string to = mediaFixtureDir() + "/" + name;
    writeFileBytes(to, readFileBytes(from));
    return to;
}

// Waits (without sleeping) for a condition set by a background thread.
template <typename F>
bool eventually(F condition) {
    // The deadline uses the steady clock, so wall-clock changes cannot shorten it. Returning false
    // after 20 seconds lets the calling EXPECT fail instead of hanging the test run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Yielding instead of sleeping lets the loop return as soon as the background work sets
        // the condition.
        std::this_thread::yield();
    }
    return true;
}

// Each fixture must produce the expected kind, pixel size and scale. The PNG copied under a ".txt"
// name shows the kind is read from the bytes, not the extension. The 90-degree rotated video
// reports 48 x 64 because its frame is upright.
TEST(ImageAsset, FactoriesMakeTheRightKindOfAsset) {
    struct Case {
        std::string path;
        uint8_t type;
        double width, height;  // pixel size (0 for audio)
    };
    const Case cases[] = {
        {stillFixture("k.png"), FMImageTypeImage, 64, 48},
        {stillFixture("k.jpg"), FMImageTypeImage, 64, 48},
        {stillFixture("k.gif"), FMImageTypeImage, 64, 48},
        {stillFixture("k.bmp"), FMImageTypeImage, 64, 48},
        {stillFixture("k.tiff"), FMImageTypeImage, 64, 48},
        {copyAs(stillFixture("k.png"), "png-named.txt"), FMImageTypeImage, 64, 48},  // read by content
        {videoFixture(true), FMImageTypeVideo, 64, 48},
        {videoFixture(false), FMImageTypeVideo, 64, 48},
        {rotatedVideoFixture(90), FMImageTypeVideo, 48, 64},  // the first frame is upright
        {audioFixture("k.wav"), FMImageTypeAudio, 0, 0},
        {audioFixture("k.m4a", {"-c:a", "aac"}), FMImageTypeAudio, 0, 0},
        {audioFixture("k.mp3"), FMImageTypeAudio, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_FALSE(c.path.empty());
        auto image = FMImage::imageWithURL(URL::fileURLWithPath(c.path));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->type(), c.type);
        EXPECT_EQ(image->isVideoOrAudio(), c.type != FMImageTypeImage);
        // Audio has no picture, so its pixel size is 0 x 0.
        EXPECT_EQ(image->pixelSize(), CGSizeMake(c.width, c.height));
        EXPECT_EQ(image->scale(), 1.0f);
        EXPECT_EQ(image->originalURL(), URL::fileURLWithPath(c.path));
        // Stills keep no temporary copy and no media asset; video and audio are copied and get a
        // media asset.
        if (c.type == FMImageTypeImage) {
            EXPECT_EQ(image->temporaryFileURL(), "");
            EXPECT_EQ(image->mediaAsset(), nullptr);
        } else {
            // A private copy in the temporary folder, "<unique>_<name>".
            std::string temp = URL::filePathOf(image->temporaryFileURL());
            EXPECT_TRUE(isInsideTemporaryFolder(temp)) << temp;
            std::string name = files::lastPathComponent(temp);
            // The first 36 characters are the unique prefix, the length of a UUID string as
            // checked in the temporary-name test. What follows is "_" plus the original file name.
            EXPECT_EQ(name.substr(36), "_" + files::lastPathComponent(c.path));
            EXPECT_EQ(readFileBytes(temp), readFileBytes(c.path));
            // Playback uses the private copy rather than the original file.
            EXPECT_EQ(image->mediaURL(), image->temporaryFileURL());
            ASSERT_TRUE(image->mediaAsset());
        }
    }
}

// Each of these gives null: garbage bytes behind a ".png" name, a missing file, a non-file URL, an
// empty URL, and null images.
TEST(ImageAsset, FilesThatCannotBeReadAsImages) {
    std::string junk = mediaFixtureDir() + "/junk.png";
    writeFileBytes(junk, std::vector<uint8_t>(300, 7));
    EXPECT_EQ(FMImage::imageWithURL(URL::fileURLWithPath(junk)), nullptr);
    EXPECT_EQ(FMImage::imageWithURL("file:///nonexistent/x.png"), nullptr);
    EXPECT_EQ(FMImage::imageWithURL("https://example.com/x.png"), nullptr);
    EXPECT_EQ(FMImage::imageWithURL(""), nullptr);
    EXPECT_EQ(FMImage::imageWithOSImage(nullptr), nullptr);
    EXPECT_EQ(FMImage::imageWithCGImage(nullptr, 1), nullptr);

    // A movie whose first frame cannot be made still yields an asset: media without a picture.
    std::string badMovie = mediaFixtureDir() + "/broken.mov";
    // 500 bytes of value 1 behind a ".mov" extension, so no first frame can be decoded from it.
    writeFileBytes(badMovie, std::vector<uint8_t>(500, 1));
    ::testing::internal::CaptureStderr();
    auto image = FMImage::imageWithURL(URL::fileURLWithPath(badMovie));
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(image);
    // With no picture, the asset is classed as audio.
    EXPECT_EQ(image->type(), FMImageTypeAudio);
    EXPECT_EQ(image->CGImage(), nullptr);
    EXPECT_NE(log.find("Thumbnail Generation Error "), std::string::npos) << log;
}

TEST(ImageAsset, ScaleComesFromTheFileName) {
    std::string src = stillFixture("k101.png", "101x31");
    struct Case {
        const char* name;
        float scale;
        CGSize points;
    };
    const Case cases[] = {
        {"plain.png", 1, {101, 31}},  {"icon@2x.png", 2, {51, 16}},  // 50.5 x 15.5 rounded up
        {"icon@3x.png", 3, {34, 11}}, {"both@3x@2x.png", 2, {51, 16}}, {"Icon%20Name@2x.png", 2, {51, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = FMImage::imageWithURL(URL::fileURLWithPath(copyAs(src, c.name)));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->scale(), c.scale);
        EXPECT_EQ(image->pointSize(), c.points);
    }
    // A folder named "@2x" does not count.
    std::string dir = mediaFixtureDir() + "/x@2x";
    ::mkdir(dir.c_str(), 0700);
    // The parent folder is named "x@2x", but only the file's own name is read for the scale, so
    // this asset has scale 1.
    auto image = FMImage::imageWithURL(
        URL::fileURLWithPath(copyAs(stillFixture("k-other.png", "10x10"), "x@2x/a.png")));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->scale(), 1.0f);
}

// Dropping the same file twice, or a copy of it, gives the one shared asset.
TEST(ImageAsset, EqualAssetsAreShared) {
    std::string png = stillFixture("share.png", "40x30");
    auto a = FMImage::imageWithURL(URL::fileURLWithPath(png));
    auto b = FMImage::imageWithURL(URL::fileURLWithPath(png));
    auto c = FMImage::imageWithURL(URL::fileURLWithPath(copyAs(png, "share-copy.png")));
    // A bitmap taken from an existing asset finds that same asset in the table.
    auto d = FMImage::imageWithOSImage(a->CGImage());
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
    // c is the shared asset a, so it keeps the first file's URL, not the copy's.
    EXPECT_EQ(c->originalURL(), URL::fileURLWithPath(png));

    std::string movie = videoFixture(true);
    auto v1 = FMImage::imageWithURL(URL::fileURLWithPath(movie));
    // A byte-identical copy of the movie under another name is the same asset as the original.
    auto v2 = FMImage::imageWithURL(URL::fileURLWithPath(copyAs(movie, "same-movie.mp4")));
    EXPECT_EQ(v1, v2);
    // The second copy of the file was dropped with its asset: only the first one's file remains.
    auto w = FMImage::imageWithURL(URL::fileURLWithPath(videoFixture(false)));
    // A different movie fixture makes a separate asset.
    EXPECT_NE(v1, w);
}

// The asset already in use keeps its scale and URL when an equal picture is imported under another name.
TEST(ImageAsset, ImportingAnEqualPictureLeavesTheSharedAssetAlone) {
    std::string png = stillFixture("shared-scale.png", "20x20");
    auto shared = FMImage::imageWithURL(URL::fileURLWithPath(png));
    ASSERT_TRUE(shared);
    std::string url = shared->originalURL();

    std::string dir = mediaFixtureDir() + "/retina";
    ::mkdir(dir.c_str(), 0700);
    // Same pixels as shared, but the "@2x" name gives scale 2.
    auto retina = FMImage::imageWithURL(URL::fileURLWithPath(copyAs(png, "retina/pic@2x.png")));
    ASSERT_TRUE(retina);
    // Importing the retina copy must not change the existing asset's scale, URL or point size.
    EXPECT_EQ(shared->scale(), 1.0f);
    EXPECT_EQ(shared->originalURL(), url);
    EXPECT_EQ(shared->pointSize(), CGSizeMake(20, 20));
    // Same pixels at another scale are another asset.
    EXPECT_NE(retina, shared);
    EXPECT_EQ(retina->scale(), 2.0f);
    EXPECT_EQ(retina->pointSize(), CGSizeMake(10, 10));
    // isEqual compares content and ignores scale, yet the table gives a separate object at a
    // different scale.
    EXPECT_TRUE(retina->isEqual(*shared));

    // Looking up the same pixels at scale 1 returns the existing asset and leaves its URL as it
    // was.
    auto again = FMImage::imageWithCGImage(shared->CGImage(), 1);
    EXPECT_EQ(again, shared);
    EXPECT_EQ(shared->originalURL(), url);
}

// A PNG picture decoded a band at a time for a reduced level (rows of 301 pixels: their words do not fall evenly into
// the digest's lanes) is found by its pixels afterwards, as one decoded whole is: both fold the same digest.
TEST(ImageAsset, APictureDecodedForAReducedLevelIsFoundByItsPixels) {
    // The green component depends on the loop flag, so the two passes hash different pixels and
    // neither pass can be answered by the other's asset.
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "decoded whole" : "decoded for a reduced level");
        // Each 301-pixel row is 1204 bytes, which is 150.5 words. A row therefore ends in the
        // middle of a word and holds 151 words, not a multiple of 8.
        Bitmap bm = Bitmap::make(301, 157);
        for (int y = 0; y < bm.height; ++y)
            for (int x = 0; x < bm.width; ++x) {
                uint8_t* p = bm.pixel(x, y);
                p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 3 + (whole ? 1 : 0)), p[2] = uint8_t(x ^ y), p[3] = 255;
            }
        const CGImageRef pixels = makeImage(std::move(bm));
        const auto png = CGImageConvertToPNGData(pixels);
        ASSERT_TRUE(png);
        const FMImagePtr read = FMImage::imageWithData(*png);
        ASSERT_TRUE(read);
        // Level 0 decodes the picture whole; asking for a 40 x 20 size decodes it in bands for a
        // reduced level.
        ASSERT_TRUE(whole ? read->pictureAtLevel(0) : read->pictureForSize({40, 20}));
        // The raw pixels imported at scale 1 must find the asset read from PNG, which shows both
        // decoding paths produced the same digest.
        EXPECT_EQ(FMImage::imageWithCGImage(pixels, 1), read);
    }
}

// The digest folds each 8-byte word of a row (the row's last bytes padded with zeros to a word) into lane (the word's
// number mod 8), however long the rows are: rows whose words do not fall evenly into the lanes included.
TEST(ImageAsset, TheDigestFoldsEachWordIntoItsLaneHoweverLongTheRows) {
    // 10872 bytes in total. Rows of 1204 bytes fit 9 times, and the last 36 bytes are left
    // unfolded.
    std::vector<uint8_t> bytes(1208 * 9);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
    // Row lengths tried: the whole buffer as one row, 1208 bytes (exactly 151 words), 1204 bytes
    // (the last word half filled) and 8 bytes (one word per row).
    for (const size_t row : {bytes.size(), size_t(1208), size_t(1204), size_t(8)}) {
        SCOPED_TRACE(row);
        uint64_t lanes[8] = {};
        // The word counter is never reset between rows, so lanes continue across rows. With
        // 1204-byte rows, the second row's first word is word 151 and goes to lane 151 mod 8 = 7.
        size_t word = 0;
        image_detail::PixelFold fold;
        for (size_t at = 0; at + row <= bytes.size(); at += row) {
            fold.addRow(bytes.data() + at, row);
            for (size_t i = 0; i < row; i += 8, ++word) {
                uint64_t w = 0;
                // A short final word copies only the bytes that remain, and the rest of w stays
                // zero.
                std::memcpy(&w, bytes.data() + at + i, std::min<size_t>(8, row - i));
                uint64_t& lane = lanes[word & 7];
                // The word is xored into its lane and the result multiplied by the constant.
                // Xoring in the value shifted right by 29 then folds high bits back into the low
                // bits.
                lane = (lane ^ w) * 0x9E3779B97F4A7C15ull;
                lane ^= lane >> 29;
            }
        }
        image_detail::PixelDigest expected;
        // The expected digest is the 8 lanes of 8 bytes each, 64 bytes in all.
        std::memcpy(expected.bytes, lanes, sizeof lanes);  // the lanes in order, little-endian
        EXPECT_EQ(fold.digest(), expected);
    }
}

TEST(ImageAsset, ALayerIsNamedAfterTheFileItWasMadeFrom) {
    // The same picture under two names: the second file answers the asset of the first.
    std::string cat = copyAs(stillFixture("named.png", "12x12"), "cat.png");
    std::string dogURL = URL::fileURLWithPath(copyAs(cat, "dog house@2x.png"));
    auto first = FMImage::imageWithURL(URL::fileURLWithPath(cat));
    auto retina = FMImage::imageWithURL(dogURL);
    auto dogURL1x = URL::fileURLWithPath(copyAs(cat, "dog.png"));
    auto second = FMImage::imageWithURL(dogURL1x);
    ASSERT_TRUE(first && retina);
    ASSERT_EQ(second, first);
    // The layer takes its name from the URL it is given, without the extension or the "@2x"
    // suffix, even when the asset came from another file.
    EXPECT_EQ(FMLayer::layerWithImage(second, dogURL1x)->name(), "dog");
    EXPECT_EQ(FMLayer::layerWithImage(retina, dogURL)->name(), "dog house");
    EXPECT_EQ(FMLayer::layerWithImage(first)->name(), "cat");  // without a file: the asset's own
}

// The table holds assets weakly. Dropping the last pointer destroys the asset, and importing the
// same pixels afterwards makes a new one with a new UUID.
TEST(ImageAsset, TheTableKeepsNothingAlive) {
    auto first = FMImage::imageWithCGImage(solidImage(3, 3, 1, 2, 3), 1);
    UUID id = first->uuid();
    std::weak_ptr<FMImage> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
    auto second = FMImage::imageWithCGImage(solidImage(3, 3, 1, 2, 3), 1);
    EXPECT_NE(second->uuid(), id);
}

// Constructors run on the importer's queues while the main thread makes assets too.
TEST(ImageAsset, DeduplicationFromManyThreadsAtOnce) {
    // 8 threads of 300 rounds give 2400 lookups. Because k = (i + t) % 6, different threads ask
    // for different kinds at the same moment.
    constexpr int kKinds = 6, kThreads = 8, kRounds = 300;
    std::vector<CGImageRef> pictures;
    std::vector<FMImagePtr> canonical;
    for (int k = 0; k < kKinds; ++k) {
        // The red components 0, 10, ... 50 make each kind's pixels distinct.
        pictures.push_back(solidImage(5, 4, uint8_t(10 * k), 0, 0));
        canonical.push_back(FMImage::imageWithCGImage(pictures.back(), 1));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                int k = (i + t) % kKinds;
                // A copy of the pixels, so that nothing but the table can make the answer the same object.
                auto copy = makeImage(Bitmap(*pictures[k]));
                // The counter is atomic because every thread may increment it.
                if (FMImage::imageWithCGImage(copy, 1) != canonical[k]) ++mismatches;
                // Short-lived assets of their own come and go meanwhile.
                FMImage::imageWithCGImage(solidImage(2, 2, uint8_t(t), uint8_t(i), 9), 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Equality must be symmetric, and equal assets must share a hash.
TEST(ImageAsset, EqualityAndHash) {
    auto red = FMImage::imageWithCGImage(solidImage(4, 4, 255, 0, 0), 1);
    auto green = FMImage::imageWithCGImage(solidImage(4, 4, 0, 255, 0), 1);
    auto wide = FMImage::imageWithCGImage(solidImage(8, 4, 255, 0, 0), 1);
    auto video = FMImage::imageWithURL(URL::fileURLWithPath(videoFixture(false)));
    auto otherVideo = FMImage::imageWithURL(URL::fileURLWithPath(videoFixture(true)));
    auto audio = FMImage::imageWithURL(URL::fileURLWithPath(audioFixture("eq.wav")));
    auto otherAudio = FMImage::imageWithURL(URL::fileURLWithPath(audioFixture("eq2.aiff")));
    // This image of the video's first frame must not equal the video itself.
    auto videoFrame = FMImage::imageWithCGImage(video->CGImage(), 1);
    ASSERT_TRUE(video && otherVideo && audio && otherAudio && videoFrame);

    struct Case {
        const char* name;
        const FMImage& a;
        const FMImage& b;
        bool equal;
    };
    const Case cases[] = {
        {"same object", *red, *red, true},
        {"different colour", *red, *green, false},
        {"different size", *red, *wide, false},
        {"video and its own first frame as an image", *video, *videoFrame, false},
        {"different movies of the same size", *video, *otherVideo, false},
        {"different audio files", *audio, *otherAudio, false},
        {"audio and an image", *audio, *red, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.isEqual(c.b), c.equal);
        EXPECT_EQ(c.b.isEqual(c.a), c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.contentHash(), c.b.contentHash());
        }
    }
    EXPECT_NE(red->contentHash(), 0u);
    EXPECT_NE(red->contentHash(), green->contentHash());
    EXPECT_NE(red->contentHash(), wide->contentHash());

    // Cached PNG bytes on both sides decide by themselves.
    auto a = FMImage::imageWithCGImage(solidImage(6, 6, 1, 1, 1), 1);
    auto b = FMImage::imageWithCGImage(solidImage(6, 6, 1, 1, 2), 1);
    ASSERT_TRUE(a->pngData() && b->pngData());
    EXPECT_FALSE(a->isEqual(*b));
}

TEST(ImageAsset, Descriptions) {
    auto image = FMImage::imageWithCGImage(solidImage(12, 7, 0, 0, 1), 1);
    // A still is described by kind and pixel size; media add the duration, and video also its
    // size. The "1s" and "1.5s" values follow the fixtures' lengths.
    EXPECT_EQ(image->description(), "image 12x7");
    auto video = FMImage::imageWithURL(URL::fileURLWithPath(videoFixture(false)));
    EXPECT_EQ(video->description(), "video 1s 64x48");
    auto audio = FMImage::imageWithURL(URL::fileURLWithPath(audioFixture("desc.wav")));
    EXPECT_EQ(audio->description(), "audio 1.5s");
}

TEST(ImageAsset, MediaAssetReportsDurationAndAudio) {
    struct Case {
        std::string path;
        uint8_t audio;
    };
    const Case cases[] = {
        {videoFixture(true), 1},
        {videoFixture(false), 2},
        {audioFixture("track.wav"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto image = FMImage::imageWithURL(URL::fileURLWithPath(c.path));
        ASSERT_TRUE(image);
        // The expected duration comes from ffprobe's format duration and must match to within
        // 1e-6.
        auto probe = ffprobe(c.path);
        EXPECT_NEAR(image->duration(), std::stod(probe["format"]["duration"].get<std::string>()), 1e-6);
        ASSERT_TRUE(image->mediaAsset());
        // audioTrackAvailable is 0 until a background check finishes, so the test waits for a
        // non-zero value before comparing it.
        EXPECT_TRUE(eventually([&] { return image->audioTrackAvailable() != 0; }));
        EXPECT_EQ(image->audioTrackAvailable(), c.audio);
    }
    // A still image has duration 0.
    EXPECT_EQ(FMImage::imageWithCGImage(solidImage(1, 1, 0, 0, 0), 1)->duration(), 0);
}

TEST(ImageAsset, TemporaryFileIsDeletedWithTheAsset) {
    auto image = FMImage::imageWithURL(URL::fileURLWithPath(copyAs(audioFixture("gone.wav"), "gone.wav")));
    ASSERT_TRUE(image);
    std::string temp = URL::filePathOf(image->temporaryFileURL());
    EXPECT_TRUE(files::fileExists(temp));
    image.reset();
    // The test drains the main queue before checking the file, so its removal is expected once the
    // queued work has run.
    drainMainQueue();
    EXPECT_FALSE(files::fileExists(temp));
}

// An asset still alive when the process ends leaves no copy behind in the temporary folder: the exit-time
// clean-up removes the files of live assets (and only ours).
TEST(ImageAsset, TemporaryFilesOfLiveAssetsGoAtExit) {
    auto live = FMImage::imageWithURL(URL::fileURLWithPath(audioFixture("exit.wav")));
    ASSERT_TRUE(live);
    std::string temp = URL::filePathOf(live->temporaryFileURL());
    // The pid in the name keeps this foreign file distinct from other processes' files. The
    // clean-up must leave it in place.
    std::string other = files::temporaryDirectory() + "/not-ours-" + std::to_string(::getpid());
    writeFileBytes(other, {1});
    EXPECT_TRUE(files::fileExists(temp));
    // The temporary copy is removed even though its asset is still alive.
    image_detail::removeLeftoverTemporaryMediaFiles();
    EXPECT_FALSE(files::fileExists(temp));
    EXPECT_TRUE(files::fileExists(other));
    ::unlink(other.c_str());
}

// Only column 0 of the 4 x 4 picture is transparent. The largest opaque rectangle, in unit
// coordinates, therefore starts at x = 1/4 = 0.25, is 0.75 wide and covers the full height.
TEST(ImageAsset, LargestOpaqueRectangleIsFoundInTheBackground) {
    // 4 x 4, opaque except its first column.
    Bitmap bm = Bitmap::make(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 1; x < 4; ++x) bm.pixel(x, y)[3] = 255;
    auto image = FMImage::imageWithCGImage(makeImage(std::move(bm)), 1);
    // opaqueRect is null for this picture even though most of it is opaque.
    EXPECT_TRUE(CGRectIsNull(image->opaqueRect()));
    CGRect first = image->maxOpaqueRect();
    // Zero until the analysis has finished, then the result; the analysis runs once.
    EXPECT_TRUE(first == CGRectZero || first == CGRectMake(0.25, 0, 0.75, 1));
    EXPECT_TRUE(eventually([&] { return image->maxOpaqueRect() == CGRectMake(0.25, 0, 0.75, 1); }));
    // The same result as a float rectangle.
    Rect2 f = image->maxOpaqueFMRect();
    EXPECT_EQ(f.origin.x, 0.25f);
    EXPECT_EQ(f.size.width, 0.75f);

    auto audio = FMImage::imageWithURL(URL::fileURLWithPath(audioFixture("opaque.wav")));
    // Audio has no pixels, so its rectangle is zero.
    EXPECT_EQ(audio->maxOpaqueRect(), CGRectZero);
}

struct URLCase {
    std::string url;
    std::string expectedName;  // the part after "<unique>_"
};

// Whatever URL a document names, the temporary file is a fresh, plain name inside the temporary folder.
TEST(ImageAsset, TemporaryMediaNamesStayInsideTheTemporaryFolder) {
    // Each case pairs a URL with the name expected after the prefix. Escaped "%2F" is decoded and
    // treated as a separator, leaving "passwd". A double escape is decoded once and kept as
    // literal text. An empty or root URL falls back to "temp". Query and fragment are dropped.
    // Newline and NUL become "_".
    const URLCase cases[] = {
        {"file:///Users/me/Movies/clip.mov", "clip.mov"},
        {"file:///a/b%20c.mp4", "b c.mp4"},
        {"file:///a/..%2F..%2F..%2Fetc%2Fpasswd", "passwd"},  // escaped separators are separators
        {"file:///a/..%252F..%252Fetc", "..%2F..%2Fetc"},
        {"file:///a/..", ".."},
        {"file:///", "temp"},
        {"", "temp"},
        {"https://example.com/v/movie.mp4?token=1#t", "movie.mp4"},
        {"/plain/path/sound.wav", "sound.wav"},
        {"file:///a/line%0Abreak%00.mp3", "line_break_.mp3"},
        {"relative/../../x.mov", "x.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string a = URL::filePathOf(tempVideoURLForURL(c.url));
        std::string b = URL::filePathOf(tempVideoURLForURL(c.url));
        // Each call makes a new unique prefix, so two calls with the same URL never match.
        EXPECT_NE(a, b);  // a fresh name every time
        EXPECT_TRUE(isInsideTemporaryFolder(a)) << a;
        std::string name = files::lastPathComponent(a);
        // The name must be longer than 37 characters: 36 for the UUID, one for "_", and at least
        // one more.
        ASSERT_GT(name.size(), 37u);
        EXPECT_TRUE(UUID::fromString(name.substr(0, 36)).has_value());
        EXPECT_EQ(name.substr(36), "_" + c.expectedName);
    }
    // Very long names are cut to fit a file name, keeping the extension.
    std::string longName = "file:///x/" + std::string(600, 'n') + ".mov";
    std::string name = files::lastPathComponent(URL::filePathOf(tempVideoURLForURL(longName)));
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(files::pathExtension(name), "mov");
}

TEST(ImageAsset, SupportedVideoTypes) {
    struct Case {
        const char* url;
        bool supported;
    };
    // Extensions are matched without regard to case and after percent-decoding, and plain paths
    // are accepted too. "mkv", "webm", "mpg", "flac" and "png" are rejected, as are names with no
    // extension and empty strings.
    const Case cases[] = {
        {"file:///a/x.mov", true},   {"file:///a/x.MP4", true},
        {"file:///a/x.m4v", true},   {"file:///a/x.3gp", true},
        {"file:///a/x.3g2", true},   {"file:///a/x.avi", true},
        {"file:///a/x.m4a", true},   {"file:///a/x.m4r", true},
        {"file:///a/x.m4p", true},   {"file:///a/x.wav", true},
        {"file:///a/x.aiff", true},  {"file:///a/x.aifc", true},
        {"file:///a/x.mp3", true},   {"file:///a/x.mp2", true},
        {"file:///a/x.aac", true},   {"file:///a/x.au", true},
        {"file:///a/x.ac3", true},   {"file:///a/x.ec3", true},
        {"file:///a/x.aa", true},    {"/plain/x.mov", true},
        {"file:///a/x.m%6Fv", true}, {"file:///a/x.mkv", false},
        {"file:///a/x.webm", false}, {"file:///a/x.mpg", false},
        {"file:///a/x.flac", false}, {"file:///a/x.png", false},
        {"file:///a/x", false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isSupportedVideoType(c.url), c.supported);
    }
}

TEST(ImageAsset, FileURLs) {
    struct Case {
        const char* path;
        const char* url;
    };
    // Space, '#', '?', non-ASCII bytes and '%' are percent-escaped, and filePathOf must reverse
    // each one exactly.
    const Case cases[] = {
        {"/a/b.png", "file:///a/b.png"},
        {"/a b/c#1?.png", "file:///a%20b/c%231%3F.png"},
        {"/\xC3\xA9t\xC3\xA9.png", "file:///%C3%A9t%C3%A9.png"},
        {"/100%.png", "file:///100%25.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(URL::fileURLWithPath(c.path), c.url);
        EXPECT_EQ(URL::filePathOf(c.url), c.path);
    }
    // The "localhost" host is accepted. Other hosts, other schemes, relative paths and an escaped
    // NUL give an empty path, while a plain absolute path is returned as it is.
    EXPECT_EQ(URL::filePathOf("file://localhost/x"), "/x");
    EXPECT_EQ(URL::filePathOf("file://otherhost/x"), "");
    EXPECT_EQ(URL::filePathOf("https://h/x"), "");
    EXPECT_EQ(URL::filePathOf("relative/x"), "");
    EXPECT_EQ(URL::filePathOf("file:///a%00b"), "");
    EXPECT_EQ(URL::filePathOf("/plain"), "/plain");
}

}  // namespace
}  // namespace fm
