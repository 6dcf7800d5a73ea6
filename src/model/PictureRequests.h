#pragma once
// Asking for pictures whose pixels are not at hand, and the one order in which they are made.
//
// The levels of pictures' mipmap chains that are asked for (FMImage::mipmapImageAtLevel) and not at hand are made in
// the background, on the "Mipmap Queue", by as many tasks at a time as there are cores, in this order: the preview's
// pictures first (the screen it plays), then the canvas's pictures in its view, largest on screen first, then every
// other request (layer icons, the asset well, a video's first frame) in the order they came. Nothing is made of a
// canvas picture out of view: a request whose picture is out of view when it is made, or has left the view by its
// turn, is dropped (its layer asks again once the view has moved); a scroll or zoom of the canvas places what waits
// again (reorderPictureRequests).
//
// PictureRequests is the picture at hand, else a request for it, of a view that draws pictures without waiting for
// them (the preview's frames, the layer list's icons, a save's thumbnail): it answers the level for the size drawn
// when its pixels are at hand and asks for it once when they are not, and the view draws again as levels come.
//
// Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMImage;
class Object;

// Where a request waits in the order above.
struct PictureRequestPlace {
    enum class Rank : uint8_t { Preview, Canvas, Other };
    Rank rank = Rank::Other;
    // How many pixels of the picture show on screen now, 0 when none: asked when the request is made and whenever
    // what waits is placed again. A request answering 0 is dropped. None: the request is not placed by its size.
    std::function<double()> onScreen;
    // Called instead of the request's callback when it is dropped (nothing was made).
    std::function<void()> dropped;
    // Called with another level of the picture made while the request waits behind it (main thread): a view that
    // draws the nearest level at hand meanwhile may hold it and draw again.
    std::function<void(const CGImageRef&)> otherLevelMade;
};

// Places every request waiting again by what its `onScreen` answers now, dropping those out of view (a scroll or zoom
// moved the canvas).
void reorderPictureRequests();

// Runs `work` on the "Mipmap Queue" in its turn (see above), or calls the place's `dropped` when it is dropped before
// its turn. For FMImage's requests.
void makePictureInTurn(PictureRequestPlace place, std::function<void()> work);

// How many requests wait in the order above (tests).
size_t pictureRequestsWaiting();

class PictureRequests : public std::enable_shared_from_this<PictureRequests> {
public:
    struct Options {
        PictureRequestPlace::Rank rank = PictureRequestPlace::Rank::Other;
        // A level asked for is asked for again once it has come and is no longer at hand (the picture cache let it
        // go): a view that draws frame after frame, the preview. Otherwise each level is asked for once for as long as
        // the requests live: a drawing made once, an icon. Either way a level that could not be made (memory short for
        // its decode) is asked for again by the next drawing that lacks it.
        bool askAgainOnceAnswered = false;
        // Where the level for the size is not at hand, the nearest level at hand (a larger one first) is drawn
        // meanwhile, and `arrived` is called also when another level of the picture is made while the request
        // waits (another view's); otherwise nothing is drawn (the layer's fill shows).
        bool nearestMeanwhile = false;
    };
    // `arrived` is called as each level asked for comes, to draw again. Without it nothing is asked for: only the
    // levels at hand are drawn.
    explicit PictureRequests(Options options, std::function<void()> arrived = {});

    // The picture's level for drawing it `pixels` large (FMImage::pictureForSize) when its pixels are at hand, else
    // as the options say, asking for it. The answer is held until the next frameDrawn.
    CGImageRef picture(FMImage& image, CGSize pixels);
    // Notes a picture the view draws in place of one not at hand besides the levels `picture` answers (a
    // transparent one, so that the layer's fill shows): held, and its copies let go, as the nearest level drawn
    // meanwhile is.
    void drawnInstead(const CGImageRef& picture);
    // Whether a drawing lacked a level since the last frameDrawn, and how many levels asked for have not come yet.
    bool lacked() const { return lacked_; }
    int outstanding() const { return outstanding_; }
    // A frame has been drawn: only what it drew stays held (what came for it among them), not what earlier ones drew.
    // What the frame before drew in place of a level not at hand (the nearest level, scaled) and this one no longer
    // draws (its own level came, or the layer is gone) has its renderers' copies let go now
    // (picture_cache::forgetCopiesOf: a raster of the layer drawn from it, a large level's cairo surface), not when
    // the cache next needs the room. A drawing made once never calls it: what it drew and what came for it stay held
    // as long as the requests live.
    void frameDrawn();
    // While the requests are held (the window's first frame under way), levels not at hand are only noted; they are
    // asked for once let go (those whose picture is gone by then are not).
    void holdRequests() { holding_ = true; }
    void letGoOfRequests();
    bool holdsRequests() const { return holding_; }

private:
    using Key = std::pair<uint64_t, int>;  // picture cache owner, level
    void ask(FMImage& image, int level, Key key);
    struct HeldRequest {
        std::weak_ptr<Object> image;
        int level;
        Key key;
    };
    Options options_;
    std::function<void()> arrived_;
    std::vector<Key> asked_;
    std::vector<HeldRequest> heldRequests_;
    std::vector<CGImageRef> drawn_, held_;
    std::vector<CGImageRef> drawnInstead_, heldInstead_;  // of drawn_ and held_, those drawn in place of a level
    int outstanding_ = 0;
    bool lacked_ = false;
    bool holding_ = false;
};

}  // namespace fm
