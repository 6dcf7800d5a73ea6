// Fonts of the viewer binary: glyph and ligature tables, fallbacks, outlines and atlases, checked against
// hb-shape (glyphs and clusters) and fontTools (outlines and advances).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "export/FontExport.h"
#include "export/ViewerBinary.h"
#include "export_support.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Png.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"

namespace fm {
namespace {

using namespace fm::testing;
using nlohmann::json;

// What one createFont call produced: whether it succeeded, the record it filled, the name list it
// may have grown with fallback names, and the error it reported.
struct Made {
    bool ok = false;
    fmfont record;
    FontNameList list;
    Error error;
};

// The list starts with the font's own name, so the font is entry 0 and any fallback createFont
// adds gets an index from 1 on. With `withList` false a null list is passed, and then no fallbacks
// are recorded.
Made makeFont(const std::string& name, const std::vector<std::string>& texts, bool withList = true,
              const ViewerBinaryLimits& limits = {}) {
    Made m;
    m.list.add(name);
    m.ok = createFont(&m.record, name, texts, withList ? &m.list : nullptr, limits, &m.error);
    return m;
}

// Each ligature entry names the slice [offset, offset + count) of the record's shared code_points
// array. The slices come back in ligature order, so entry i here belongs to ligatures[i].
std::vector<std::vector<uint32_t>> sequences(const fmfont& f) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& l : f.ligatures)
        out.emplace_back(f.code_points.begin() + l.offset, f.code_points.begin() + l.offset + l.count);
    return out;
}

// decodeUTF8 moves `i` past each character, giving one code point per character whatever its byte
// length, so the two bytes of "é" become the single value 0xE9.
std::vector<uint32_t> codePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) out.push_back(decodeUTF8(s, i));
    return out;
}

// "ab" and "ba" use the same two letters, so the record holds two glyphs and two one-letter
// entries, in the order first met.
TEST(FontExport, GlyphsAndLigatureEntriesOfPlainText) {
    Made m = makeFont("DejaVuSans", {"ab", "ba"});
    ASSERT_TRUE(m.ok) << m.error.message();
    EXPECT_EQ(m.record.kind, VIEWER_FONT_OUTLINES);
    EXPECT_EQ(m.record.size, 160.f);
    EXPECT_EQ(m.record.glyphs.size(), 2u);
    EXPECT_EQ(sequences(m.record), (std::vector<std::vector<uint32_t>>{{'a'}, {'b'}}));
    EXPECT_TRUE(m.record.fallbacks.empty());
    // The metrics and the advance are checked against the same face opened at the record's size of
    // 160.
    const auto font = TextFont::withName("DejaVuSans", 160);
    EXPECT_EQ(m.record.ascent, float(font->metrics().ascent));
    EXPECT_EQ(m.record.descent, float(font->metrics().descent));
    EXPECT_FLOAT_EQ(m.record.glyphs[0].advance, float(font->glyphAdvance(font->glyphForCodePoint('a'))));

    // A ligature: one glyph for two code points; the first mapping of a sequence wins.
    m = makeFont("DejaVuSans", {"fi", "office"});
    ASSERT_TRUE(m.ok);
    const auto seqs = sequences(m.record);
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs[0], (std::vector<uint32_t>{'f', 'i'}));
    EXPECT_EQ(std::set<std::vector<uint32_t>>(seqs.begin(), seqs.end()).size(), seqs.size());
    // "fi" is the first text, so its entry points at glyph 0. That glyph's id differs from the
    // plain 'f' glyph, which shows it is the ligature glyph.
    EXPECT_EQ(m.record.ligatures[0].glyph_index, 0u);
    EXPECT_NE(m.record.glyph_ids[0], font->glyphForCodePoint('f'));

    // Right-to-left text adds nothing.
    m = makeFont("DejaVuSans", {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"});
    ASSERT_TRUE(m.ok);
    // With no glyph gathered, the record's kind stays none.
    EXPECT_EQ(m.record.kind, VIEWER_FONT_NONE);
    EXPECT_TRUE(m.record.glyphs.empty());
    EXPECT_TRUE(m.record.ligatures.empty());
}

TEST(FontExport, ASurrogatePairIsOneCodePoint) {
    Made m = makeFont("NotoColorEmoji", {"\xF0\x9F\x98\x80"});  // U+1F600
    ASSERT_TRUE(m.ok) << m.error.message();
    // The colour emoji face yields an atlas record rather than outlines.
    EXPECT_EQ(m.record.kind, VIEWER_FONT_ATLAS);
    EXPECT_EQ(sequences(m.record), (std::vector<std::vector<uint32_t>>{{0x1F600}}));
}

TEST(FontExport, AMissingFontHasNoGlyphsAndItsSubstituteAsFallback) {
    ::testing::internal::CaptureStderr();
    Made m = makeFont("NoSuchFont-Bold", {"ab"});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.ok);
    EXPECT_NE(logged.find("Font 'NoSuchFont-Bold' not installed"), std::string::npos);
    EXPECT_EQ(m.record.name, "NoSuchFont-Bold");
    EXPECT_EQ(m.record.kind, VIEWER_FONT_NONE);
    EXPECT_TRUE(m.record.glyphs.empty());
    ASSERT_EQ(m.record.fallbacks.size(), 1u);
    ASSERT_EQ(m.list.size(), 2u);
    // The fallback index 1 points at the list entry the call appended after the font's own name,
    // the substitute the platform resolves for that name.
    EXPECT_EQ(m.record.fallbacks[0], 1);
    EXPECT_EQ(m.list[1], TextFont::withName("NoSuchFont-Bold", 12)->postScriptName());

    // Without a list, nothing is recorded.
    m = makeFont("NoSuchFont-Bold", {"ab"}, false);
    // The substitute is looked up only when there is a list to add it to.
    EXPECT_TRUE(m.record.fallbacks.empty());
}

