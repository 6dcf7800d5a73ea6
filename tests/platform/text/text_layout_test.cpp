#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "support/shaped_texts.h"

namespace fm {
namespace {

double lineEnd(const TextLine& line) {
    double end = line.x;
    for (const auto& run : line.runs)
        for (const auto& g : run.glyphs) end = std::max(end, line.x + g.x + g.advance);
    return end;
}

std::u32string lineText(const TextLine& line, const std::u16string& text) {
    std::u32string out;
    for (uint32_t i = line.utf16Start; i < line.utf16Start + line.utf16Length; ++i) out += char32_t(text[i]);
    return out;
}

// A line as testing::described gives it, baseline left out, its UTF-16 offsets moved by `shift`.
std::string describedLine(TextLine line, uint32_t shift) {
    line.baseline = 0;
    line.utf16Start += shift;
    for (TextRun& run : line.runs) {
        run.utf16Start += shift;
        for (LaidOutGlyph& g : run.glyphs) g.utf16Index += shift;
    }
    TextLayout layout;
    layout.lines.push_back(std::move(line));
    char metrics[96];
    std::snprintf(metrics, sizeof metrics, "%.4f %.4f %.4f\n", layout.lines[0].ascent, layout.lines[0].descent,
                  layout.lines[0].leading);
    return metrics + testing::described(layout);
}

// The paragraphs of a text, split where the layout's hard breaks are (LF, CR, CR LF, U+0085, U+2028, U+2029; one at
// the very end starts none), and the UTF-16 offset of each.
std::pair<std::vector<std::string>, std::vector<uint32_t>> paragraphsOf(const std::string& text,
                                                                        const TextFontRef& font) {
    std::vector<std::string> paragraphs;
    std::vector<uint32_t> starts;
    uint32_t utf16 = 0;
    std::string current;
    bool broken = false;
    for (size_t i = 0; i < text.size();) {
        const std::string_view rest = std::string_view(text).substr(i);
        size_t bytes = 0;
        if (rest.starts_with("\r\n"))
            bytes = 2;
        else if (rest[0] == '\r' || rest[0] == '\n')
            bytes = 1;
        else if (rest.starts_with("\u0085"))
            bytes = 2;
        else if (rest.starts_with("\u2028") || rest.starts_with("\u2029"))
            bytes = 3;
        broken = bytes > 0;
        if (!broken) {
            current += text[i++];
            continue;
        }
        starts.push_back(utf16);
        paragraphs.push_back(current);
        utf16 += uint32_t(shapedTextLength(*shapeText(current, font))) + (rest.starts_with("\r\n") ? 2 : 1);
        current.clear();
        i += bytes;
    }
    if (!text.empty() && !broken) {
        starts.push_back(utf16);
        paragraphs.push_back(current);
    }
    return {paragraphs, starts};
}

TEST(TextFont, LooksUpNamesThroughFontconfig) {
    const struct {
        const char* name;
        const char* family;  // null: any
        bool substitute;
    } cases[] = {
        {"Helvetica", "Nimbus Sans", false},        // metric-compatible alias
        {"Arial", "Liberation Sans", false},        // metric-compatible alias
        {"Nimbus Sans", "Nimbus Sans", false},      // the family itself
        {"NimbusSans-Bold", "Nimbus Sans", false},  // PostScript name
        {"Helvetica-Bold", "Nimbus Sans", false},   // family-style of an aliased family
        {"No Such Font Anywhere", nullptr, true},  {"", nullptr, true},
    };
    for (const auto& c : cases) {
        TextFontRef font = TextFont::withName(c.name, 17);
        ASSERT_TRUE(font) << c.name;
        EXPECT_EQ(font->isSubstitute(), c.substitute) << c.name;
        EXPECT_EQ(TextFont::exists(c.name), !c.substitute) << c.name;
        if (c.family) {
            EXPECT_EQ(font->familyName(), c.family) << c.name;
        }
        EXPECT_EQ(font->requestedName(), c.name);
        EXPECT_FALSE(font->filePath().empty());
    }
    EXPECT_EQ(TextFont::withName("Helvetica-Bold", 12)->postScriptName(), "NimbusSans-Bold");
    EXPECT_EQ(TextFont::withName("Helvetica", 12)->postScriptName(), "NimbusSans-Regular");
}

TEST(TextFont, HelveticaHasHelveticaMetrics) {
    TextFontRef font = TextFont::withName("Helvetica", 17);
    // Advance widths of Helvetica, in thousandths of the em.
    const struct {
        char32_t c;
        int width;
    } widths[] = {{'H', 722}, {'e', 556}, {'l', 222}, {'o', 556}, {' ', 278}, {'W', 944}, {'1', 556}};
    for (const auto& w : widths)
        EXPECT_NEAR(font->glyphAdvance(font->glyphForCodePoint(w.c)), w.width * 17 / 1000.0, 1e-6) << char(w.c);
    const FontMetrics m = font->metrics();
    EXPECT_GT(m.ascent, 0.6 * 17);
    EXPECT_GT(m.descent, 0.1 * 17);
    // Same size, same face: the identity is shared; another size keeps it.
    EXPECT_EQ(font->withSize(30)->face(), font->face());
    EXPECT_DOUBLE_EQ(font->withSize(30)->pointSize(), 30);
    // Glyph bounds: 'H' stands on the baseline, about the cap height tall; a space has none.
    const GlyphRect h = font->glyphBounds(font->glyphForCodePoint('H'));
    EXPECT_NEAR(h.y, 0, 0.05);
    EXPECT_NEAR(h.height, 0.72 * 17, 0.4);
    EXPECT_TRUE(font->glyphBounds(font->glyphForCodePoint(' ')).empty());
}

TEST(TextLayout, WrapsAtWordsAndHangsTrailingSpaces) {
    TextFontRef font = TextFont::withName("Helvetica", 20);
    const double space = font->glyphAdvance(font->glyphForCodePoint(' '));
    const double oneTwo = measureText("one two", font).width;
    const std::u16string text = u"one two three";
    TextLayout layout = layoutText("one two three", font, oneTwo + space + 1, TextAlignment::Left);
    ASSERT_EQ(layout.lines.size(), 2u);
    EXPECT_EQ(lineText(layout.lines[0], text), U"one two ");  // the space stays on the first line
    EXPECT_EQ(lineText(layout.lines[1], text), U"three");
    EXPECT_NEAR(layout.lines[0].width, oneTwo, 1e-9);  // but does not count toward its width
    const FontMetrics m = font->metrics();
    EXPECT_NEAR(layout.lines[0].baseline, m.ascent, 1e-9);
    EXPECT_NEAR(layout.lines[1].baseline, 2 * m.ascent + m.descent + m.leading, 1e-9);
    EXPECT_NEAR(layout.height, 2 * (m.ascent + m.descent + m.leading), 1e-9);

    // A word wider than the box breaks between characters; every line holds at least one.
    TextLayout narrow = layoutText("abcdefgh", font, 25, TextAlignment::Left);
    EXPECT_GT(narrow.lines.size(), 2u);
    for (const auto& line : narrow.lines) {
        EXPECT_GE(line.utf16Length, 1u);
        EXPECT_LE(line.width, std::max(25.0, line.runs[0].glyphs[0].advance) + 1e-9);
    }
    // A zero-width box still lays out one character a line.
    EXPECT_EQ(layoutText("abc", font, 0.5, TextAlignment::Left).lines.size(), 3u);
}

TEST(TextLayout, HardBreaksAndEmptyText) {
    TextFontRef font = TextFont::withName("Helvetica", 12);
    const struct {
        const char* text;
        size_t lines;
    } cases[] = {{"", 0},     {"a", 1},   {"a\nb", 2},   {"a\r\nb", 2},
                 {"a\rb", 2}, {"a\n", 1}, {"a\n\nb", 3}, {"a\u2028b\u2029c", 3},
                 {"\n", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(layoutText(c.text, font, kUnlimitedTextSize, TextAlignment::Left).lines.size(), c.lines)
            << "\"" << c.text << "\"";
    // Malformed UTF-8 lays out as replacement characters instead of failing.
    TextLayout bad = layoutText("a\xff\xc3(b", font, kUnlimitedTextSize, TextAlignment::Left);
    ASSERT_EQ(bad.lines.size(), 1u);
    EXPECT_EQ(bad.lines[0].utf16Length, 5u);
}

TEST(TextLayout, FourAlignments) {
    TextFontRef font = TextFont::withName("Helvetica", 16);
    const char* text = "alpha beta gamma delta epsilon";
    const double width = 120;
    for (TextAlignment a :
         {TextAlignment::Left, TextAlignment::Right, TextAlignment::Centre, TextAlignment::Justified}) {
        TextLayout layout = layoutText(text, font, width, a);
        ASSERT_GE(layout.lines.size(), 3u);
        for (size_t i = 0; i < layout.lines.size(); ++i) {
            const TextLine& line = layout.lines[i];
            const bool last = i + 1 == layout.lines.size();
            switch (a) {
            case TextAlignment::Left: EXPECT_DOUBLE_EQ(line.x, 0); break;
            case TextAlignment::Right: EXPECT_NEAR(line.x + line.width, width, 1e-9); break;
            case TextAlignment::Centre: EXPECT_NEAR(line.x * 2 + line.width, width, 1e-9); break;
            case TextAlignment::Justified:
                EXPECT_DOUBLE_EQ(line.x, 0);
                if (!last) {
                    EXPECT_NEAR(line.width, width, 1e-9);
                    // The last glyph before the hanging space ends at the box's edge.
                    double end = 0;
                    for (const auto& g : line.runs.back().glyphs)
                        if (g.x + g.advance <= width + 1e-6) end = std::max(end, g.x + g.advance);
                    EXPECT_NEAR(end, width, 1e-6);
                } else {
                    EXPECT_LT(line.width, width);  // the last line is not stretched
                }
                break;
            }
        }
    }
    // Without a width, alignment moves nothing.
    EXPECT_DOUBLE_EQ(layoutText(text, font, kUnlimitedTextSize, TextAlignment::Right).lines[0].x, 0);
}

TEST(TextLayout, MaxHeightLeavesOutLinesThatDoNotFit) {
    TextFontRef font = TextFont::withName("Helvetica", 10);
    const FontMetrics m = font->metrics();
    const double lineHeight = m.ascent + m.descent + m.leading;
    TextLayout all = layoutText("a\nb\nc\nd", font, 100, TextAlignment::Left);
    ASSERT_EQ(all.lines.size(), 4u);
    TextLayout two = layoutText("a\nb\nc\nd", font, 100, TextAlignment::Left, lineHeight + m.ascent + m.descent);
    EXPECT_EQ(two.lines.size(), 2u);
    EXPECT_EQ(layoutText("a", font, 100, TextAlignment::Left, 1).lines.size(), 0u);
}

// A text longer than the layout takes is laid out (and so measured) as its first part, cut on a whole character (a
// cut inside one would show a replacement glyph); one within the limit whole.
TEST(TextLayout, ALongTextIsLaidOutAsItsFirstPartCutOnAWholeCharacter) {
    const size_t most = mostLaidOutTextBytes();
    const struct {
        const char* name;
        std::string text;
        size_t laidOut;  // bytes
    } cases[] = {
        {"ASCII at the limit", std::string(most, 'a'), most},
        {"ASCII past it", std::string(most, 'a') + "bc", most},
        {"a two-byte character across the limit", std::string(most - 1, 'a') + "\u00e9z", most - 1},
        {"a four-byte character across the limit", std::string(most - 2, 'a') + "\U0001F600z", most - 2},
        {"a four-byte character ending at the limit", std::string(most - 4, 'a') + "\U0001F600z", most},
    };
    TextFontRef font = TextFont::withName("Helvetica", 12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view part = laidOutPart(c.text);
        EXPECT_EQ(part.data(), c.text.data());
        EXPECT_EQ(part.size(), c.laidOut);
        // Every character laid out is one of the text's: the lines end where the part does.
        const TextLayout layout = layoutText(c.text, font, 400, TextAlignment::Left);
        ASSERT_FALSE(layout.lines.empty());
        const TextLine& last = layout.lines.back();
        EXPECT_EQ(last.utf16Start + last.utf16Length, shapedTextLength(*shapeText(part, font)));
    }
}

// A text is shaped once for every user of it (the canvas, the preview, the thumbnail, the fitting of a box), and
// what was kept serves only the same text in the same face at the same size: after edits of the text, its size, its
// font and its box, each layout made while the others' shapings are kept is the one made when nothing is kept.
TEST(TextLayout, AKeptShapingServesOnlyItsOwnTextFaceAndSize) {
    const std::string text = "Quarterly figures for the\nsecond draft, \u00e9dition \u65e5\u672c";
    const struct {
        const char* name;
        std::string text;
        const char* font;
        double size, width;
    } cases[] = {
        {"as pasted", text, "Helvetica", 17, 120},
        {"text edited", text + " now", "Helvetica", 17, 120},
        {"text cut", text.substr(0, 20), "Helvetica", 17, 120},
        {"larger", text, "Helvetica", 20, 120},
        {"a fraction larger", text, "Helvetica", 17.5, 120},
        {"another face", text, "DejaVu Serif", 17, 120},
        {"another family's alias", text, "Arial", 17, 120},
        {"narrower", text, "Helvetica", 17, 90},
    };
    const auto layout = [](const auto& c) {
        return testing::described(layoutText(c.text, TextFont::withName(c.font, c.size), c.width, TextAlignment::Left));
    };
    std::vector<std::string> kept;
    for (const auto& c : cases) layout(c);  // every case shaped and kept
    for (const auto& c : cases) kept.push_back(layout(c));
    testing::forgetShapedTexts();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(kept[i], layout(cases[i]));
    }
    EXPECT_NE(kept[0], kept[3]) << "sizes told apart";
    EXPECT_NE(kept[0], kept[5]) << "faces told apart";
}

// A shared text is kept and found as its bytes are: the shaping of the same text given as bytes, and of another copy of
// it, is the one made for it; of a text longer than is laid out, its first part's.
TEST(TextLayout, ASharedTextIsShapedAsItsBytesAre) {
    const TextFontRef font = TextFont::withName("Helvetica", 17);
    std::string longer;
    while (longer.size() <= mostLaidOutTextBytes()) longer += "A sentence of a text longer than is laid out. ";
    for (const std::string& text : {std::string("Quarterly figures\nsecond draft"), longer}) {
        testing::forgetShapedTexts();
        const SharedText shared(text);
        const ShapedTextRef shaped = shapeText(shared, font);
        EXPECT_EQ(shapedTextUTF8(*shaped), laidOutPart(text));
        EXPECT_EQ(shapeText(text, font), shaped);
        EXPECT_EQ(shapeText(SharedText(text), font), shaped);
        testing::forgetShapedTexts();
        EXPECT_EQ(shapeText(SharedText(text), font), shapeText(laidOutPart(text), font));
    }
}

// Threads that export or draw thumbnails shape beside the main thread, while what is kept is let go: each gets what
// one thread alone gets.
TEST(TextLayout, ShapingOnSeveralThreadsGivesWhatOneThreadGives) {
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back("Row " + std::to_string(i % 20) + " of the list, item " + std::to_string(i));
    const auto layouts = [&](size_t first) {
        std::vector<std::string> out(texts.size());
        for (size_t k = 0; k < texts.size(); ++k) {
            const size_t i = (first + k) % texts.size();
            out[i] = testing::described(
                layoutText(texts[i], TextFont::withName("Helvetica", 11 + double(i % 3)), 80, TextAlignment::Left));
        }
        return out;
    };
    testing::forgetShapedTexts();
    const std::vector<std::string> alone = layouts(0);
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) got[t] = layouts(t * 7 + size_t(round));
        });
    threads.emplace_back([] { testing::forgetShapedTexts(); });
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], alone) << "thread " << t;
}

