/*
 * Builds and writes the viewer binary's font records. createFont lays out every string in the
 * named font and gathers each glyph that runs in that face use, with the code point sequence each
 * glyph stands for; the first mapping of a sequence wins. It notes the fonts that other runs fell
 * back to. It then prepares outlines, or a colour atlas for fonts with colour glyphs, plus metrics
 * and fallback indexes into a shared FontNameList. writeFontRecord serialises a finished record in
 * the file's field order.
 */
#include "export/FontExport.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "export/ByteWriter.h"
#include "export/ViewerBinary.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Png.h"
#include "platform/graphics/ShelfPacking.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "util/Hash.h"

namespace fm {

namespace {

// Empty pixels kept between cells and between shelf rows.
constexpr int kAtlasGap = 24;  // pixels between cells and between rows

// Every font failure carries the same message for the user, with `reason` as its detail.
Error fontError(const std::string& reason) {
    return Error(errors::kFablemarkDomain, -2, localized("The viewer file could not be written."), reason);
}

// The record's ligature entries as a set keyed by their code point sequences.
struct LigatureKey {
    // The set holds indexes into `record->ligatures` and reads the record at each call, so the
    // record's vectors may grow while the set is in use.
    const fmfont* record;
    size_t operator()(uint32_t i) const {
        const fmligature& l = record->ligatures[i];
        return ligatureHash(record->code_points.data() + l.offset, l.count);
    }
    bool operator()(uint32_t a, uint32_t b) const {
        const fmligature& la = record->ligatures[a];
        const fmligature& lb = record->ligatures[b];
        return ligatureEqual(record->code_points.data() + la.offset, la.count, record->code_points.data() + lb.offset,
                             lb.count);
    }
};
using LigatureSet = std::unordered_set<uint32_t, LigatureKey, LigatureKey>;

// A glyph's pixel box at a size: its bounds rounded outward to whole pixels (y up; empty for no bounds).
struct PixelBox {
    int left = 0, top = 0, width = 0, height = 0;
};

// Rounds the bounds outward. x -0.3, width 5.2 gives left -1, right 5, width 6; y -2.1, height 10
// gives bottom -3, top 8, height 11.
PixelBox pixelBox(const TextFont& font, uint32_t glyph) {
    const GlyphRect r = font.glyphBounds(glyph);
    if (r.empty()) return {};
    const int left = int(std::floor(r.x)), right = int(std::ceil(r.x + r.width));
    const int bottom = int(std::floor(r.y)), top = int(std::ceil(r.y + r.height));
    return {left, top, right - left, top - bottom};
}

struct Cell {
    int u = 0, v = 0, width = 0, height = 0;
};

// Shelf packing of the cells (pixel box + 1 on each side, `kAtlasGap` apart) into at most side x side pixels.
// False when they do not fit.
bool packCells(const std::vector<PixelBox>& boxes, int side, std::vector<Cell>* cells, int* atlasWidth,
               int* atlasHeight) {
    cells->assign(boxes.size(), Cell{});
    // A row ends a pixel short of the side at least.
    ShelfPacker packer(side, side, ShelfSpacing{0, kAtlasGap, 1, 0});
    for (size_t i = 0; i < boxes.size(); ++i) {
        // Each cell adds a one-pixel border on every side, so neighbouring glyphs never bleed into
        // each other when sampled.
        const int cw = boxes[i].width + 2, ch = boxes[i].height + 2;
        int x = 0, y = 0;
        // When any cell fails to fit, the caller retries at a smaller size.
        if (!packer.place(cw, ch, &x, &y)) return false;
        (*cells)[i] = Cell{x, y, cw, ch};
    }
    *atlasWidth = packer.usedWidth();
    *atlasHeight = packer.usedHeight();
    return true;
}

// Kind 1: every glyph in a cell of one atlas, drawn in black (colour glyphs in their colours). The size drops a
// point at a time until every cell fits; glyph pixels outside their cell are cut away.
bool buildAtlas(fmfont* record, TextFontRef& font, const ViewerBinaryLimits& limits, Error* error) {
    std::vector<PixelBox> boxes(record->glyph_ids.size());
    std::vector<Cell> cells;
    int atlasWidth = 0, atlasHeight = 0;
    // Retries one point smaller until every cell fits, and gives up below one point.
    double size = record->size;
    for (;;) {
        for (size_t i = 0; i < boxes.size(); ++i) boxes[i] = pixelBox(*font, record->glyph_ids[i]);
        if (packCells(boxes, limits.atlasSide, &cells, &atlasWidth, &atlasHeight)) break;
        size -= 1;
        if (size < 1) {
            if (error)
                *error = fontError(format(localized("The glyphs of the font “%@” do not fit in an atlas of %d pixels."),
                                          record->name, limits.atlasSide));
            return false;
        }
        // `font` is the caller's reference, so the shrunken face is the one createFont later takes
        // metrics and point size from.
        font = font->withSize(size);
    }
    record->size = float(size);
    Bitmap atlas = Bitmap::make(atlasWidth, atlasHeight);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PixelBox& box = boxes[i];
        const Cell& cell = cells[i];
        fmglyph& glyph = record->glyphs[i];
        glyph.advance = float(font->glyphAdvance(record->glyph_ids[i]));
        // Offsets from the pen position to the cell's corner, counting the border; box top 8 and
        // left -1 give 9 and -2.
        glyph.top = float(box.top + 1);
        glyph.left = float(box.left - 1);
        // u and v are fractions of the atlas size; an empty atlas gives 0.
        glyph.u = atlasWidth > 0 ? float(cell.u) / float(atlasWidth) : 0;
        glyph.v = atlasHeight > 0 ? float(cell.v) / float(atlasHeight) : 0;
        glyph.width = float(cell.width);
        glyph.height = float(cell.height);
        // Glyphs with no pixels keep their advance and cell, but nothing is drawn for them.
        if (box.width <= 0 || box.height <= 0) continue;
        const GlyphImage image = font->rasterizeGlyph(record->glyph_ids[i], size);
        if (image.empty()) continue;
        // The box's top-left pixel goes one pixel inside the cell's top-left corner.
        const int x0 = cell.u + 1 + (image.left - box.left), y0 = cell.v + 1 + (box.top - image.top);
        for (int py = 0; py < image.height; ++py) {
            const int ay = y0 + py;
            // Only pixels inside the box's interior are drawn; the border stays empty.
            if (ay < cell.v + 1 || ay >= cell.v + 1 + box.height) continue;
            for (int px = 0; px < image.width; ++px) {
                const int ax = x0 + px;
                if (ax < cell.u + 1 || ax >= cell.u + 1 + box.width) continue;
                uint8_t* out = atlas.pixel(ax, ay);
                // A colour image has four bytes per pixel, copied as they are; a mask's coverage
                // becomes the alpha of a black pixel.
                if (image.color) {
                    const uint8_t* in = &image.pixels[(size_t(py) * image.width + px) * 4];
                    out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = in[3];
                } else {
                    out[0] = out[1] = out[2] = 0;
                    out[3] = image.pixels[size_t(py) * image.width + px];
                }
            }
        }
    }
    auto png = encodePNG(atlas);
    // Fails when encoding fails, gives nothing, or exceeds the blob limit.
    if (!png || png->empty() || png->size() > limits.maxBlobBytes) {
        if (error)
            *error = fontError(format(localized("The glyph atlas of the font “%@” cannot be stored."), record->name));
        return false;
    }
    record->atlas_png_data = std::move(*png);
    return true;
}

}  // namespace

