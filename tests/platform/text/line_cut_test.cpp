// Lines cut to a width with an ellipsis (the canvas's screen titles and arrow labels).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text/LineCut.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"

namespace fm {
namespace {

// The glyph ids of a line in visual order.
std::vector<uint32_t> glyphsOf(const TextLine& line) {
    std::vector<uint32_t> glyphs;
    for (const TextRun& run : line.runs)
        for (const LaidOutGlyph& g : run.glyphs) glyphs.push_back(g.glyph);
    return glyphs;
}

TextLine oneLine(const std::string& text, const TextFontRef& font) {
    TextLayout laid = layoutText(text, font, kUnlimitedTextSize, TextAlignment::Left);
    EXPECT_EQ(laid.lines.size(), 1u);
    return laid.lines.empty() ? TextLine{} : laid.lines[0];
}

// Cut at the end, the start or the middle, a line keeps as many whole characters of that side (or of both) as fit
// beside the ellipsis, in order and at their places, and is no wider than the width; one that fits is left as it is;
// a width narrower than the ellipsis leaves nothing.
TEST(LineCutTest, AWideLineKeepsWhatFitsBesideAnEllipsis) {
    const TextFontRef font = TextFont::withName("Helvetica", 12);
    const uint32_t ellipsis = font->glyphForCodePoint(0x2026);
    ASSERT_NE(ellipsis, 0u);
    const std::string text = "Hover Outside the Box";
    const TextLine whole = oneLine(text, font);
    const std::vector<uint32_t> all = glyphsOf(whole);
    const size_t n = all.size();
    struct Case {
        LineCut cut;
        double width;
    };
    for (const Case& c : {Case{LineCut::End, 70}, Case{LineCut::End, 26}, Case{LineCut::Start, 70},
                          Case{LineCut::Start, 20}, Case{LineCut::Middle, 70}, Case{LineCut::Middle, 31}}) {
        SCOPED_TRACE(std::to_string(int(c.cut)) + " in " + std::to_string(c.width));
        TextLine line = whole;
        cutLineToWidth(line, c.width, c.cut);
        const std::vector<uint32_t> kept = glyphsOf(line);
        EXPECT_LE(line.width, c.width);
        ASSERT_FALSE(kept.empty());
        // Where the ellipsis is, and what stands on each side of it: the first and the last glyphs of the text.
        const size_t at = size_t(std::find(kept.begin(), kept.end(), ellipsis) - kept.begin());
        ASSERT_LT(at, kept.size());
        const size_t left = at, right = kept.size() - at - 1;
        EXPECT_EQ(left > 0, c.cut != LineCut::Start);
        EXPECT_EQ(right > 0, c.cut != LineCut::End);
        EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + long(left), all.begin()));
        EXPECT_TRUE(std::equal(kept.end() - long(right), kept.end(), all.end() - long(right)));
        // As many as fit: the next character in would pass the width.
        const double ellipsisWidth = font->glyphAdvance(ellipsis);
        const auto advance = [&](size_t i) { return whole.runs[0].glyphs[i].advance; };
        if (c.cut == LineCut::End) EXPECT_GT(line.width + advance(left), c.width);
        if (c.cut == LineCut::Start) EXPECT_GT(line.width + advance(n - right - 1), c.width);
        // The glyphs before the ellipsis stay where they were; those after it follow it.
        const std::vector<LaidOutGlyph>& placed = line.runs.back().glyphs;
        if (right > 0) EXPECT_NEAR(placed.front().x, line.runs[line.runs.size() - 2].glyphs[0].x + ellipsisWidth, 1e-9);
    }
    // Wide enough: untouched.
    TextLine line = whole;
    cutLineToWidth(line, whole.width, LineCut::End);
    EXPECT_EQ(glyphsOf(line), all);
    // Narrower than the ellipsis: nothing.
    cutLineToWidth(line, font->glyphAdvance(ellipsis) / 2, LineCut::Middle);
    EXPECT_TRUE(line.runs.empty());
    EXPECT_EQ(line.width, 0);
}

// A line cut where its characters are set in a face of their own (colour pictographs in the emoji face) ends with an
// ellipsis set in a face that has one: that run's face, else its fallback for U+2026.
TEST(LineCutTest, TheEllipsisComesFromAFaceThatHasOne) {
    const TextFontRef font = TextFont::withName("Helvetica", 12);
    const std::string faces = "Go \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
    TextLine line = oneLine(faces, font);
    ASSERT_EQ(line.runs.size(), 2u);
    const TextFontRef emoji = line.runs[1].font;
    ASSERT_NE(emoji->face(), font->face());
    cutLineToWidth(line, line.runs[1].glyphs[2].x, LineCut::End);  // within the pictographs
    ASSERT_FALSE(line.runs.empty());
    const TextRun& dots = line.runs.back();
    ASSERT_EQ(dots.glyphs.size(), 1u);
    EXPECT_EQ(dots.font->glyphForCodePoint(0x2026), dots.glyphs[0].glyph);
    EXPECT_NE(dots.glyphs[0].glyph, 0u);
    const TextFontRef expected = emoji->glyphForCodePoint(0x2026) ? emoji : emoji->fallbackFor(0x2026);
    ASSERT_TRUE(expected);
    EXPECT_EQ(dots.font->face(), expected->face());
}

}  // namespace
}  // namespace fm