// Long texts are kept only up to the bytes of their shapings, counted as their paragraphs are shaped: five texts of
// 200 KB are all kept while nothing of them is laid out; measured, each is shaped whole, the texts kept never hold more
// than the budget, and the first is let go (asked for again, it is made afresh) while the last is kept.
TEST(TextLayout, LongShapedTextsAreKeptWithinABudget) {
    const TextFontRef font = TextFont::withName("Helvetica", 12);
    testing::forgetShapedTexts();
    std::vector<std::string> texts;
    std::vector<ShapedTextRef> shaped;
    for (char c : std::string("abcde")) {
        std::string text;
        while (text.size() < mostLaidOutTextBytes()) text += std::string(1, c) + "word ";
        texts.push_back(std::string(laidOutPart(text)));
        shaped.push_back(shapeText(texts.back(), font));
    }
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(shapeText(texts[i], font), shaped[i]) << "kept unshaped";
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t before = shapedTextsKeptBytes(), footprint = shapedTextFootprint(*shaped[i]);
        measureText(*shaped[i]);
        EXPECT_EQ(shapedTextShapedParagraphCount(*shaped[i]), shapedTextParagraphCount(*shaped[i]));
        EXPECT_GT(shapedTextFootprint(*shaped[i]), footprint + 4 * texts[i].size()) << "its shaping counted";
        if (i == 0) EXPECT_EQ(shapedTextsKeptBytes(), before + shapedTextFootprint(*shaped[i]) - footprint);
        EXPECT_LE(shapedTextsKeptBytes(), kMostShapedTextBytesKept);
    }
    EXPECT_NE(shapeText(texts.front(), font), shaped.front());
    EXPECT_EQ(shapeText(texts.back(), font), shaped.back());
}

