#pragma once
// The layer rasterizer: draws a model layer and its subtree in software (cairo, with the text layer for text),
// without the canvas or the preview. It makes the document thumbnail and the image of the sharing export
// (createCGImage), the icons of the layer list and of the components menu (imageWithPointSize) and the PNG files
// of dragged layers and of the image export (renderToDirectory).
//
// Layer coordinates have their origin at the top-left corner with y growing downwards; a layer's own rectangle is
// (0, 0, width, height). Colours are visible when their alpha byte is not 0. A text layer keeps its text colour in
// its background colour and is drawn as text, never as a filled shape. Visibility is decided by opacity and scale
// alone; a layer's own opacity is applied by its parent, so the opacity of the layer at the top of a drawing is
// not applied. Drop shadows fall along the layer's shadow offset (in its own coordinates) with a Gaussian blur of
// standard deviation radius / 2, both scaled with the drawing.
//
// Pictures are drawn from the level of their mipmap chain for the size they are drawn at, through their copies in
// cairo's pixel order that the picture cache keeps. Drawings that must not wait (icons, a save's thumbnail) take only
// the levels at hand (PicturesAtHand); the others (exports) have the levels made on the spot.
//
// The model is only read, never changed. Main thread (the model's).
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMImage;
class FMLayer;

// The pictures of drawings that must not wait for them (main thread). A picture whose level for the size drawn is not
// at hand is drawn from the nearest level at hand, or not at all (the layer's fill shows); with `arrived` given, the
// level is asked for in the background and `arrived` is called on the main queue once every level asked for has come
// (one that does not decode comes as what is drawn for it). What came is held here, so that a drawing made again
// with this object finds it.
class PicturesAtHand : public std::enable_shared_from_this<PicturesAtHand> {
public:
    explicit PicturesAtHand(std::function<void()> arrived = {}) : arrived_(std::move(arrived)) {}
    // The picture at the level for `pixels` or the nearest at hand; asks for the level when it is not at hand.
    CGImageRef picture(FMImage& image, CGSize pixels);
    // Whether a drawing lacked a level, and how many asked for have not come yet.
    bool lacked() const { return lacked_; }
    int outstanding() const { return outstanding_; }

private:
    std::function<void()> arrived_;
    std::vector<CGImageRef> came_;
    std::vector<std::pair<uint64_t, int>> asked_;  // picture cache owner, level
    int outstanding_ = 0;
    bool lacked_ = false;
};

// Converts between the document's text alignment (0 left, 1 centre, 2 right, 3 justified) and the platform's
// paragraph alignment (0 left, 1 right, 2 centre, 3 justified); the table is its own inverse, anything else is 0.
int64_t FMAlignmentForNSTextAlignnent(int64_t alignment);

// The rectangle, in the transform's target space, that the layer and its subtree may paint (shadows included),
// or the null rectangle.
CGRect recursiveVisualExtents(const FMLayer* layer, const CGAffineTransform& transform);

// Draws the layer (and its subtree when asked) into the context in the layer's coordinates, through the
// context's current transformation and clip.
void CGContextDrawLayerHierarchy(const FMLayer* layer, bool drawSublayers, cairo_t* context,
                                 PicturesAtHand* atHand = nullptr);

// Bitmaps larger than this on a side (or than kMaxRasterPixels in all) are not made: the drawing functions below
// answer no image for them.
inline constexpr int kMaxRasterSide = 32767;
inline constexpr int64_t kMaxRasterPixels = int64_t(1) << 28;

// A new bitmap of the given pixel size (each side rounded up, at least 1) with the layer drawn through the
// transform (from layer coordinates to pixels, origin at the top-left). None when the size is too large.
CGImageRef _createCGImageWithSize(const FMLayer& layer, CGSize pixelSize, const CGAffineTransform& transform,
                                  bool drawSublayers, PicturesAtHand* atHand = nullptr);

// The layer and all its sublayers in world space at one pixel per point, over the integral rectangle of what
// they paint (at least 1 x 1). A layer without a parent is cut to its own rectangle, as a screen is. Pictures are
// made on the spot unless `atHand` is given.
CGImageRef createCGImage(const FMLayer& layer, PicturesAtHand* atHand = nullptr);

// A bitmap with the size in points it is shown at (the platform's image of several pixels a point).
struct FMLayerImage {
    CGImageRef bitmap;
    CGSize size;
};
// The layer aspect-fitted into the point size at the given pixels per point (below 1 counts as 1), drawn from its
// own origin (whatever lies outside its rectangle, a shadow for one, is cut).
FMLayerImage imageWithPointSize(const FMLayer& layer, CGSize pointSize, double pixelsPerPoint, bool drawSublayers,
                                PicturesAtHand* atHand = nullptr);

// The file name a layer renders to: the layer's name without / \ ? % * | " < > and control characters, cut to at
// most 200 bytes (at a character boundary), with ".png"; none when nothing is left.
std::optional<std::string> renderFileNameForLayerName(const std::string& name);

// Writes the layer's image (createCGImage) as a PNG file named after the layer into the directory, with " 2",
// " 3", ... added when the name is taken. Answers the file's path, or none with the error (nothing to name the
// file after, no image, or the write failed).
std::optional<std::string> renderToDirectory(const FMLayer& layer, const std::string& directory,
                                             Error* error = nullptr);

}  // namespace fm