TEST(FontExport, FallbackFontsJoinTheListAndThePreparedFontsOfTheFile) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{300, 300});
    prototype->addScreen(screen);
    auto text = FMLayer::textLayer();
    text->setFontFamily(std::string("DejaVu Sans"));
    text->setText(std::string("a\xE2\x9D\xA4\xEF\xB8\x8F"));  // "a" and a red heart (emoji presentation)
    screen->addSublayer(text);
    const std::string extract = scratchPath("fonts");
    // The reader writes the extracted files, such as the atlas PNG, into this folder.
    files::createDirectory(extract);
    ExportResult result = exportPrototype(prototype, {}, nullptr, extract);
    ASSERT_TRUE(result.ok) << result.error.message();
    const json& fonts = result.file["fonts"];
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0]["name"], "DejaVuSans");
    EXPECT_EQ(fonts[0]["kind"], 2);
    EXPECT_EQ(fonts[0]["fallbacks"], json({1}));
    EXPECT_EQ(fonts[1]["name"], "NotoColorEmoji");
    EXPECT_EQ(fonts[1]["kind"], 1);
    EXPECT_EQ(fonts[1]["one"], 1);
    EXPECT_TRUE(fonts[1]["fallbacks"].empty());  // a fallback font is prepared without a list
    // The heart with its variation selector is one cluster of the emoji font.
    ASSERT_EQ(fonts[1]["ligatures"].size(), 1u);
    EXPECT_EQ(fonts[1]["ligatures"][0]["code_points"], json({0x2764, 0xFE0F}));
    // Every cell of the atlas lies inside it.
    const auto png = readFileBytes(extract + "/font-1.png");
    const auto size = pngPixelSize(png);
    ASSERT_TRUE(size);
    // `u` and `v` are fractions of the atlas size, while `width` and `height` are pixels. So u·w +
    // width must stay within w, with 1e-3 allowed for rounding.
    for (const json& g : fonts[1]["glyphs"]) {
        const double w = size->first, h = size->second;
        EXPECT_GE(g["u"].get<double>(), 0);
        EXPECT_GE(g["v"].get<double>(), 0);
        EXPECT_LE(g["u"].get<double>() * w + g["width"].get<double>(), w + 1e-3);
        EXPECT_LE(g["v"].get<double>() * h + g["height"].get<double>(), h + 1e-3);
    }
}