// A box that shows the first lines of a long text shapes only the paragraphs those lines come from; measuring it
// shapes the rest.
TEST(TextLayout, ABoxShowingTheFirstLinesShapesOnlyTheirParagraphs) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "Paragraph " + std::to_string(i) + " of a long text, with a few words.\n";
    const TextFontRef font = TextFont::withName("Helvetica", 17);
    testing::forgetShapedTexts();
    const ShapedTextRef shaped = shapeText(text, font);
    ASSERT_EQ(shapedTextParagraphCount(*shaped), 2000u);
    EXPECT_EQ(shapedTextShapedParagraphCount(*shaped), 0u);
    const size_t unshaped = shapedTextFootprint(*shaped), keptBefore = shapedTextsKeptBytes();

    // The preview's frame of a pasted text's box: 200 x 100 and 500 below it.
    const TextLayout shown = layoutText(*shaped, 200, TextAlignment::Left, 600);
    ASSERT_FALSE(shown.lines.empty());
    // The paragraphs the lines come from (ASCII: UTF-16 offsets are byte offsets), and the one whose first line did not
    // fit.
    const size_t paragraphsShown = size_t(
                                       std::count(text.begin(), text.begin() + shown.lines.back().utf16Start, '\n')) +
                                   1;
    EXPECT_LE(shapedTextShapedParagraphCount(*shaped), paragraphsShown + 1);
    const size_t partly = shapedTextFootprint(*shaped);
    EXPECT_EQ(shapedTextsKeptBytes(), keptBefore + partly - unshaped) << "what was shaped is counted";

    const TextSize size = measureText(*shaped);
    EXPECT_EQ(shapedTextShapedParagraphCount(*shaped), 2000u);
    EXPECT_GT(shapedTextFootprint(*shaped) - unshaped, 50 * (partly - unshaped));
    EXPECT_EQ(shapedTextsKeptBytes(), keptBefore + shapedTextFootprint(*shaped) - unshaped);
    const FontMetrics m = font->metrics();
    EXPECT_NEAR(size.height, 2000 * (m.ascent + m.descent + m.leading), 1e-6);
}