// A name already present keeps its index; a new one gets the next index, so indexes stay stable.
size_t FontNameList::add(const std::string& name) {
    auto found = index_.find(name);
    if (found != index_.end()) return found->second;
    names_.push_back(name);
    index_.emplace(name, names_.size() - 1);
    return names_.size() - 1;
}

// -1 when the name was never added.
long FontNameList::indexOf(const std::string& name) const {
    auto found = index_.find(name);
    return found == index_.end() ? -1 : long(found->second);
}

bool ligatureEqual(const uint32_t* a, uint32_t aCount, const uint32_t* b, uint32_t bCount) {
    return aCount == bCount && std::equal(a, a + aCount, b);
}

uint32_t ligatureHash(const uint32_t* codePoints, uint32_t count) {
    // The code points' bytes, 4 a code point, little-endian as they lie in memory.
    return MurmurHash3_x86_32(codePoints, int(count * 4), 0);
}

// The text layer's path elements carry the file's command codes.
static_assert(uint8_t(GlyphPathElement::Kind::MoveTo) == VIEWER_PATH_MOVE &&
              uint8_t(GlyphPathElement::Kind::LineTo) == VIEWER_PATH_LINE &&
              uint8_t(GlyphPathElement::Kind::QuadTo) == VIEWER_PATH_QUAD &&
              uint8_t(GlyphPathElement::Kind::CubicTo) == VIEWER_PATH_CUBIC &&
              uint8_t(GlyphPathElement::Kind::Close) == VIEWER_PATH_CLOSE);

