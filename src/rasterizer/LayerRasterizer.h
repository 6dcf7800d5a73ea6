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
// the levels at hand (PictureRequests made with picturesAtHand()); the others (exports) have the levels made on the
// spot. A drawing on the spot that cannot have the memory for a picture (its level's decode, its copy in cairo's
// order) or for the image it draws throws std::bad_alloc, so that the export fails for want of memory rather than
// leaving the picture out; drawings from the levels at hand leave out what they cannot have.
//
// The model is only read, never changed. Main thread (the model's).
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/PictureRequests.h"
#include "platform/foundation/Error.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMImage;
class FMLayer;

// The pictures of drawings that must not wait for them: the levels at hand (a request for each level lacked, made
// with `arrived`), the nearest level at hand standing in meanwhile.
PictureRequests::Options picturesAtHand();

// Converts between the document's text alignment (0 left, 1 centre, 2 right, 3 justified) and the platform's
// paragraph alignment (0 left, 1 right, 2 centre, 3 justified); the table is its own inverse, anything else is 0.
int64_t FMAlignmentForNSTextAlignnent(int64_t alignment);

// The rectangle, in the transform's target space, that the layer and its subtree may paint (shadows included),
// or the null rectangle.
CGRect recursiveVisualExtents(const FMLayer* layer, const CGAffineTransform& transform);

// Draws the layer (and its subtree when asked) into the context in the layer's coordinates, through the
// context's current transformation and clip.
void CGContextDrawLayerHierarchy(const FMLayer* layer, bool drawSublayers, cairo_t* context,
                                 PictureRequests* atHand = nullptr);

// Bitmaps larger than this on a side (or than kMaxRasterPixels in all) are not made: the drawing functions below
// answer no image for them.
inline constexpr int kMaxRasterSide = 32767;
inline constexpr int64_t kMaxRasterPixels = int64_t(1) << 28;

// A new bitmap of the given pixel size (each side rounded up, at least 1) with the layer drawn through the
// transform (from layer coordinates to pixels, origin at the top-left). None when the size is too large.
CGImageRef _createCGImageWithSize(const FMLayer& layer, CGSize pixelSize, const CGAffineTransform& transform,
                                  bool drawSublayers, PictureRequests* atHand = nullptr);

// The layer and all its sublayers in world space at one pixel per point, over the integral rectangle of what
// they paint (at least 1 x 1). A layer without a parent is cut to its own rectangle, as a screen is. Pictures are
// made on the spot unless `atHand` is given.
CGImageRef createCGImage(const FMLayer& layer, PictureRequests* atHand = nullptr);

// A bitmap with the size in points it is shown at (the platform's image of several pixels a point).
struct FMLayerImage {
    CGImageRef bitmap;
    CGSize size;
};
// The layer aspect-fitted into the point size at the given pixels per point (below 1 counts as 1), drawn from its
// own origin (whatever lies outside its rectangle, a shadow for one, is cut).
FMLayerImage imageWithPointSize(const FMLayer& layer, CGSize pointSize, double pixelsPerPoint, bool drawSublayers,
                                PictureRequests* atHand = nullptr);

// The file name a layer renders to: the layer's name without / \ ? % * | " < > and control characters, cut to at
// most 200 bytes (at a character boundary), with ".png"; none when nothing is left.
std::optional<std::string> renderFileNameForLayerName(const std::string& name);

// Writes the layer's image (createCGImage) as a PNG file named after the layer into the directory, with " 2",
// " 3", ... added when the name is taken. Answers the file's path, or none with the error (nothing to name the
// file after, no image, "There was not enough memory to export it.", or the write failed).
std::optional<std::string> renderToDirectory(const FMLayer& layer, const std::string& directory,
                                             Error* error = nullptr);

}  // namespace fm