// Texts whose paragraphs are shaped as layouts reach them lay out as the text shaped whole does: each paragraph as
// it is on its own (paragraphs are shaped apart), wherever the breaks are and whatever the scripts; a box's first
// lines are the first lines of the whole text, however much of it was shaped before.
TEST(TextLayout, ShapedAsLaidOutIsShapedWhole) {
    std::string manyParagraphs;
    for (int i = 0; i < 300; ++i) manyParagraphs += "Line " + std::to_string(i) + " of many, wrapped in a box.\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"many paragraphs", manyParagraphs},
        {"CR LF, CR and LF", "first line\r\nsecond line\rthird line\nfourth\r\n\r\nsixth"},
        {"empty paragraphs", "\n\nafter two empty ones\n\n\nand three more\n"},
        {"a break at the end", "one paragraph and a break\n"},
        {"only a break", "\r\n"},
        {"Unicode breaks", "next line\u0085line separator\u2028paragraph separator\u2029end"},
        {"mixed scripts",
         "Latin and \u65e5\u672c\u8a9e \u6f22\u5b57 text\n"
         "emoji \U0001F600 \U0001F469\u200D\U0001F4BB \U0001F44D\U0001F3FD flags \U0001F1EB\U0001F1F7\n"
         "combining e\u0301 a\u0308 n\u0303 \u0915\u094D\u0937 \u05E9\u05B8\u05DC\u05D5\u05B9\u05DD\n"
         "\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u0440\u0443\u0441\u0441\u043A\u0438\u0439 "
         "\u03B5\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC"},
        {"malformed bytes around breaks", "cut \xE2\x80\nafter \xFF\r\n\xC3\nend \xF0\x9F"},
        {"tabs", "a\tb\t\tc\nd\te"},
    };
    const TextFontRef font = TextFont::withName("Helvetica", 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text shaped whole, paragraph after paragraph, before it is laid out.
        testing::forgetShapedTexts();
        const ShapedTextRef whole = shapeText(c.text, font);
        measureText(*whole);
        const TextLayout unwrapped = layoutText(*whole, kUnlimitedTextSize, TextAlignment::Left);
        const TextLayout wrapped = layoutText(*whole, 90, TextAlignment::Justified);

        // Each paragraph as a text of its own: one line per paragraph, its offsets moved by what comes before it.
        const auto [paragraphs, starts] = paragraphsOf(c.text, font);
        ASSERT_EQ(unwrapped.lines.size(), paragraphs.size());
        for (size_t k = 0; k < paragraphs.size(); ++k) {
            const TextLayout alone = layoutText(paragraphs[k], font, kUnlimitedTextSize, TextAlignment::Left);
            TextLine expected;
            if (!alone.lines.empty())
                expected = alone.lines[0];
            else {
                const FontMetrics m = font->metrics();
                expected.ascent = m.ascent;
                expected.descent = m.descent;
                expected.leading = m.leading;
            }
            EXPECT_EQ(describedLine(unwrapped.lines[k], 0), describedLine(expected, starts[k])) << "paragraph " << k;
        }

        // Laid out from a fresh shaping: a box's first lines first, then everything, then again from several widths.
        testing::forgetShapedTexts();
        const ShapedTextRef lazy = shapeText(c.text, font);
        const TextLayout first = layoutText(*lazy, 90, TextAlignment::Justified, 40);
        ASSERT_LE(first.lines.size(), wrapped.lines.size());
        TextLayout prefix = wrapped;
        prefix.lines.resize(first.lines.size());
        EXPECT_EQ(testing::described(first), testing::described(prefix));
        EXPECT_EQ(testing::described(layoutText(*lazy, 90, TextAlignment::Justified)), testing::described(wrapped));
        EXPECT_EQ(testing::described(layoutText(*lazy, kUnlimitedTextSize, TextAlignment::Left)),
                  testing::described(unwrapped));
        const TextSize measured = measureText(*lazy, 90);
        EXPECT_DOUBLE_EQ(measured.height, wrapped.height);
        EXPECT_DOUBLE_EQ(measured.width, layoutText(*lazy, 90, TextAlignment::Left).width);
        EXPECT_EQ(shapedTextFootprint(*lazy), shapedTextFootprint(*whole));
    }
}