// Each path element becomes one command carrying 0, 1, 2 or 3 points for close, move/line, quad
// and cubic.
std::vector<fmpath_command> createVectorCommandsForPath(const std::vector<GlyphPathElement>& path) {
    std::vector<fmpath_command> commands;
    commands.reserve(path.size());
    for (const GlyphPathElement& e : path) {
        fmpath_command c;
        c.code = uint8_t(e.kind);
        const int used = e.kind == GlyphPathElement::Kind::Close     ? 0
                         : e.kind == GlyphPathElement::Kind::QuadTo  ? 2
                         : e.kind == GlyphPathElement::Kind::CubicTo ? 3
                                                                     : 1;
        for (int i = 0; i < used; ++i) {
            c.points[2 * i] = float(e.points[i].x);
            // Negating y turns the glyph's y-up coordinates into the file's y-down ones.
            c.points[2 * i + 1] = float(-e.points[i].y);
        }
        commands.push_back(c);
    }
    return commands;
}

void fmfont_destroy(fmfont* record) {
    if (record) *record = fmfont{};
}

bool createFont(fmfont* record, const std::string& name, const std::vector<std::string>& strings,
                FontNameList* fallbackList, const ViewerBinaryLimits& limits, Error* error) {
    // Starts from an empty record, so a reused record keeps nothing from before.
    fmfont_destroy(record);
    record->name = name;
    record->size = kFontExportSize;
    // The face every other renderer draws the text layers of this font name in (none: "Helvetica"'s).
    TextFontRef font = TextFont::forTextLayer(name, kFontExportSize);
    // A missing font only logs; its runs then all count as fallback runs, so the record ends with
    // no glyphs and kind none.
    if (font->postScriptName() != name) logLine(format("Font '%@' not installed", name));

    std::vector<std::string> usedFallbacks;  // in order of first use
    std::unordered_map<uint32_t, uint32_t> glyphIndex;
    LigatureSet ligatureSet(16, LigatureKey{record}, LigatureKey{record});
    std::u16string lastRunText;
    bool anyRun = false;
    std::vector<int64_t> index;  // reused for every run

    for (const std::string& text : strings) {
        const std::u16string units = toUTF16(text);
        const TextLayout layout = layoutText(text, font, kUnlimitedTextSize, TextAlignment::Left);
        for (const TextLine& line : layout.lines) {
            for (const TextRun& run : line.runs) {
                // Right-to-left runs and runs without a font add nothing.
                if (run.rightToLeft || !run.font) continue;
                // Runs in another face, or in the face that stands in for a font that is not installed, are set in
                // a fallback font.
                if (run.font->face() != font->face() || font->postScriptName() != name) {
                    const std::string& used = run.font->postScriptName();
                    // Each fallback name is noted once, in order of first use, and only when a
                    // list was given.
                    if (fallbackList && !used.empty() &&
                        std::find(usedFallbacks.begin(), usedFallbacks.end(), used) == usedFallbacks.end())
                        usedFallbacks.push_back(used);
                    continue;
                }
                // The run's end is clamped to the string's length.
                const size_t runEnd = std::min<size_t>(size_t(run.utf16Start) + run.utf16Length, units.size());
                lastRunText = units.substr(std::min<size_t>(run.utf16Start, units.size()),
                                           runEnd - std::min<size_t>(run.utf16Start, units.size()));
                anyRun = true;
                // `index` holds each glyph's first UTF-16 unit and the run's end, so glyph i
                // covers [index[i], index[i+1]); starts 0 and 2 with end 3 give lengths 2 and 1.
                index.resize(run.glyphs.size() + 1);
                for (size_t i = 0; i < run.glyphs.size(); ++i) index[i] = run.glyphs[i].utf16Index;
                index[run.glyphs.size()] = int64_t(runEnd);
                for (size_t i = 0; i < run.glyphs.size(); ++i) {
                    const int64_t length = index[i + 1] - index[i];
                    // A glyph whose next start lies before its own is skipped.
                    if (length < 0) continue;
                    const uint32_t glyphId = run.glyphs[i].glyph;
                    // Maps a font glyph ID to its record slot; the first sighting appends the
                    // glyph and its ID.
                    auto [slot, added] = glyphIndex.emplace(glyphId, uint32_t(record->glyphs.size()));
                    if (added) {
                        record->glyphs.emplace_back();
                        record->glyph_ids.push_back(glyphId);
                    }
                    // Code points go into one shared pool; each ligature entry keeps its offset
                    // and count there.
                    const uint32_t offset = uint32_t(record->code_points.size());
                    for (int64_t k = index[i]; k < index[i] + length && size_t(k) < units.size(); ++k) {
                        uint32_t u = units[size_t(k)];
                        // A lead surrogate is merged with the next unit; D83D DE00 gives 0x1F600.
                        if ((u & 0xF800) == 0xD800 && k + 1 < index[i] + length && size_t(k + 1) < units.size()) {
                            u = u * 1024 + units[size_t(k + 1)] - 56613888;
                            ++k;
                        }
                        record->code_points.push_back(u);
                    }
                    const uint32_t count = uint32_t(record->code_points.size()) - offset;
                    record->ligatures.push_back(fmligature{slot->second, count, offset});
                    // A sequence already present keeps its first glyph; the new entry and its code
                    // points are taken back.
                    if (!ligatureSet.insert(uint32_t(record->ligatures.size() - 1)).second) {
                        // The first mapping of a sequence wins.
                        record->ligatures.pop_back();
                        record->code_points.resize(offset);
                    } else if (count > limits.maxLigatureCodePoints) {
                        if (error)
                            *error = fontError(format(localized("A glyph of the font “%@” stands for %u characters; "
                                                                "the file holds at most %u."),
                                                      name, count, limits.maxLigatureCodePoints));
                        return false;
                    }
                }
            }
        }
    }

    // With no glyphs the kind is none; fonts with colour glyphs get an atlas, and all others get
    // outlines.
    if (record->glyphs.empty()) {
        record->kind = VIEWER_FONT_NONE;
    } else if (font->hasColorGlyphs()) {
        record->kind = VIEWER_FONT_ATLAS;
        if (!buildAtlas(record, font, limits, error)) return false;
    } else {
        record->kind = VIEWER_FONT_OUTLINES;
        std::vector<GlyphPathElement> path;
        for (size_t i = 0; i < record->glyphs.size(); ++i) {
            fmglyph& glyph = record->glyphs[i];
            // A glyph without an outline keeps no commands but still has its advance.
            if (font->glyphOutline(record->glyph_ids[i], &path)) glyph.commands = createVectorCommandsForPath(path);
            glyph.advance = float(font->glyphAdvance(record->glyph_ids[i]));
        }
    }

    const FontMetrics metrics = font->metrics();
    record->ascent = float(metrics.ascent);
    // When any run was kept, the ascent comes from laying out the last run's text, and the font's
    // metric is replaced.
    if (anyRun) {
        const TextLayout line = layoutText(fromUTF16(lastRunText), font, kUnlimitedTextSize, TextAlignment::Left);
        if (!line.lines.empty()) record->ascent = float(line.lines.front().ascent);
    }
    record->descent = float(metrics.descent);
    record->leading = float(metrics.leading);
    // The size is taken from the font, which buildAtlas may have made smaller.
    record->size = float(font->pointSize());

    if (fallbackList && !usedFallbacks.empty()) {
        // Adds a name to the shared list; an index above `maxFontIndex` fails the export, and the
        // message gives the count, one more than the limit.
        auto take = [&](const std::string& used) {
            const size_t at = fallbackList->add(used);
            if (at > limits.maxFontIndex) {
                if (error)
                    *error = fontError(
                        format(localized("The prototype needs more than %u fonts."), limits.maxFontIndex + 1));
                return false;
            }
            record->fallbacks.push_back(uint16_t(at));
            return true;
        };
        // Fallbacks in the font's cascade list come first, in cascade order, and the rest follow
        // in order of first use.
        for (const TextFontRef& cascade : font->cascadeList()) {
            auto it = std::find(usedFallbacks.begin(), usedFallbacks.end(), cascade->postScriptName());
            if (it == usedFallbacks.end()) continue;
            const std::string used = *it;
            usedFallbacks.erase(it);
            if (!take(used)) return false;
            if (usedFallbacks.empty()) break;
        }
        for (const std::string& used : usedFallbacks)
            if (!take(used)) return false;
    }
    return true;
}

