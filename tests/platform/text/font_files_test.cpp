// Font files that change under the running program: a face whose file is removed before its family is first looked
// up, a font of the user's own folder cut short in place while it is shown, and machines left with no font to read.
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "support/user_fonts.h"

namespace fm {
namespace {

// The file fontconfig's match for a family names.
std::string fontconfigFileFor(const std::string& family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* value = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) file = reinterpret_cast<char*>(value);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return file;
}

// How many glyphs of a text laid out in `font` have ink at `pixelSize`, and how many glyphs there are.
std::pair<int, int> inkedGlyphs(const std::string& text, const TextFontRef& font, double pixelSize) {
    const TextLayout layout = layoutText(text, font, kUnlimitedTextSize, TextAlignment::Left);
    int inked = 0, glyphs = 0;
    for (const TextLine& line : layout.lines)
        for (const TextRun& run : line.runs)
            for (const LaidOutGlyph& g : run.glyphs) {
                ++glyphs;
                if (!run.font->rasterizeGlyph(g.glyph, pixelSize).empty()) ++inked;
            }
    return {inked, glyphs};
}

TEST(FontFiles, AFaceRemovedBeforeItsFamilysFirstLookupIsDrawnInTheSubstituteOfAFamilyNotInstalled) {
    const std::string path = fm::testing::installUserFont("Doomed Faces", "DoomedFaces.ttf");
    ASSERT_EQ(fontconfigFileFor("Doomed Faces"), path);  // fontconfig's list names it
    ASSERT_EQ(unlink(path.c_str()), 0);

    ::testing::internal::CaptureStderr();
    // Its family and its PostScript name, as a text layer, the inspector and the canvas ask for them.
    const bool installed = TextFont::exists("Doomed Faces");
    const TextFontRef font = TextFont::forTextLayer("Doomed Faces", 17);
    const TextFontRef byPostScriptName = TextFont::withName("DoomedFaces", 17);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(installed);  // "(missing)" in the inspector
    EXPECT_TRUE(font->isSubstitute());
    EXPECT_TRUE(byPostScriptName->isSubstitute());
    EXPECT_NE(font->filePath(), path);
    EXPECT_EQ(font->face(), TextFont::forTextLayer("Never Installed Faces", 17)->face());
    EXPECT_EQ(fontconfigFileFor("Doomed Faces"), fontconfigFileFor("Never Installed Faces"));  // its list is new
    const auto [inked, glyphs] = inkedGlyphs("Doomed", font, 17);
    EXPECT_EQ(glyphs, 6);
    EXPECT_EQ(inked, 6);
    EXPECT_NE(log.find(path), std::string::npos) << log;  // the log names the file that could not be read
}

TEST(FontFiles, AUserFontCutShortInPlaceWhileShownDrawsNewSizesAndGlyphsFromWhatItRead) {
    const std::string path = fm::testing::installUserFont("Cut Faces", "CutFaces.ttf");
    const TextFontRef font = TextFont::forTextLayer("Cut Faces", 17);
    ASSERT_FALSE(font->isSubstitute());
    ASSERT_EQ(font->filePath(), path);
    const TextFontRef same = TextFont::forTextLayer("DejaVu Serif", 17);  // the same glyphs, from the system's file
    EXPECT_EQ(inkedGlyphs("Shown", font, 17), std::make_pair(5, 5));

    // A copy over the file: cut to nothing, then its new first bytes.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "cut short", 9), 9);
    close(fd);

    // Text never laid out before (new glyphs, shaped through the face's tables), at sizes never drawn before, and
    // outlines: as DejaVu Serif's own.
    const std::string later = "Quartz jumps: 42 \xE2\x82\xAC";
    const TextLayout laidOut = layoutText(later, font, kUnlimitedTextSize, TextAlignment::Left);
    const TextLayout reference = layoutText(later, same, kUnlimitedTextSize, TextAlignment::Left);
    ASSERT_EQ(laidOut.lines.size(), 1u);
    ASSERT_EQ(reference.lines.size(), 1u);
    ASSERT_EQ(laidOut.lines[0].runs.size(), 1u);
    ASSERT_EQ(reference.lines[0].runs.size(), 1u);
    const TextRun& run = laidOut.lines[0].runs[0];
    const TextRun& referenceRun = reference.lines[0].runs[0];
    EXPECT_EQ(run.font->face(), font->face());
    ASSERT_EQ(run.glyphs.size(), referenceRun.glyphs.size());
    std::vector<GlyphPathElement> outline, referenceOutline;
    for (size_t i = 0; i < run.glyphs.size(); ++i) {
        SCOPED_TRACE(i);
        const uint32_t glyph = run.glyphs[i].glyph;
        ASSERT_EQ(glyph, referenceRun.glyphs[i].glyph);
        EXPECT_EQ(run.glyphs[i].x, referenceRun.glyphs[i].x);
        for (double pixelSize : {23.0, 61.5, 300.0}) {
            const GlyphImage image = font->rasterizeGlyph(glyph, pixelSize, 0.25);
            const GlyphImage expected = same->rasterizeGlyph(glyph, pixelSize, 0.25);
            EXPECT_EQ(image.pixels, expected.pixels) << pixelSize;
            EXPECT_EQ(std::make_pair(image.left, image.top), std::make_pair(expected.left, expected.top));
        }
        ASSERT_EQ(font->glyphOutline(glyph, &outline), same->glyphOutline(glyph, &referenceOutline));
        EXPECT_EQ(outline.size(), referenceOutline.size());
    }
}

// "Hello" laid out in "Helvetica" and drawn, after the fonts of `removed` (when given) are removed once one of them has
// been read; what it gave on standard error; then the program ends.
[[noreturn]] void layOutHelloAndExit(const std::string& removed) {
    if (!removed.empty()) {
        const auto [inked, glyphs] = inkedGlyphs("Hello", TextFont::forTextLayer("DejaVu Serif", 17), 17);
        std::fprintf(stderr, "before: %d glyphs, %d with ink\n", glyphs, inked);
        for (const auto& file : std::filesystem::directory_iterator(removed)) std::filesystem::remove(file.path());
    }
    const bool installed = TextFont::exists("Helvetica");
    const auto [inked, glyphs] = inkedGlyphs("Hello", TextFont::forTextLayer("Helvetica", 17), 17);
    std::fprintf(stderr, "installed %d, %d glyphs, %d with ink\n", int(installed), glyphs, inked);
    std::exit(0);
}

// Each in a program of its own whose fontconfig reads only the configuration given. With the two fonts of the
// machine removed once one of them has been read, text in any family is drawn in that face; with no font at all, text
// is laid out without glyphs that draw, and the log says so. The program goes on.
TEST(FontFiles, WithNoFontLeftToReadTextIsDrawnInAFaceReadBeforeOrNotAtAll) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scratch = fm::testing::mediaFixtureDir();
    const std::string folder = scratch + "/two-fonts";
    std::filesystem::create_directories(folder);
    for (const char* name : {"DejaVuSerif.ttf", "DejaVuSans.ttf"})
        std::filesystem::copy_file(std::string("/usr/share/fonts/truetype/dejavu/") + name, folder + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    const auto configure = [&](const std::string& name, const std::string& body) {
        const std::string path = scratch + "/" + name;
        const std::string text = "<?xml version=\"1.0\"?>\n<fontconfig>" + body + "<cachedir>" + scratch +
                                 "/cache</cachedir></fontconfig>\n";
        fm::testing::writeFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
        setenv("FONTCONFIG_FILE", path.c_str(), 1);
    };
    configure("one-font.conf", "<dir>" + folder + "</dir>");
    // "Helvetica" finds DejaVu Sans, which was never read.
    EXPECT_EXIT(layOutHelloAndExit(folder), ::testing::ExitedWithCode(0),
                "before: 5 glyphs, 5 with ink.*DejaVuSans.ttf\" cannot be read.*installed 0, 5 glyphs, 5 with ink");
    configure("no-fonts.conf", "");
    EXPECT_EXIT(layOutHelloAndExit({}), ::testing::ExitedWithCode(0),
                "No font found for \"Helvetica\".*installed 0, [0-9]+ glyphs, 0 with ink");
    unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace fm