// One shaped text laid out on several threads at once, each shaping the paragraphs it reaches first: every thread gets
// what one thread alone gets, and the text ends up holding what it holds shaped on one thread.
TEST(TextLayout, ConcurrentLayoutsOfOneShapedTextAgree) {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += (i % 3 == 0 ? "\u65e5\u672c\u8a9e \U0001F600 " : "") + std::string("paragraph ") + std::to_string(i) +
                (i % 5 == 0 ? " e\u0301\u0627\u0644\u0639" : "") + " with words to wrap\n";
    const TextFontRef font = TextFont::withName("Helvetica", 13);
    const double widths[] = {60, 140, 300, kUnlimitedTextSize};
    const auto layouts = [&](const ShapedText& shaped, size_t first) {
        std::vector<std::string> out(std::size(widths) * 2);
        for (size_t k = 0; k < std::size(widths); ++k) {
            const size_t w = (first + k) % std::size(widths);
            out[2 * w] = testing::described(layoutText(shaped, widths[w], TextAlignment::Centre, 120 * double(w + 1)));
            out[2 * w + 1] = testing::described(layoutText(shaped, widths[w], TextAlignment::Left));
        }
        return out;
    };
    testing::forgetShapedTexts();
    const ShapedTextRef alone = shapeText(text, font);
    const std::vector<std::string> expected = layouts(*alone, 0);
    const size_t footprint = shapedTextFootprint(*alone);
    testing::forgetShapedTexts();
    const ShapedTextRef shared = shapeText(text, font);
    ASSERT_NE(shared, alone);
    std::vector<std::vector<std::string>> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = layouts(*shared, t); });
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
    EXPECT_EQ(shapedTextFootprint(*shared), footprint);
    EXPECT_EQ(shapedTextShapedParagraphCount(*shared), shapedTextParagraphCount(*shared));
}