// A text layer without a family (none stored, or an empty one) is written in the face the canvas, the preview and
// the thumbnail draw it in, "Helvetica"'s (TextFont::forTextLayer), not in fontconfig's default face: each of its
// letters with that face's glyph.
TEST(FontExport, ATextLayerWithoutAFamilyIsWrittenInTheFaceEveryRendererDrawsItIn) {
    // The face forTextLayer picks for an empty family is the one the layer is drawn in.
    const TextFontRef drawn = TextFont::forTextLayer("", kFontExportSize);
    // The test can only tell the two faces apart if this face differs from the one withName gives
    // for an empty name.
    ASSERT_NE(drawn->face(), TextFont::withName("", kFontExportSize)->face());  // the default face is another
    // Both kinds of missing family are tried: an absent optional and an empty string.
    for (const std::optional<std::string>& family : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(family ? "an empty family" : "no family");
        auto prototype = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("S", CGSize{300, 300});
        prototype->addScreen(screen);
        auto text = FMLayer::textLayer();
        text->setFontFamily(family);
        text->setText(std::string("Wave"));
        screen->addSublayer(text);
        ExportResult result = exportPrototype(prototype);
        ASSERT_TRUE(result.ok) << result.error.message();
        const json& fonts = result.file["fonts"];
        ASSERT_EQ(fonts.size(), 1u);
        EXPECT_EQ(fonts[0]["name"], drawn->postScriptName());
        // "Wave" has four distinct letters, so there are four one-letter entries.
        ASSERT_EQ(fonts[0]["ligatures"].size(), 4u);
        for (const json& ligature : fonts[0]["ligatures"]) {
            // Each entry's glyph must carry the drawn face's advance for its letter, which shows
            // that this face supplied the glyph.
            const uint32_t glyph = drawn->glyphForCodePoint(ligature["code_points"][0].get<uint32_t>());
            EXPECT_FLOAT_EQ(fonts[0]["glyphs"][ligature["glyph"].get<size_t>()]["advance"].get<float>(),
                            float(drawn->glyphAdvance(glyph)));
        }
    }
}

// A text longer than the layout's limit is written as far as the preview draws it (its first part, cut on a whole
// character), and every character of what is written finds its glyph as the page looks it up: the longest code
// point sequence of the layer's font at each place, else of its fallbacks in order. Characters met only past the
// limit are neither drawn nor given glyphs.
TEST(FontExport, ATextPastTheLayoutLimitIsWrittenAsDrawnWithAGlyphForEveryCharacter) {
    const size_t limit = mostLaidOutTextBytes();
    std::string text;
    while (text.size() + 3 < limit - 10) text += "ab ";
    // The "ab " run is padded with 'b' to 10 bytes short of the limit. The 8 bytes added next
    // reach limit − 2, and the two bytes of "é" end exactly at the limit.
    text.resize(limit - 10, 'b');
    text += "Z \xF0\x9F\x98\x80 x";  // "Z", then an emoji (a fallback font's): 8 bytes
    text += "\xC3\xA9";              // "é": its last byte is the limit's
    ASSERT_EQ(text.size(), limit);
    text += "\xD0\x96Q\r\nmore";  // "Ж" and "Q" only past the limit
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{300, 300});
    prototype->addScreen(screen);
    auto layer = FMLayer::textLayer();
    layer->setFontFamily(std::string("DejaVu Sans"));
    layer->setText(text);
    screen->addSublayer(layer);
    ExportResult result = exportPrototype(prototype);
    ASSERT_TRUE(result.ok) << result.error.message();
    const json& file = result.file;
    ASSERT_EQ(file["text_layers"].size(), 1u);
    // The layer's text field is an index into the file's string table.
    const std::string written = stringAt(file, file["text_layers"][0]["text"]);
    EXPECT_EQ(written.size(), limit);
    EXPECT_TRUE(written == text.substr(0, limit)) << "not the text's first " << limit << " bytes";
    // Only the export is cut. The model still holds every byte, including the tail past the limit.
    EXPECT_EQ(layer->text(), std::optional<std::string>(text)) << "the document keeps the whole text";

    const json& fonts = file["fonts"];
    // Gathers the set of code point sequences font k has entries for.
    auto sequencesOf = [&](size_t k) {
        std::set<std::vector<uint32_t>> out;
        for (const json& l : fonts[k]["ligatures"]) out.insert(l["code_points"].get<std::vector<uint32_t>>());
        return out;
    };
    // The lookup order is the layer's own font, then its fallbacks in their listed order.
    const size_t primary = file["text_layers"][0]["font"];
    std::vector<size_t> order = {primary};
    for (const json& f : fonts[primary]["fallbacks"]) order.push_back(f.get<size_t>());
    ASSERT_GE(order.size(), 2u) << "the emoji comes from a fallback font";
    std::vector<std::set<std::vector<uint32_t>>> tables;
    for (size_t k : order) tables.push_back(sequencesOf(k));
    const std::vector<uint32_t> cps = codePoints(written);
    std::set<uint32_t> missing;
    // This scans the way the page looks glyphs up. At each place the longest sequence of the first
    // table with any match wins, and later tables are tried only when an earlier one matched
    // nothing.
    for (size_t at = 0; at < cps.size();) {
        // A newline is only skipped; it needs no glyph.
        if (cps[at] == '\n') {
            ++at;
            continue;
        }
        size_t matched = 0;
        for (const auto& table : tables) {
            for (const auto& seq : table)
                if (seq.size() > matched && at + seq.size() <= cps.size() &&
                    std::equal(seq.begin(), seq.end(), cps.begin() + std::ptrdiff_t(at)))
                    matched = seq.size();
            if (matched) break;
        }
        // When no table has a sequence here, the character is recorded as missing, and the scan
        // moves on by one.
        if (!matched) missing.insert(cps[at]);
        at += matched ? matched : 1;
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " characters drawn without a glyph, the first U+" << std::hex
                                 << (missing.empty() ? 0 : *missing.begin());
    // The characters just before the limit must survive the cut, the last being "é", whose final
    // byte is the limit's.
    for (uint32_t c : {uint32_t('Z'), uint32_t(0x1F600), uint32_t(0xE9)})
        EXPECT_NE(std::find(cps.begin(), cps.end(), c), cps.end()) << std::hex << c;
    // Characters met only past the limit must have no entry in any font.
    for (size_t k = 0; k < fonts.size(); ++k)
        for (const auto& seq : sequencesOf(k))
            for (uint32_t c : {uint32_t(0x416), uint32_t('Q')})
                EXPECT_EQ(std::find(seq.begin(), seq.end(), c), seq.end()) << "a glyph for U+" << std::hex << c;
}

