#pragma once
// The preview's media: finding a layer's player, the three media callbacks of a simulation, the texture source
// the renderer asks for a layer's image or current video frame, and the copy of a decoded frame into a 2D
// texture through the "video frame converter" program. Main thread with a GL context current.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "model/PictureRequests.h"
#include "preview/SmoothSeekPlayer.h"

namespace fm {

class FMImage;
class Object;

// The preview's pictures (main thread): a frame draws the pictures whose pixels are at hand and asks for each other one
// once, first in the queue of pictures to make; the frame is drawn without them meanwhile (the layer's fill shows)
// and again as each comes. What the last frame drew, and what came since, is held until the next frame is drawn, so
// that a picture made is drawn even where the picture cache does not keep it.
PictureRequests::Options previewPictures();

// The user data of the texture source; the preview builds one a frame.
struct MediaContext {
    Simulation* simulation;                                    // required
    Map* layer_to_avplayer;                                    // required: Layer* -> VideoSource*
    const Set* visible_last_frame;                             // may be null
    Set* visible_this_frame;                                   // may be null
    const std::vector<std::shared_ptr<FMImage>>* FMImages_sb;  // one per runtime asset
    // The pictures' textures the frame draws with, held until it is drawn (the picture cache keeps them, or lets
    // them go, only as long as no frame holds them). A renderer that draws many frames with one context clears it
    // after each.
    std::vector<std::shared_ptr<const void>> frame_pictures = {};
    // Where pictures not at hand are made in the background while the frame is drawn without them (the preview);
    // without it they are made on the spot.
    PictureRequests* background = nullptr;
};

// What the media callbacks need of the view that runs the simulation (the preview view; tests give their own).
class MediaHost {
public:
    virtual ~MediaHost() = default;
    virtual Map* layerToPlayerMap() = 0;
    virtual bool isPaused() const = 0;
    virtual DocumentMappings* mediaMappings() = 0;  // null: no mappings
};

// The one lookup of a layer's player; see the source for the rules.
VideoSource* playerForLayer(const VideoSourceClass* sourceClass, Map* map,
                            const std::vector<std::shared_ptr<FMImage>>& FMImages_sb, Layer* layer, bool mayCreate,
                            bool mayEvict, double mediaTimeSeconds);

// The simulation's media interface for a MediaHost (context: the MediaHost*).
void preview_mediaLayerAdded(Layer* layer, Simulation* sim, void* context);
bool preview_mediaLayerUpdate(Layer* layer, Simulation* sim, void* context);
void preview_mediaLayerRemoved(Layer* layer, Simulation* sim, void* context);
MediaInterface previewMediaInterface(MediaHost* host);

// The texture of a layer's asset at the pixel size it is about to be drawn at.
LayerTexture common_textureForLayer(const VideoSourceClass* sourceClass, MediaContext* context, Layer* layer,
                                    float width, float height);
// common_textureForLayer with SmoothSeekPlayer: the preview's texture callback (context: a MediaContext*).
LayerTexture preview_textureForLayer(void* context, Layer* layer, float width, float height);

// Copies a single-plane BGRA frame into `*target` (a 2D texture) through the rectangle texture `*rect_tex`;
// names of 0 are made on the spot and written back. A target of another size than the frame is made again.
void renderBGRA8SurfaceToTexture(const PixelBuffer* surface, uint32_t* rect_tex, uint32_t* target);
// A 2D RGBA texture without mipmaps, linear, clamped to the edge; both sides non-zero.
uint32_t createTargetVideoTextureWithSize(uint32_t width, uint32_t height);
// Makes an image record ready to draw: the texture of an image asset's picture to draw `width` x `height` pixels
// large, the level of its chain for that size (uploaded once and kept in the process's picture cache), with GL
// mipmaps when it is drawn smaller than that level (the size drawn decides both, where a flag asked for mipmaps);
// held in `context->frame_pictures`. The record gets the picture's opaque rectangle. 0 without a picture or a
// current context.
uint32_t decodeFromFMAsset(MediaContext* context, ImageRecord* image, FMImage* fmImage, float width, float height);
// The picture of a layer's image asset (`images`: one per runtime asset) at the size it is drawn, for the cairo
// route; null without one. With `background`, a picture not at hand is made there, and meanwhile the answer is the
// nearest level at hand, else one transparent pixel (the layer shows its fill), drawn in its place (`drawnInstead`).
CGImageRef pictureOfAsset(const std::vector<std::shared_ptr<FMImage>>& images, const Layer* layer, float width,
                          float height, PictureRequests* background = nullptr);

}  // namespace fm