// A text made after another in the same face and size takes over the paragraphs shaped there that it holds where the
// edit left them (before it, or after it with its break before it), and lays out as the same text shaped afresh;
// a paragraph the edit touched, or whose break it touched, is shaped anew.
TEST(TextLayout, AnEditedTextTakesOverTheParagraphsTheEditLeftAlone) {
    std::string many;
    for (int i = 0; i < 60; ++i) many += "Paragraph " + std::to_string(i) + " of a text, \u65e5\u672c e\u0301 words.\n";
    const size_t mid = many.find('\n', many.size() / 2);  // a break in the middle
    const auto editOf = [&](size_t at, size_t erased, const std::string& typed) {
        return many.substr(0, at) + typed + many.substr(at + erased);
    };
    const struct {
        const char* name;
        std::string before, after;
        size_t takenOver;  // of the new text's paragraphs
    } cases[] = {
        {"a word typed in the middle", many, editOf(mid - 3, 0, "new "), 59},
        {"a word typed first", many, "New " + many, 59},
        {"a word typed last", many, many + "end", 60},
        {"a break typed in a paragraph", many, editOf(mid - 3, 0, "\n"), 59},
        {"a break deleted", many, editOf(mid, 1, ""), 58},
        {"a break typed after a break", many, editOf(mid + 1, 0, "\n"), 60},
        {"the same length, other bytes", many, many.substr(0, 20) + "X" + many.substr(21), 59},
        {"LF to CR LF", "first\nsecond\nthird", "first\r\nsecond\nthird", 2},
        {"CR LF to CR", "first\r\nsecond\nthird", "first\rsecond\nthird", 2},
        {"between CR and LF", "first\r\nsecond", "first\rX\nsecond", 2},
        {"Unicode breaks", "one\u2028two\u2029three\u0085four", "one\u2028two!\u2029three\u0085four", 3},
        {"a continuation byte cut off", "one\n\xC3\xA9two\nthree", "one\n\xA9two\nthree", 2},
        {"nothing in common", "first\nsecond", "other\ntexts", 0},
    };
    const TextFontRef font = TextFont::withName("Helvetica", 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::forgetShapedTexts();
        const ShapedTextRef fresh = shapeText(c.after, font);
        const std::string wrapped = testing::described(layoutText(*fresh, 120, TextAlignment::Justified));
        const std::string unwrapped = testing::described(layoutText(*fresh, kUnlimitedTextSize, TextAlignment::Left));

        testing::forgetShapedTexts();
        measureText(*shapeText(c.before, font));
        const ShapedTextRef edited = shapeText(c.after, font);
        EXPECT_EQ(shapedTextShapedParagraphCount(*edited), c.takenOver);
        EXPECT_EQ(testing::described(layoutText(*edited, 120, TextAlignment::Justified)), wrapped);
        EXPECT_EQ(testing::described(layoutText(*edited, kUnlimitedTextSize, TextAlignment::Left)), unwrapped);
        EXPECT_EQ(shapedTextShapedParagraphCount(*edited), shapedTextParagraphCount(*edited));
    }

    // Only what was shaped is taken over: a text whose box showed its first lines lends only their paragraphs.
    testing::forgetShapedTexts();
    layoutText(*shapeText(many, font), 200, TextAlignment::Left, 40);
    const ShapedTextRef edited = shapeText("New " + many, font);
    EXPECT_EQ(shapedTextShapedParagraphCount(*edited), 1u);
    // A text of another size lends nothing.
    testing::forgetShapedTexts();
    measureText(*shapeText(many, font));
    EXPECT_EQ(shapedTextShapedParagraphCount(*shapeText("New " + many, TextFont::withName("Helvetica", 16))), 0u);
}