// Writes the name, size, kind, atlas, a count of 1 with the size again, metrics, glyphs, ligatures
// and fallbacks, in that order.
void writeFontRecord(viewer_binary::ByteWriter& out, const fmfont& record) {
    out.u32(uint32_t(record.name.size()));
    out.bytes(record.name.data(), record.name.size());
    out.f32(record.size);
    out.u8(record.kind);
    out.u32(uint32_t(record.atlas_png_data.size()));
    out.bytes(record.atlas_png_data.data(), record.atlas_png_data.size());
    out.u32(1);
    out.f32(record.size);
    out.f32(record.ascent);
    out.f32(record.descent);
    out.f32(record.leading);
    out.u32(uint32_t(record.glyphs.size()));
    for (const fmglyph& glyph : record.glyphs) {
        // An atlas glyph is seven floats (28 bytes); an outline glyph is its advance, a command
        // count, then 25 bytes per command.
        if (record.kind == VIEWER_FONT_ATLAS) {
            for (float v : {glyph.advance, glyph.top, glyph.left, glyph.u, glyph.v, glyph.width, glyph.height})
                out.f32(v);
        } else {
            out.f32(glyph.advance);
            out.u32(uint32_t(glyph.commands.size()));
            for (const fmpath_command& c : glyph.commands) {
                out.u8(c.code);
                for (float v : c.points) out.f32(v);
            }
        }
    }
    out.u32(uint32_t(record.ligatures.size()));
    // The pool's total code point count precedes the entries, and each entry's count is written in
    // one byte.
    out.u32(uint32_t(record.code_points.size()));
    for (const fmligature& l : record.ligatures) {
        out.u32(l.glyph_index);
        out.u8(uint8_t(l.count));
        out.bytes(record.code_points.data() + l.offset, size_t(l.count) * 4);
    }
    // At most 255 fallbacks are written, because their count takes one byte.
    const size_t fallbacks = std::min<size_t>(record.fallbacks.size(), 255);
    out.u8(uint8_t(fallbacks));
    for (size_t i = 0; i < fallbacks; ++i) out.u16(record.fallbacks[i]);
}

}  // namespace fm