TEST(FontExport, AtlasCellsStayInsideASmallAtlas) {
    std::string emoji;
    // Forty consecutive emoji code points, each needing its own atlas cell.
    for (char32_t c = 0x1F600; c < 0x1F600 + 40; ++c) appendUTF8(emoji, c);
    ViewerBinaryLimits limits;
    // The atlas may be at most 600 pixels on a side.
    limits.atlasSide = 600;
    Made m = makeFont("NotoColorEmoji", {emoji}, true, limits);
    ASSERT_TRUE(m.ok) << m.error.message();
    EXPECT_EQ(m.record.glyphs.size(), 40u);
    EXPECT_LT(m.record.size, 160.f);  // the size dropped until every glyph fit
    auto atlas = decodePNG(m.record.atlas_png_data);
    ASSERT_TRUE(atlas);
    EXPECT_LE(atlas->width, 600);
    EXPECT_LE(atlas->height, 600);
    for (const fmglyph& g : m.record.glyphs) {
        // The fractional cell origin is turned back into pixels by scaling with the atlas size and
        // rounding.
        const int u = int(std::lround(g.u * atlas->width)), v = int(std::lround(g.v * atlas->height));
        ASSERT_LE(u + int(g.width), atlas->width);
        ASSERT_LE(v + int(g.height), atlas->height);
        // The glyph is drawn inside its cell.
        int ink = 0;
        for (int y = v; y < v + int(g.height); ++y)
            for (int x = u; x < u + int(g.width); ++x) ink += atlas->pixel(x, y)[3] > 0;
        EXPECT_GT(ink, 0);
    }
    // Nothing fits at any size: refused.
    limits.atlasSide = 8;
    m = makeFont("NotoColorEmoji", {emoji}, true, limits);
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.error.failureReason.find("do not fit"), std::string::npos);
}

