#pragma once
// The reader of the viewer binary (the file src/export/ViewerBinary.h writes; its layout is ViewerBinaryFormat.h)
// into a runtime document that the simulation plays and the renderer draws, outside the editor: no model, no GL
// context needed to read.
//
// The file's indexes are kept where the runtime has the same ones: a layer's name and a text's string index are
// the file's string indexes (index 0 is the runtime's "NULL str"), asset index i is the file's asset i, and the
// file's font k is runtime font k + 1 (font 0 is the built-in font's slot, left empty here: no text layer of a
// file refers to it). What the runtime keeps besides the records (the pictures' PNG bytes, the media files, the
// fonts' prepared glyphs) stays in the ViewerDocument, in the file's order.
//
// The file is outside input: every count and index is checked against the bytes that are left and the tables it
// refers to, and a file that breaks a rule of the format (or would give the simulation a tree it cannot play: a
// parent that is not a plain layer, a component that shows itself, nesting deeper than the runtime's limit) is
// refused with a reason; nothing in it stops the program. Records the writer itself leaves out of a runtime copy
// (a transition to a layer that is no screen, a driver of a property without a drivable field) are left out the
// same way the conversion from the model leaves them out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/RuntimeDocument.h"
#include "engine/ViewerBinaryFormat.h"

namespace fm {

struct ViewerAsset {
    uint8_t kind = 0;                              // ASSET_IMAGE, ASSET_VIDEO, ASSET_AUDIO
    uint32_t displayWidth = 0, displayHeight = 0;  // pictures: the largest size shown, pixels
    std::vector<uint8_t> png;                      // the picture, or a video's still frame
    double duration = 0;                           // video and audio, seconds
    std::vector<uint8_t> media;                    // the MP4 of a video or a sound
};

struct ViewerPathCommand {
    uint8_t code;     // VIEWER_PATH_MOVE ... VIEWER_PATH_CLOSE
    float points[6];  // x1, y1, x2, y2, x3, y3 (y grows downwards)
};

struct ViewerGlyph {
    float advance = 0;
    std::vector<ViewerPathCommand> commands;                       // outline fonts
    float top = 0, left = 0, u = 0, v = 0, width = 0, height = 0;  // atlas fonts: the glyph's cell
};

struct ViewerLigature {
    uint32_t glyph;
    std::vector<uint32_t> codePoints;
};

struct ViewerFont {
    std::string name;  // PostScript name
    float size = 0;    // the size glyphs were prepared at, points
    uint8_t kind = VIEWER_FONT_NONE;
    std::vector<uint8_t> atlasPng;
    float ascent = 0, descent = 0, leading = 0;
    std::vector<ViewerGlyph> glyphs;
    std::vector<ViewerLigature> ligatures;  // code point sequence -> glyph
    std::vector<uint16_t> fallbacks;        // indexes into the file's fonts
};

struct ViewerDocument {
    RuntimeDocument doc{};
    uint32_t formatVersion = 0, buildNumber = 0;
    std::vector<Layer*> layers;       // the design layer of every layer record, by file index
    Layer* entryScreen = nullptr;     // the design root of the first screen
    std::vector<ViewerAsset> assets;  // entry i is runtime asset i + 1
    std::vector<ViewerFont> fonts;    // entry k is runtime font k + 1

    ViewerDocument();
    ~ViewerDocument();
    ViewerDocument(const ViewerDocument&) = delete;
    ViewerDocument& operator=(const ViewerDocument&) = delete;
};

// Identity of the document's own prototype in artboard_to_component_id_map (components use their number,
// 1..65,535).
inline constexpr uint64_t kViewerMainPrototypeId = 0x10000;

// Reads a whole file held in memory into `out` (which must be fresh). False with a reason for the user when the
// bytes are no viewer binary of this version or break a rule of the format, or nest their layers (component
// instances followed) more than `maxDepth` deep (at most kRuntimeMaxLayerDepth); `out` is then left empty.
bool readViewerBinary(const uint8_t* data, size_t size, ViewerDocument* out, std::string* reason,
                      uint32_t maxDepth = kRuntimeMaxLayerDepth);

}  // namespace fm
