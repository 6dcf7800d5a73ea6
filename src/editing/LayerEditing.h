#pragma once
// The editor's questions to layers: handles, neighbours, resizing about a fixed point, ancestry, and the
// making of a media asset from a pasteboard item. Normalized coordinates run from 0 to 1 across a layer's
// width and height.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class PasteboardItem;

// Layers can always be dragged; screens only when the user default "movable_artboards" is on.
bool isUserPositionable(const FMLayer& layer);
// The layer's siblings (without the layer) followed by its parent; empty for a layer without a parent.
FMLayerList neighbors(const FMLayer& layer);
// A canvas point in the layer's normalized space.
CGPoint normalizedPositionForLocation(const FMLayer& layer, CGPoint location);
// The normalized position of the handle (corner or edge midpoint) nearest a canvas point: on the nearer edge,
// at the nearest of its three places. A layer without a normalized position (zero size) gives the centre.
CGPoint nearestHandleToLocation(const FMLayer& layer, CGPoint location);
// Resizes the layer so that the point at the normalized origin stays where it is; the sublayers keep their
// place on the canvas. A screen also holds its component's instances in place.
void setSizeWithOrigin(const FMLayerPtr& layer, CGSize size, CGPoint origin);
// Runs the block, then moves the layer so that its point at the normalized origin is where it was.
void lockOrigin(const FMLayerPtr& layer, CGPoint origin, const std::function<void()>& block);
// The unrotated top-left corner in parent coordinates.
CGPoint untransformedPosition(const FMLayer& layer);
// Whether `other` is the layer itself or one of its ancestors.
bool isDesendentOfLayer(const FMLayer& layer, const FMLayer* other);

// The layer whose centre is nearest the canvas point (the first on a tie); null for an empty list.
FMLayerPtr layerNearLocation(const FMLayerList& layers, CGPoint location);
// Runs the block once (not at all for an empty list), then moves each layer so that its point at the
// normalized origin keeps its place in the parent.
void lockOriginsOfLayers(const FMLayerList& layers, const std::function<void()>& block, CGPoint origin);

// The file URL an item carries ("public.file-url"), as a file path URL; none for items without one and for
// URLs that do not name a local file.
std::optional<std::string> fileURLFromPasteboardItem(const PasteboardItem& item);
// A media asset from a pasteboard item: the file it names, else its image data, else its audio data. A picture
// larger than a document takes, or a picture or sound larger than a paste reads (its data marked too large), is
// refused (nullptr, with `refusal` set to the error to show, when given: the pixels or the bytes over the limit).
// From an item given to it, the picture's bytes are moved into the asset, not copied.
FMImagePtr imageWithPasteboardItem(const PasteboardItem& item, Error* refusal = nullptr);
FMImagePtr imageWithPasteboardItem(PasteboardItem&& item, Error* refusal = nullptr);
// The pixels the picture of a pasteboard item claims in its header (PNG or JPEG data, or a PNG file it names),
// without decoding it; 0 when no header tells.
uint64_t claimedPixelsOfPasteboardItem(const PasteboardItem& item);
// What a paste checks of an item before it reaches the main thread (it decodes: off the main thread): PNG data that
// does not decode, as a JPEG that does not decode, gives no picture: its type is left with no data, so the paste
// tells "The picture could not be read" unless something else of the item pastes. PNG data that decodes keeps what
// was decoded with the item (FMImage::decodeAhead), for the asset imageWithPasteboardItem makes of it. A PNG larger
// than a document takes is not decoded (it is refused by its header). Once `stopped` holds true (the paste is
// cancelled, replaced, or the program ends) the decode ends within a row and the item is left as it is.
void checkPastedPicture(PasteboardItem& item, const std::atomic<bool>& stopped);
// The most bytes of a picture or sound a paste reads from the clipboard: the largest still-image file the program
// reads, which holds the largest picture a document takes uncompressed.
uint64_t mostPastedMediaBytes();

}  // namespace fm