// hb-shape, with clusters counted in characters at the same cluster level, agrees on glyphs and clusters.
TEST(FontExport, GlyphsAndClustersAgreeWithHbShape) {
    // The texts hold ligatures, repeated letters, and both a decomposed and a precomposed é.
    for (const std::string& text : {std::string("fiab"), std::string("office affinity"), std::string("Wave"),
                                    std::string("e\xCC\x81t\xC3\xA9")}) {
        SCOPED_TRACE(text);
        Made m = makeFont("DejaVuSans", {text});
        ASSERT_TRUE(m.ok);
        const auto font = TextFont::withName("DejaVuSans", 160);
        std::string out;
        // hb-shape shapes the same font file and face index at cluster level 1, printing glyph ids
        // and clusters as JSON.
        ASSERT_EQ(runProgram({"hb-shape", "--no-glyph-names", "--no-positions", "--cluster-level=1",
                              "--output-format=json", "--face-index=" + std::to_string(font->faceIndex()),
                              font->filePath(), text},
                             &out),
                  0);
        const json shaped = json::parse(out);
        const auto cps = codePoints(text);
        std::set<std::pair<uint32_t, std::vector<uint32_t>>> expected, actual;
        for (size_t i = 0; i < shaped.size(); ++i) {
            const size_t begin = shaped[i]["cl"],
                         end = i + 1 < shaped.size() ? size_t(shaped[i + 1]["cl"]) : cps.size();
            expected.emplace(shaped[i]["g"],
                             std::vector<uint32_t>(cps.begin() + ptrdiff_t(begin), cps.begin() + ptrdiff_t(end)));
        }
        // Pairs each entry's glyph id with its code point sequence.
        for (size_t i = 0; i < m.record.ligatures.size(); ++i)
            actual.emplace(m.record.glyph_ids[m.record.ligatures[i].glyph_index], sequences(m.record)[i]);
        // The record keeps the first glyph of each sequence; hb-shape lists every occurrence.
        std::set<std::vector<uint32_t>> seen;
        std::set<std::pair<uint32_t, std::vector<uint32_t>>> firstOfEach;
        // A glyph's cluster runs from its own `cl` to the next glyph's `cl`, and the last one runs
        // to the end. This holds for left-to-right runs like these.
        for (size_t i = 0; i < shaped.size(); ++i) {
            const size_t begin = shaped[i]["cl"],
                         end = i + 1 < shaped.size() ? size_t(shaped[i + 1]["cl"]) : cps.size();
            std::vector<uint32_t> seq(cps.begin() + ptrdiff_t(begin), cps.begin() + ptrdiff_t(end));
            // Only the first occurrence of each sequence is kept, as the record keeps the first
            // mapping of a sequence.
            if (seen.insert(seq).second) firstOfEach.emplace(shaped[i]["g"], seq);
        }
        EXPECT_EQ(actual, firstOfEach);
        std::set<uint32_t> hbGlyphs;
        for (const json& g : shaped) hbGlyphs.insert(g["g"].get<uint32_t>());
        // Every glyph hb-shape used, and no other, must be in the record.
        EXPECT_EQ(std::set<uint32_t>(m.record.glyph_ids.begin(), m.record.glyph_ids.end()), hbGlyphs);
    }
}

