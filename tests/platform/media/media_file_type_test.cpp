/*
 * Checks how media paths and raw bytes map to type identifiers, and how those identifiers conform
 * to the movie, audio and image kinds. The first test runs typeIdentifierForPath over a table of
 * paths, then checks each result against typeConformsTo for all three kinds. The table covers
 * upper-case extensions, file URLs with escapes or queries, and names with no usable extension.
 * The second test has ffmpeg make real files and copies each one under a name with no extension,
 * so only its bytes can decide the type. It ends with junk, short, null and missing inputs, each
 * of which must give the empty string.
 */
#include <gtest/gtest.h>

#include "platform/media/MediaFileType.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

// One row of the table: the identifier expected for a path and whether it should conform to movie,
// audio and image.
struct ExtensionCase {
    const char* path;
    const char* type;  // "" = unknown
    bool movie, audio, image;
};

TEST(MediaFileType, TypesByExtensionAndTheirConformance) {
    // An extension counts only on the last path component: "/a.mov/x" gives nothing, and a
    // trailing dot gives nothing either.
    const ExtensionCase cases[] = {
        {"/a/clip.mov", "com.apple.quicktime-movie", true, false, false},
        {"/a/CLIP.MP4", "public.mpeg-4", true, false, false},
        {"/a/x.m4v", "com.apple.m4v-video", true, false, false},
        {"/a/x.3gp", "public.3gpp", true, false, false},
        {"/a/x.3g2", "public.3gpp2", true, false, false},
        {"/a/x.avi", "public.avi", true, false, false},
        {"/a/x.mpg", "public.mpeg", true, false, false},
        {"/a/x.mkv", "org.matroska.mkv", true, false, false},
        // MPEG-4 audio is also an MPEG-4 file, and so a movie as well.
        {"/a/x.m4a", "com.apple.m4a-audio", true, true, false},
        {"/a/x.m4r", "com.apple.mpeg-4-ringtone", true, true, false},
        {"/a/x.m4p", "com.apple.protected-mpeg-4-audio", false, true, false},
        {"/a/x.wav", "public.waveform-audio", false, true, false},
        {"/a/x.aiff", "public.aiff-audio", false, true, false},
        {"/a/x.aifc", "public.aifc-audio", false, true, false},
        {"/a/x.mp3", "public.mp3", false, true, false},
        {"/a/x.mp2", "public.mp2", false, true, false},
        {"/a/x.aac", "public.aac-audio", false, true, false},
        {"/a/x.au", "public.au-audio", false, true, false},
        {"/a/x.ac3", "public.ac3-audio", false, true, false},
        {"/a/x.ec3", "public.enhanced-ac3-audio", false, true, false},
        {"/a/x.aa", "com.apple.itunes.audible", false, true, false},
        {"/a/x.flac", "org.xiph.flac", false, true, false},
        {"/a/x.png", "public.png", false, false, true},
        {"/a/x.JPG", "public.jpeg", false, false, true},
        {"/a/x.jpeg", "public.jpeg", false, false, true},
        {"/a/x.tif", "public.tiff", false, false, true},
        {"/a/x.gif", "com.compuserve.gif", false, false, true},
        {"/a/x.bmp", "public.bmp", false, false, true},
        {"file:///a/b%20c.mov", "com.apple.quicktime-movie", true, false, false},
        {"file:///a/b.mp3?x=1", "public.mp3", false, true, false},
        {"/a/noextension", "", false, false, false},
        {"/a/.mov", "", false, false, false},  // a hidden file, not an extension
        {"/a/trailingdot.", "", false, false, false},
        {"/a/x.txt", "public.plain-text", false, false, false},
        {"/a.mov/x", "", false, false, false},
        {"", "", false, false, false},
    };
    for (const auto& c : cases) {
        // Names the failing row's path in any failure message, since every row shares the same
        // EXPECTs.
        SCOPED_TRACE(c.path);
        std::string t = typeIdentifierForPath(c.path);
        EXPECT_EQ(t, c.type);
        // An empty identifier must conform to none of the three kinds, which the rows expecting ""
        // check.
        EXPECT_EQ(typeConformsTo(t, kUTTypeMovie), c.movie);
        EXPECT_EQ(typeConformsTo(t, kUTTypeAudio), c.audio);
        EXPECT_EQ(typeConformsTo(t, kUTTypeImage), c.image);
    }
    // Conformance follows parents beyond the three kind constants, as from m4a audio to MPEG-4.
    EXPECT_TRUE(typeConformsTo("com.apple.m4a-audio", "public.mpeg-4"));
    EXPECT_TRUE(typeConformsTo("public.png", "public.png"));
    EXPECT_FALSE(typeConformsTo("unknown.type", "unknown.other"));
    EXPECT_TRUE(typeConformsTo("unknown.type", "unknown.type"));
}