// Whether a text wraps in a width: as its width on one line says (the widest paragraph against the width), learnt at
// the first paragraph wider than it.
TEST(TextLayout, WrapsInAWidthAsItsWidthOnOneLineSays) {
    std::string longText;
    for (int i = 0; i < 3000; ++i) longText += "Short line " + std::to_string(i) + "\n";
    const std::string farIn = longText + "and at last a line much wider than any before it, far into the text";
    const TextFontRef font = TextFont::withName("Helvetica", 17);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"one line", "Hello, wide world"},
        {"several paragraphs", "short\na much longer second paragraph\nmid"},
        {"a long text of short lines", longText},
        {"the first wide line far into a long text", farIn},
        {"empty", ""},
        {"only breaks", "\n\r\n"},
        {"trailing spaces", "words    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ShapedTextRef shaped = shapeText(c.text, font);
        const double width = measureText(*shaped).width;
        for (double box : {0.0, 1.0, width / 2, std::floor(width), width, std::ceil(width) + 1, kUnlimitedTextSize,
                           -5.0, std::nan("")})
            EXPECT_EQ(wrapsInWidth(*shaped, box), box < width) << "box " << box << ", text " << width;
    }

    // The paragraphs after the first one wider than the box are not shaped.
    testing::forgetShapedTexts();
    const ShapedTextRef wide = shapeText("a first paragraph wider than the box\n" + longText, font);
    EXPECT_TRUE(wrapsInWidth(*wide, 50));
    EXPECT_EQ(shapedTextShapedParagraphCount(*wide), 1u);
}

TEST(TextLayout, MeasuresOneLinePerParagraphWithoutAWidth) {
    TextFontRef font = TextFont::withName("Helvetica", 17);
    const FontMetrics m = font->metrics();
    const TextSize one = measureText("Hello world", font);
    double sum = 0;
    const TextLayout line = layoutText("Hello world", font, kUnlimitedTextSize, TextAlignment::Left);
    for (const auto& g : line.lines[0].runs[0].glyphs) sum += g.advance;
    EXPECT_NEAR(one.width, sum, 1e-9);
    EXPECT_NEAR(one.height, m.ascent + m.descent + m.leading, 1e-9);
    const TextSize wrapped = measureText("Hello world", font, one.width / 2 + 5);
    EXPECT_NEAR(wrapped.height, 2 * one.height, 1e-9);
    EXPECT_LT(wrapped.width, one.width);
    const TextSize two = measureText("Hello\nworld, wider", font);
    EXPECT_NEAR(two.height, 2 * one.height, 1e-9);
    EXPECT_DOUBLE_EQ(two.width, measureText("world, wider", font).width);
}

