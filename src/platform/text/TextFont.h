#pragma once
// Fonts on fontconfig, FreeType and HarfBuzz.
//
// A `TextFont` is one face of an installed font file at a point size. Fonts are looked up by name: a
// PostScript name ("NimbusSans-Bold"), a full name, or a family name ("Helvetica"), which goes
// through fontconfig's aliases, so that a family that is not installed resolves to a metric-compatible
// face when fontconfig knows one ("Helvetica" and "Arial" to Nimbus Sans or Liberation Sans). A name
// that matches nothing still gives a font (fontconfig's best substitute) and reports it with
// `isSubstitute()`, as does a name whose face cannot be read (a font file removed while the program runs): it is
// drawn in the next face fontconfig offers, or any face read before; with no font at all on the machine, in a face
// without glyphs (nothing is drawn; the log says so).
//
// Units are points (one point is one pixel at scale 1). Glyph geometry uses the font's own axes:
// y grows upward from the baseline. Fonts are immutable and may be used from any thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

struct FontFace;  // one face of a font file, shared by every size of it for the life of the process

struct FontMetrics {
    double ascent = 0;   // above the baseline, positive
    double descent = 0;  // below the baseline, positive
    double leading = 0;  // extra line gap
};

struct GlyphRect {
    double x = 0, y = 0, width = 0, height = 0;  // y up: (x, y) is the bottom-left corner
    bool empty() const { return width <= 0 || height <= 0; }
};

// A rasterised glyph. `left` and `top` place the image's top-left pixel relative to the pen position
// on the baseline (x right, y up: `top` is the distance of the top row above the baseline).
// Coverage glyphs hold one byte a pixel (coverage); colour glyphs four, premultiplied R, G, B, A.
struct GlyphImage {
    int width = 0, height = 0;
    int left = 0, top = 0;
    bool color = false;
    std::vector<uint8_t> pixels;  // height rows of width * (color ? 4 : 1) bytes
    bool empty() const { return width <= 0 || height <= 0; }
};

// A glyph's outline as path elements, in points at the font's size, y up from the baseline, origin at the
// glyph origin. Quadratic segments stay quadratic (TrueType outlines), cubic ones cubic (CFF outlines).
struct GlyphPathElement {
    enum class Kind : uint8_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CubicTo = 3, Close = 4 };
    Kind kind = Kind::MoveTo;
    // MoveTo, LineTo: points[0]; QuadTo: control, end; CubicTo: control 1, control 2, end; Close: none.
    struct Point {
        double x = 0, y = 0;
    } points[3];
};

class TextFont;
using TextFontRef = std::shared_ptr<const TextFont>;

// Reads the system's font configuration (fontconfig's files and caches, which Qt's fonts share) now, on the
// calling thread, instead of at the first lookup: a launch reads it on a thread of its own while it makes the
// window. Any thread; later calls do nothing.
void loadFontConfiguration();

class TextFont {
public:
    // The font for `name` at `pointSize` (sizes below 0.01 count as 0.01). Never null.
    static TextFontRef withName(std::string_view name, double pointSize);
    // Whether a font of that name (or a metric-compatible alias of it) is installed.
    static bool exists(std::string_view name);
    // The face a text layer whose font family is `family` is laid out and drawn in, by every renderer (the canvas,
    // the preview, the thumbnail, a recording, the web page's glyphs): the family's own, fontconfig's substitute for
    // a family that is not installed, and for none (empty) "Helvetica", the text layers' default font. The size at
    // most 4096.
    static TextFontRef forTextLayer(std::string_view family, double pointSize);

    TextFontRef withSize(double pointSize) const;

    const std::string& requestedName() const { return requestedName_; }
    bool isSubstitute() const { return substitute_; }  // the name matched nothing installed
    double pointSize() const { return pointSize_; }
    const std::string& familyName() const;
    const std::string& postScriptName() const;
    const std::string& filePath() const;
    int faceIndex() const;
    // The bytes of the face's file as this font reads them, for drawing the same face elsewhere (cairo's FreeType
    // faces) without reading the file again; they live as long as the process. The fonts of the user's own folders
    // are read into memory, the system's mapped from their files.
    std::span<const uint8_t> fileData() const;
    // Whether fileData() is a copy in memory (a font of the user's own folders, which another program may rewrite in
    // place while it is used) rather than a mapping of the file.
    bool fileDataInMemory() const;
    const FontFace* face() const { return face_.get(); }  // identity of the face, shared by all sizes

    FontMetrics metrics() const;
    // How far at most any glyph's ink lies from its origin, across or down, at this size (the face's own box of all
    // its glyphs; 0 when the face gives none).
    double inkReach() const;
    bool hasColorGlyphs() const;  // the face carries colour glyphs (emoji)
    uint32_t unitsPerEm() const;

    // The glyph for a code point, 0 when the face has none.
    uint32_t glyphForCodePoint(char32_t codePoint) const;
    double glyphAdvance(uint32_t glyph) const;
    // The glyph's ink bounds at this size; empty for glyphs without pixels (spaces).
    GlyphRect glyphBounds(uint32_t glyph) const;
    // The glyph drawn at `pixelSize` pixels to the em (unhinted, grey-scale antialiasing, no
    // sub-pixel rendering), with its origin on a whole pixel. Colour glyphs come in colour, scaled
    // from the nearest bitmap strike when the face has only bitmaps. An empty image for glyphs
    // without pixels or sizes beyond 4,096 pixels.
    // `originX` (0 to 1) puts the origin that fraction of a pixel right of the whole pixel `left` counts
    // from, for glyphs placed between pixels; faces with colour glyphs take no fraction (their glyphs
    // come on the whole pixel whatever is asked).
    GlyphImage rasterizeGlyph(uint32_t glyph, double pixelSize, double originX = 0) const;
    // The glyph's outline (unhinted, from the font's own units, the implied on-curve points between two
    // quadratic control points exact). Every contour ends with Close, after a line back to its start when it
    // ends elsewhere. False for glyphs that have no outline (bitmap-only faces); true with no elements for
    // outlines without contours (spaces).
    bool glyphOutline(uint32_t glyph, std::vector<GlyphPathElement>* elements) const;

    // Fonts to try, in order, for characters this font lacks (fontconfig's sorted list for it).
    std::vector<TextFontRef> cascadeList() const;
    // The first font of the cascade list that has the character (this font when it has it itself);
    // null when no installed font has it. `preferColor` (emoji presentation) looks for a colour
    // face first, unless this font is one.
    TextFontRef fallbackFor(char32_t codePoint, bool preferColor = false) const;

    TextFont(std::shared_ptr<FontFace> face, std::string requestedName, bool substitute, double pointSize);

private:
    std::shared_ptr<FontFace> face_;
    std::string requestedName_;
    bool substitute_;
    double pointSize_;
};

}  // namespace fm