// Files made by ffmpeg, recognised by their bytes alone.
TEST(MediaFileType, TypesByContentOfRealFiles) {
    using namespace fm::testing;
    struct Case {
        std::string path;
        const char* type;
    };
    const Case cases[] = {
        {stillFixture("c.png"), "public.png"},
        {stillFixture("c.jpg"), "public.jpeg"},
        {stillFixture("c.gif"), "com.compuserve.gif"},
        {stillFixture("c.bmp"), "public.bmp"},
        {stillFixture("c.tiff"), "public.tiff"},
        {videoFixture(false), "public.mpeg-4"},
        {makeMediaFixture("c.mov", {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.2"}),
         "com.apple.quicktime-movie"},
        {makeMediaFixture("c.3gp", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=10", "-t", "0.2", "-c:v", "mpeg4"}),
         "public.3gpp"},
        {makeMediaFixture("c.avi", {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.2", "-c:v", "mpeg4"}),
         "public.avi"},
        {audioFixture("c.wav"), "public.waveform-audio"},
        {audioFixture("c.aiff"), "public.aiff-audio"},
        {audioFixture("c.au"), "public.au-audio"},
        {audioFixture("c.mp3"), "public.mp3"},
        {audioFixture("c.m4a", {"-c:a", "aac"}), "com.apple.m4a-audio"},
        {audioFixture("c.aac", {"-c:a", "aac"}), "public.aac-audio"},
        {audioFixture("c.ac3"), "public.ac3-audio"},
        {audioFixture("c.eac3"), "public.enhanced-ac3-audio"},
        {audioFixture("c.mp2", {"-c:a", "mp2"}), "public.mp2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // An empty path means ffmpeg failed to make the fixture, so the case stops before any
        // bytes are read.
        ASSERT_FALSE(c.path.empty()) << "ffmpeg could not make the fixture";
        // Under a name that says nothing.
        std::string anon = mediaFixtureDir() + "/anonymous";
        // Each case overwrites the same file, so only the current fixture's bytes are there when
        // it is typed.
        ASSERT_TRUE(writeFileBytes(anon, readFileBytes(c.path)));
        EXPECT_EQ(typeIdentifierForFileContent(anon), c.type);
    }
    // Ten bytes that begin no known signature.
    const uint8_t junk[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(typeIdentifierForContent(junk, sizeof junk), "");
    EXPECT_EQ(typeIdentifierForContent(nullptr, 0), "");
    // Only the first three bytes of the PNG signature, so a partial signature is not enough to be
    // recognised.
    const uint8_t shortPng[] = {0x89, 'P', 'N'};
    EXPECT_EQ(typeIdentifierForContent(shortPng, sizeof shortPng), "");
    // A file that cannot be read gives the empty string, the same answer as unrecognised bytes.
    EXPECT_EQ(typeIdentifierForFileContent("/nonexistent/file"), "");
}

}  // namespace
}  // namespace fm