TEST(TextLayout, FallsBackPerCharacterAndReportsRuns) {
    TextFontRef font = TextFont::withName("Helvetica", 20);
    const std::string text = "ab\u65e5\u672c\U0001F600c";  // Latin, CJK, an emoji, Latin
    TextLayout layout = layoutText(text, font, kUnlimitedTextSize, TextAlignment::Left);
    ASSERT_EQ(layout.lines.size(), 1u);
    const auto& runs = layout.lines[0].runs;
    std::set<const FontFace*> faces;
    bool colour = false;
    for (const auto& run : runs) {
        faces.insert(run.font->face());
        if (run.font->hasColorGlyphs()) {
            colour = true;
            ASSERT_EQ(run.glyphs.size(), 1u);
            EXPECT_EQ(run.utf16Start, 4u);   // after a, b and two CJK characters
            EXPECT_EQ(run.utf16Length, 2u);  // a surrogate pair
            EXPECT_NE(run.glyphs[0].glyph, 0u);
        }
    }
    EXPECT_TRUE(colour);
    EXPECT_GE(faces.size(), 2u);
    EXPECT_EQ(runs.front().font->face(), font->face());
    EXPECT_EQ(runs.back().font->face(), font->face());
    EXPECT_EQ(runs.back().glyphs.back().utf16Index, 6u);  // "c" follows the pair
    // Glyphs advance left to right through the runs.
    double previous = -1;
    for (const auto& run : runs)
        for (const auto& g : run.glyphs) {
            EXPECT_GT(g.x, previous);
            previous = g.x;
        }
    EXPECT_NEAR(lineEnd(layout.lines[0]), layout.lines[0].width, 1e-9);
    EXPECT_FALSE(font->cascadeList().empty());
    EXPECT_EQ(font->fallbackFor('a')->face(), font->face());
}

TEST(TextFont, RasterisesCoverageAndColourGlyphs) {
    TextFontRef font = TextFont::withName("Helvetica", 12);
    GlyphImage i = font->rasterizeGlyph(font->glyphForCodePoint('I'), 40);
    ASSERT_FALSE(i.empty());
    EXPECT_FALSE(i.color);
    EXPECT_EQ(i.pixels.size(), size_t(i.width * i.height));
    EXPECT_NEAR(i.top, 0.72 * 40, 2);     // cap height above the baseline
    EXPECT_NEAR(i.height, 0.72 * 40, 2);  // standing on it
    EXPECT_LE(i.width, 8);                // a narrow stem
    EXPECT_EQ(i.pixels[size_t(i.height / 2) * i.width + size_t(i.width / 2)], 255);
    EXPECT_TRUE(font->rasterizeGlyph(font->glyphForCodePoint(' '), 40).empty());
    EXPECT_TRUE(font->rasterizeGlyph(font->glyphForCodePoint('I'), 0).empty());
    // Twice the pixel size, about twice the height.
    EXPECT_NEAR(font->rasterizeGlyph(font->glyphForCodePoint('I'), 80).height, 2 * i.height, 2);

    TextFontRef emoji = font->fallbackFor(0x1F600, true);
    ASSERT_TRUE(emoji);
    ASSERT_TRUE(emoji->hasColorGlyphs());
    for (double size : {20.0, 64.0, 150.0}) {
        GlyphImage e = emoji->rasterizeGlyph(emoji->glyphForCodePoint(0x1F600), size);
        ASSERT_FALSE(e.empty()) << size;
        EXPECT_TRUE(e.color);
        EXPECT_EQ(e.pixels.size(), size_t(e.width * e.height * 4));
        EXPECT_NEAR(e.width, size * 1.2, size * 0.3) << size;  // about an em wide
        bool coloured = false;                                 // a yellow face: red and green well above blue
        for (size_t p = 0; p < e.pixels.size(); p += 4) {
            EXPECT_LE(std::max({e.pixels[p], e.pixels[p + 1], e.pixels[p + 2]}), e.pixels[p + 3]);  // premultiplied
            if (e.pixels[p + 3] == 255 && e.pixels[p] > 200 && e.pixels[p + 1] > 150 && e.pixels[p + 2] < 100)
                coloured = true;
        }
        EXPECT_TRUE(coloured) << size;
    }
}

}  // namespace
}  // namespace fm