// fontTools draws the same outlines (as segments, whichever point a contour starts from) and gives the same
// advances, for a TrueType font (quadratic, code 2) and a CFF one (cubic, code 3).
TEST(FontExport, OutlinesAndAdvancesAgreeWithFontTools) {
    // The script draws each glyph id in our JSON with a pen that emits our command codes (0 move,
    // 1 line, 2 quadratic, 3 cubic, 4 close), scaling by size over units per em and flipping y. It
    // turns both command lists into segments, dropping zero-length lines and adding the closing
    // line. Then it matches each of our segments to an unused one of its own, so the start point
    // of a contour does not matter. It prints the problems and the codes our commands used.
    const char* script = R"PY(
import json, sys
from fontTools.ttLib import TTFont
from fontTools.pens.basePen import BasePen

path, index, size, ours_path = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
font = TTFont(path, fontNumber=index)
scale = size / font['head'].unitsPerEm
order = font.getGlyphOrder()
glyphset = font.getGlyphSet()

class Recorder(BasePen):
    def __init__(self):
        BasePen.__init__(self, glyphset)
        self.commands = []
    def p(self, pt):
        return [pt[0] * scale, -pt[1] * scale]
    def _moveTo(self, pt): self.commands.append([0] + self.p(pt) + [0, 0, 0, 0])
    def _lineTo(self, pt): self.commands.append([1] + self.p(pt) + [0, 0, 0, 0])
    def _qCurveToOne(self, a, b): self.commands.append([2] + self.p(a) + self.p(b) + [0, 0])
    def _curveToOne(self, a, b, c): self.commands.append([3] + self.p(a) + self.p(b) + self.p(c))
    def _closePath(self): self.commands.append([4, 0, 0, 0, 0, 0, 0])
    def _endPath(self): self.commands.append([4, 0, 0, 0, 0, 0, 0])

def close(a, b): return abs(a[0] - b[0]) < 2e-3 and abs(a[1] - b[1]) < 2e-3

def segments(commands):
    out = []
    start = cur = None
    for c in commands:
        code, pts = c[0], [c[1:3], c[3:5], c[5:7]]
        if code == 0:
            start = cur = pts[0]
        elif code == 1:
            if not close(cur, pts[0]): out.append((1, cur, pts[0]))
            cur = pts[0]
        elif code == 2:
            out.append((2, cur, pts[0], pts[1])); cur = pts[1]
        elif code == 3:
            out.append((3, cur, pts[0], pts[1], pts[2])); cur = pts[2]
        elif code == 4:
            if cur is not None and not close(cur, start): out.append((1, cur, start))
            cur = start
    return out

def same(a, b):
    return a[0] == b[0] and all(close(x, y) for x, y in zip(a[1:], b[1:]))

ours = json.load(open(ours_path))
problems = []
codes = set()
for gid, glyph in ours.items():
    name = order[int(gid)]
    pen = Recorder()
    glyphset[name].draw(pen)
    advance = font['hmtx'][name][0] * scale
    if abs(advance - glyph['advance']) > 1e-3:
        problems.append('%s advance %r != %r' % (name, glyph['advance'], advance))
    theirs = segments(pen.commands)
    mine = segments(glyph['commands'])
    codes.update(c[0] for c in glyph['commands'])
    for s in mine:
        match = next((t for t in theirs if same(s, t)), None)
        if match is None:
            problems.append('%s: no segment like %r' % (name, s)); break
        theirs.remove(match)
    if theirs: problems.append('%s: %d segments left' % (name, len(theirs)))
print(json.dumps({'problems': problems, 'codes': sorted(codes)}))
)PY";
    const struct {
        const char* name;
        int curveCode;
    } fonts[] = {{"DejaVuSans", 2}, {"NimbusSans-Regular", 3}};
    for (const auto& f : fonts) {
        SCOPED_TRACE(f.name);
        Made m = makeFont(f.name, {"Quartz glyph 8&@%"});
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(m.record.kind, VIEWER_FONT_OUTLINES);
        const auto font = TextFont::withName(f.name, 160);
        // The name must resolve to that very font, not a substitute, or the comparison would test
        // another face.
        ASSERT_EQ(font->postScriptName(), f.name);
        json ours = json::object();
        // Builds the JSON the script reads, keyed by glyph id, with the advance and each command
        // as its code followed by its points.
        for (size_t i = 0; i < m.record.glyphs.size(); ++i) {
            json commands = json::array();
            for (const auto& c : m.record.glyphs[i].commands) {
                json cmd = {c.code};
                for (float v : c.points) cmd.push_back(v);
                commands.push_back(cmd);
            }
            ours[std::to_string(m.record.glyph_ids[i])] = {{"advance", m.record.glyphs[i].advance},
                                                           {"commands", commands}};
        }
        const std::string oursPath = scratchPath("outlines.json");
        const std::string dumped = ours.dump();
        writeFileBytes(oursPath, std::vector<uint8_t>(dumped.begin(), dumped.end()));
        std::string out;
        // The script's arguments are the font file, the face index, the size the record was made
        // at, and our dump.
        ASSERT_EQ(runSystemPython(script, {font->filePath(), std::to_string(font->faceIndex()), "160", oursPath}, &out),
                  0);
        const json report = json::parse(out);
        EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
        // Our commands must use move, line, the font's curve kind and close, and nothing else.
        EXPECT_EQ(report["codes"], json({0, 1, f.curveCode, 4}));
    }
}

}  // namespace
}  // namespace fm
