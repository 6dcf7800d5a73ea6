#pragma once
// Fonts of the viewer binary. For each font a text layer uses, the file carries exactly the glyphs the
// prototype's texts need (every text of every text layer, whichever font the layer uses): as outlines for
// ordinary fonts (kind 2), as a bitmap atlas for colour fonts (kind 1), with a table from code point sequences
// to glyphs, the font's metrics and the fonts the layout fell back to (which become fonts of the file too).
//
// Shaping, fallback, outlines and rasterising come from the text layer (platform/text): each text is laid out
// as one line in the font; runs set in another face are that font's fallbacks.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/ViewerBinaryFormat.h"
#include "platform/foundation/Error.h"

namespace fm {

struct ViewerBinaryLimits;

namespace viewer_binary {
class ByteWriter;
}

struct fmpath_command {
    uint8_t code = VIEWER_PATH_MOVE;  // `element_info_table`'s code of the command
    float points[6] = {};             // x1, y1, x2, y2, x3, y3; unused points 0; y grows downward
};

struct fmglyph {
    float advance = 0;
    std::vector<fmpath_command> commands;  // VIEWER_FONT_OUTLINES
    // VIEWER_FONT_ATLAS: the cell in the atlas and where it sits relative to the pen (y up from the baseline).
    float top = 0, left = 0, u = 0, v = 0, width = 0, height = 0;
};

struct fmligature {
    uint32_t glyph_index = 0;  // into the record's glyphs
    uint32_t count = 0;        // code points
    uint32_t offset = 0;       // into the record's code points
};

inline constexpr float kFontExportSize = 160;

struct fmfont {
    std::string name;  // the requested PostScript name
    float size = kFontExportSize;
    uint8_t kind = VIEWER_FONT_NONE;
    std::vector<uint8_t> atlas_png_data;
    float ascent = 0, descent = 0, leading = 0;
    std::vector<fmglyph> glyphs;
    std::vector<uint32_t> glyph_ids;  // the face's glyph of each entry (not written)
    std::vector<fmligature> ligatures;
    std::vector<uint32_t> code_points;
    std::vector<uint16_t> fallbacks;  // indices into the export's font list
};

// The export's ordered list of font PostScript names (an ordered set).
class FontNameList {
public:
    // The name's index, adding it at the end when new.
    size_t add(const std::string& name);
    // The index of a name in the list, or -1.
    long indexOf(const std::string& name) const;
    size_t size() const { return names_.size(); }
    const std::string& operator[](size_t i) const { return names_[i]; }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, size_t> index_;
};

// `createFont:strings:fallback_list:`. Fills `record` for the font of that PostScript name with the glyphs of
// `strings`. With a `fallbackList`, the fonts the layout fell back to are added to it (their records are made by
// the caller) and listed as the record's fallbacks. False with the error for what the format cannot hold: a
// ligature of more code points than the limit, a fallback index beyond the font limit, an atlas that fits at no
// size or encodes to nothing or to more bytes than the limit.
bool createFont(fmfont* record, const std::string& name, const std::vector<std::string>& strings,
                FontNameList* fallbackList, const ViewerBinaryLimits& limits, Error* error);
void fmfont_destroy(fmfont* record);

// A glyph outline (y up, as the text layer gives it) as commands with y flipped; none for no outline.
struct GlyphPathElement;
std::vector<fmpath_command> createVectorCommandsForPath(const std::vector<GlyphPathElement>& path);

// Ligature entries of one record, compared by their code point sequences.
bool ligatureEqual(const uint32_t* a, uint32_t aCount, const uint32_t* b, uint32_t bCount);
uint32_t ligatureHash(const uint32_t* codePoints, uint32_t count);

// Section 6 record of a font.
void writeFontRecord(viewer_binary::ByteWriter& out, const fmfont& record);

}  // namespace fm
