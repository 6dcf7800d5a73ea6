#pragma once
// Text layout: shaping with HarfBuzz in one font with per-character fallback, word wrapping in a
// width, four alignments, and measuring.
//
// Layout coordinates have their origin at the top-left corner of the layout box, x to the right and
// y downward. Lines stack from the top: the first baseline lies the first line's ascent below the
// top, each following baseline the previous line's descent and leading plus its own ascent below
// the previous one. A line's metrics are the largest of the fonts it uses.
//
// Wrapping breaks after white space, after hyphens and zero-width spaces, and between CJK
// ideographs; a word wider than the box is broken between characters. White space at the end of a
// line hangs past the box and does not count toward the line's width. Hard breaks: LF, CR, CR LF,
// U+0085, U+2028, U+2029 (a break at the very end of the text starts no further line). Tabs advance
// to the next multiple of 28 points. Runs are shaped in their own script direction, but lines are
// not reordered (no bidirectional reordering). Malformed UTF-8 reads as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/text/SharedText.h"
#include "platform/text/TextFont.h"

namespace fm {

enum class TextAlignment : uint8_t { Left = 0, Right = 1, Centre = 2, Justified = 3 };

// Stands for "no limit" as a width or height.
inline constexpr double kUnlimitedTextSize = std::numeric_limits<double>::max();

struct LaidOutGlyph {
    uint32_t glyph = 0;
    double x = 0;             // pen position, from the line origin
    double y = 0;             // offset from the baseline (y down)
    double advance = 0;       // justification space included
    uint32_t utf16Index = 0;  // the first UTF-16 unit of the glyph's character cluster in the text
};

struct TextRun {
    TextFontRef font;  // the font the run is set in: the requested one, or a fallback for what it lacks
    bool rightToLeft = false;
    uint32_t utf16Start = 0, utf16Length = 0;
    std::vector<LaidOutGlyph> glyphs;  // visual order
};

struct TextLine {
    double x = 0;         // line origin from the left of the box (alignment applied)
    double baseline = 0;  // from the top of the box
    double width = 0;     // advance width without trailing white space
    double ascent = 0, descent = 0, leading = 0;
    uint32_t utf16Start = 0, utf16Length = 0;  // the line's characters, hard break excluded
    std::vector<TextRun> runs;
};

struct TextLayout {
    std::vector<TextLine> lines;
    double width = 0;   // the widest line
    double height = 0;  // the bottom of the last line, its leading included
};

// The most bytes of a text that are laid out: when it was set, about a second of the main thread's work for a text
// layer (its shaping and wrapping, and the canvas's and the preview's drawing of it) on a desktop machine; a fifth of
// that since the text is shaped once for both, and what a short text costs since it is shaped only as far as it shows
// (a box fitted to the whole text still lays it all out). A longer text is laid out, measured and drawn as its first
// part (`laidOutPart`); the text itself is kept whole.
uint64_t mostLaidOutTextBytes();
// The part of `utf8` that is laid out: all of it up to mostLaidOutTextBytes(), else its first part, cut before the
// character that would pass that.
std::string_view laidOutPart(std::string_view utf8);

// A text shaped in a font, ready to be laid out at any width. Its paragraphs are shaped as a layout first reaches
// them (a box that shows a long text's first lines shapes only their paragraphs), once, by whichever thread gets
// there first; otherwise immutable, and shared across threads.
class ShapedText;
using ShapedTextRef = std::shared_ptr<const ShapedText>;

// How many of the texts shaped last shapeText keeps, at the most, and the most bytes they may hold together: their
// texts and the paragraphs shaped so far, counted as they are shaped.
inline constexpr size_t kMostShapedTextsKept = 2048;
inline constexpr size_t kMostShapedTextBytesKept = size_t(48) << 20;

// The laid-out part of `utf8` (laidOutPart), ready to be shaped. The texts asked for last are kept, so a text asked
// for again in the same face at the same size, on any thread, is answered with what was shaped of it (layoutText and
// measureText of a text go through here too). Cheap: the text is copied and its paragraphs found; shaping waits for
// a layout. A text not kept takes over, from the kept text in that face and size it has the most bytes in common
// with at its start and end (of the last eight used), the paragraphs shaped there that stand in it as they stood
// there: an edit of a long text costs the shaping of the paragraphs it changed.
ShapedTextRef shapeText(std::string_view utf8, const TextFontRef& font);
// The same for a shared text: looked for by the hash it carries, and kept without a copy (a text longer than is laid
// out: its first part, copied).
ShapedTextRef shapeText(const SharedText& text, const TextFontRef& font);
size_t shapedTextLength(const ShapedText& shaped);             // UTF-16 units
std::string_view shapedTextUTF8(const ShapedText& shaped);     // the text it was made of
const SharedText& shapedTextShared(const ShapedText& shaped);  // the same, as the text it holds
// The bytes it holds now (its text, and its paragraphs as they are shaped); its paragraphs, and how many of them are
// shaped so far.
size_t shapedTextFootprint(const ShapedText& shaped);
size_t shapedTextParagraphCount(const ShapedText& shaped);
size_t shapedTextShapedParagraphCount(const ShapedText& shaped);
// The bytes the texts shapeText keeps hold now (at most kMostShapedTextBytesKept, but for a single text larger
// than that).
size_t shapedTextsKeptBytes();

// Lines of `shaped` wrapped in `width` (kUnlimitedTextSize or any non-finite or non-positive value:
// no wrapping, and alignment offsets of 0). Lines whose bottom (baseline + descent) falls below
// `maxHeight` are left out, and not made, and the paragraphs past the last line made are not shaped: a layout in a box
// costs what shows in it.
TextLayout layoutText(const ShapedText& shaped, double width, TextAlignment alignment,
                      double maxHeight = kUnlimitedTextSize);
TextLayout layoutText(std::string_view utf8, const TextFontRef& font, double width, TextAlignment alignment,
                      double maxHeight = kUnlimitedTextSize);

struct TextSize {
    double width = 0, height = 0;
};
// The size text takes when wrapped in `width` (kUnlimitedTextSize: one line per paragraph): the
// widest line, and the lines' heights (ascent + descent + leading each) added up. The whole text is shaped; no
// glyphs are placed.
TextSize measureText(const ShapedText& shaped, double width = kUnlimitedTextSize);
TextSize measureText(std::string_view utf8, const TextFontRef& font, double width = kUnlimitedTextSize);

// Whether the text wraps in `width`: one of its paragraphs on one line is wider (measureText(shaped).width > width).
// Answered at the first such paragraph; the paragraphs after it are not shaped.
bool wrapsInWidth(const ShapedText& shaped, double width);

// About the bytes a layout holds (its lines, runs and glyphs).
size_t textLayoutFootprint(const TextLayout& layout);

}  // namespace fm
