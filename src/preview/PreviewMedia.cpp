/*
 * Connects a simulation's media layers to video players, and the renderer's texture requests to
 * the picture cache and GL. playerForLayer finds or makes a layer's player in the layer-to-player
 * map, borrowing pooled SmoothSeekPlayers for the preview. The three preview_mediaLayer callbacks,
 * reached through previewMediaInterface with a MediaHost as context, make, play, pause, seek or
 * give back those players. common_textureForLayer answers each layer's texture from an image's
 * cached picture texture or a player's current frame. Decoded BGRA frames reach 2D textures
 * through a converter program and framebuffer kept per GL context.
 */
#include "preview/PreviewMedia.h"

#include <epoxy/gl.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/Conversion.h"
#include "engine/Render.h"
#include "model/FMImage.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/PictureCache.h"
#include "util/Assert.h"
#include "util/Map.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// Lets a layer that cannot be seen keep or get a player so its sound goes on; a volume of 0.05 or
// less counts as silent.
bool isAudible(const Layer* layer, const FMImage* image) {
    return layer->media_playing && layer->basic.media_volume > 0.05f && image->audioTrackAvailable() != 2;
}

// The platform time of a number of seconds at a timescale, to the nearest unit (a layer's media time is a float:
// 0.9 s is 0.899999976, which truncated to 1/60 s would show the frame before).
MediaTime mediaTime(double seconds, int32_t timescale) {
    return MediaTime::make(std::llround(seconds * timescale), timescale);
}

MediaHost* hostOf(void* context) {
    // Every media callback gets its MediaHost through the context pointer that
    // previewMediaInterface sets; a null one is a programming error.
    FM_ASSERT(context && "media callback without its view");
    return static_cast<MediaHost*>(context);
}

}  // namespace

VideoSource* playerForLayer(const VideoSourceClass* sourceClass, Map* map,
                            const std::vector<std::shared_ptr<FMImage>>& FMImages_sb, Layer* layer, bool mayCreate,
                            bool mayEvict, double mediaTimeSeconds) {
    // A mapped player is returned as it is, whatever the flags: it is neither replaced nor sought
    // here.
    if (auto* existing = map_get_ptr<VideoSource>(map, layer)) return existing;
    // asset_index counts from 1: 0 means no asset, and an index past the vector has no image.
    if (layer->basic.asset_index == 0 || layer->basic.asset_index > FMImages_sb.size()) return nullptr;
    FMImage* image = FMImages_sb[layer->basic.asset_index - 1].get();
    if (!image) return nullptr;
    // Where making a player is not allowed, an audible layer still gets one.
    if (!mayCreate && !isAudible(layer, image)) return nullptr;
    VideoSource* player = nullptr;
    if (sourceClass == &kSmoothSeekPlayerClass) {
        // The pool lends a player for this layer (mayEvict is passed on) and it is given the
        // image's asset; null from the pool leaves the layer without a player.
        SmoothSeekPlayer* lent = PlayerPool::pool().playerForLayer(layer, map, mayEvict);
        if (!lent) return nullptr;
        lent->replaceCurrentItemWithPlayerItem(image->mediaAsset());
        player = lent;
    } else {
        player = sourceClass->initWithAsset(image->mediaAsset());
        if (!player) return nullptr;
    }
    // A new player starts at the layer's media time, in units of 1/60 s.
    player->seekToTime(mediaTime(mediaTimeSeconds, 60), MediaTime::zero(), MediaTime::zero());
    // Only a different player that was mapped before is released; the same pointer put again is
    // kept.
    if (auto* replaced = map_put_ptr<VideoSource>(map, layer, player); replaced && replaced != player)
        replaced->releaseFromMap();
    return player;
}

void preview_mediaLayerAdded(Layer* layer, Simulation* sim, void* context) {
    MediaHost* host = hostOf(context);
    DocumentMappings* mappings = host->mediaMappings();
    if (!mappings) return;
    const double t = sim_calculate_media_time(sim, layer);
    // New pooled players are made only while fewer than 6 are in use; beyond that only audible
    // layers get one.
    const bool mayCreate = PlayerPool::pool().inUseCount() < 6;
    VideoSource* player = playerForLayer(&kSmoothSeekPlayerClass, host->layerToPlayerMap(),
                                         mappings->retained_FMImages_sb, layer, mayCreate, true, t);
    if (!player) return;
    // Sought again because a player already mapped is returned unsought, then its texture is
    // brought to the layer's frame.
    player->seekToTime(mediaTime(t, 60), MediaTime::zero(), MediaTime::zero());
    player->updateTextureWithSim(sim, layer);
}

// Answers whether the layer is visible, whatever becomes of its player.
bool preview_mediaLayerUpdate(Layer* layer, Simulation* sim, void* context) {
    MediaHost* host = hostOf(context);
    DocumentMappings* mappings = host->mediaMappings();
    if (!mappings) return false;
    const double t = sim_calculate_media_time(sim, layer);
    const bool visible = isLayerVisible(layer);
    // Only a visible layer may make a player here, and mayEvict is false, unlike when a layer is
    // added or drawn for the first time.
    auto* player = static_cast<SmoothSeekPlayer*>(playerForLayer(
        &kSmoothSeekPlayerClass, host->layerToPlayerMap(), mappings->retained_FMImages_sb, layer, visible, false, t));
    if (!player) return visible;
    const FMImage* image = layer->basic.asset_index && layer->basic.asset_index <= mappings->retained_FMImages_sb.size()
                               ? mappings->retained_FMImages_sb[layer->basic.asset_index - 1].get()
                               : nullptr;
    const bool audible = image && isAudible(layer, image);
    // A layer neither seen nor heard gives its player back only when at most one pooled player is
    // free, so hidden layers keep theirs while the pool has room.
    if (!visible && !audible && PlayerPool::pool().freeCount() <= 1) {
        PlayerPool::pool().unusePlayer(player);
        return visible;
    }
    if (!host->isPaused() && layer->media_playing && (visible || audible)) {
        // A loop restarts at the end: its start is decoded before the end comes, so no frame repeats meanwhile.
        player->setPreparesStart(layer->media_loops);
        // A looping item at or past its known duration goes back to 0 before playing on.
        if (player->isItemReady() && layer->media_loops && player->itemDuration() > 0 &&
            player->currentTime() >= player->itemDuration())
            player->seekToTime(MediaTime::make(0, 120), MediaTime::zero(), MediaTime::zero());
        player->setVolume(layer->basic.media_volume);
        player->play();
    } else {
        // Paused, not playing, or neither seen nor heard: the player stops and smooth-seeks to the
        // layer's media time in units of 1/120 s.
        player->pause();
        player->smoothSeekToTime(mediaTime(t, 120));
    }
    return visible;
}

void preview_mediaLayerRemoved(Layer* layer, Simulation*, void* context) {
    MediaHost* host = hostOf(context);
    auto* player = map_get_ptr<VideoSource>(host->layerToPlayerMap(), layer);
    if (!player) return;
    // The map entry goes first; a pooled player then returns to the pool, any other is released
    // from the map.
    map_remove_ptr(host->layerToPlayerMap(), layer);
    if (auto* pooled = dynamic_cast<SmoothSeekPlayer*>(player))
        PlayerPool::pool().unusePlayer(pooled);
    else
        player->releaseFromMap();
}

MediaInterface previewMediaInterface(MediaHost* host) {
    // The host becomes the context each callback is handed back.
    return MediaInterface{preview_mediaLayerAdded, preview_mediaLayerUpdate, preview_mediaLayerRemoved, host};
}

namespace {

// A picture's texture in the shared GL context's objects. The last holder may let it go on any thread: the name is
// deleted by the next renderer to ask for a picture's texture (with a context of the share group current).
struct PictureTexture {
    // The GL name; 0 until uploaded, and the destructor queues nothing for 0.
    uint32_t name = 0;
    // Set by the first draw that needs mipmaps; exchange lets only one caller generate them, and
    // mutable lets that happen through a const texture.
    mutable std::atomic<bool> mipmapped{false};
    ~PictureTexture();
};

// Guards the names that destructors on any thread queue until a renderer deletes them with a
// context current.
std::mutex g_texturesToDelete;
std::vector<uint32_t>& texturesToDelete() {
    static auto* names = new std::vector<uint32_t>;  // never destroyed: textures may go while the process exits
    return *names;
}

PictureTexture::~PictureTexture() {
    if (!name) return;
    std::lock_guard<std::mutex> lock(g_texturesToDelete);
    texturesToDelete().push_back(name);
}

// Swaps the queue out under the lock and deletes outside it, so destructors on other threads wait
// only for the swap; needs a context of the share group current.
void deleteTexturesLetGo() {
    std::vector<uint32_t> names;
    {
        std::lock_guard<std::mutex> lock(g_texturesToDelete);
        names.swap(texturesToDelete());
    }
    if (!names.empty()) glDeleteTextures(GLsizei(names.size()), names.data());
}

// The level of the picture for that size: made now, or with `background` only when at hand (else the nearest one
// at hand).
CGImageRef pictureOfImage(FMImage& image, float width, float height, PictureRequests* background) {
    // Without a background queue, or for an image without a bitmap, the picture for the size is
    // made on the spot.
    if (!background || !image.hasBitmap()) return image.pictureForSize({width, height});
    return background->picture(image, {width, height});
}

// Which level of its chain a picture of the image is, by its size (`otherwise` for one of none: a picture that does
// not decode).
int levelOfPicture(const FMImage& image, const Bitmap& picture, int otherwise) {
    // Walks the chain from level 0 until a level has the picture's exact size or a side reaches 1
    // pixel; 63 bounds the walk. If the levels were 400x200, 200x100 and 100x50, a 200x100 picture
    // would be level 1.
    for (int level = 0; level < 63; ++level) {
        const CGSize size = image.pictureSizeAtLevel(level);
        if (size.width == picture.width && size.height == picture.height) return level;
        if (size.width <= 1 || size.height <= 1) break;
    }
    return otherwise;
}

}  // namespace

PictureRequests::Options previewPictures() {
    PictureRequests::Options options;
    options.rank = PictureRequestPlace::Rank::Preview;
    options.askAgainOnceAnswered = true;
    options.nearestMeanwhile = true;
    return options;
}

uint32_t decodeFromFMAsset(MediaContext* context, ImageRecord* image, FMImage* fmImage, float width, float height) {
    // No texture without a bitmap or a current context; textures let go since the last call are
    // deleted first, while a context is current.
    if (!fmImage || !fmImage->hasBitmap() || !activeContextAvaible()) return 0;
    deleteTexturesLetGo();
    const uint64_t owner = fmImage->pictureCacheOwner();
    int level = fmImage->mipmapLevelForSize({width, height});
    // Cached textures are keyed by the image's owner, the texture kind and the level for the size
    // drawn.
    auto texture = picture_cache::findAs<PictureTexture>({owner, picture_cache::Kind::Texture, uint32_t(level)});
    if (!texture) {
        const CGImageRef picture = pictureOfImage(*fmImage, width, height, context->background);
        if (!picture) return 0;
        // While the level for the size is made, the nearest one at hand: the texture is that level's.
        level = levelOfPicture(*fmImage, *picture, level);
        const picture_cache::Key key{owner, picture_cache::Kind::Texture, uint32_t(level)};
        // The picture's own level may already have a texture, even though the level for the size
        // had none.
        texture = picture_cache::findAs<PictureTexture>(key);
        if (!texture) {
            auto made = std::make_shared<PictureTexture>();
            made->name = textureFromCGImage(picture, false);
            if (!made->name) return 0;
            // GL's mipmaps, when they are made, take a third more.
            const size_t bytes = picture->data.size() + picture->data.size() / 3;
            texture = picture_cache::insertAs<PictureTexture>(key, std::move(made), bytes);
        }
    }
    context->frame_pictures.push_back(texture);
    const CGSize levelSize = fmImage->pictureSizeAtLevel(level);
    // Mipmaps are made once per texture, only when it is drawn smaller than its level on either
    // side, such as a 512x512 level drawn at 300x300; minification then uses them.
    if ((width < levelSize.width || height < levelSize.height) && !texture->mipmapped.exchange(true)) {
        save_glBindTexture2D(texture->name);
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        save_glBindTexture2D(0);
    }
    // Set on every call, cached texture or not.
    image->opaque_rect = fmImage->maxOpaqueFMRect();
    return texture->name;
}

CGImageRef pictureOfAsset(const std::vector<std::shared_ptr<FMImage>>& images, const Layer* layer, float width,
                          float height, PictureRequests* background) {
    const uint16_t asset = layer->basic.asset_index;
    // An index of 0, one past the vector, or a null image gives null.
    if (!asset || asset > images.size() || !images[asset - 1]) return nullptr;
    FMImage& image = *images[asset - 1];
    if (CGImageRef picture = pictureOfImage(image, width, height, background)) return picture;
    // Without a background queue, or without a bitmap, a missing picture stays null; otherwise the
    // request is pending and one transparent pixel is drawn instead.
    if (!background || !image.hasBitmap()) return nullptr;
    // Made once, never freed, and shared by every layer whose picture is not at hand yet.
    static const CGImageRef* const transparent = new CGImageRef(makeImage(Bitmap::make(1, 1)));
    background->drawnInstead(*transparent);
    return *transparent;
}

LayerTexture common_textureForLayer(const VideoSourceClass* sourceClass, MediaContext* context, Layer* layer,
                                    float width, float height) {
    // The texture source needs a simulation, a player map and images, one image per document
    // asset.
    FM_ASSERT(context && context->simulation && context->layer_to_avplayer && context->FMImages_sb);
    RuntimeDocument* doc = context->simulation->document;
    FM_ASSERT(context->FMImages_sb->size() == size_t(sb_count(doc->assets_sb)));
    const LayerTexture none{0, 0, {1, 1}};
    if (layer->basic.asset_index == 0 || layer->basic.asset_index > context->FMImages_sb->size()) return none;
    Asset* asset = &doc->assets_sb[layer->basic.asset_index - 1];
    FMImage* fmImage = (*context->FMImages_sb)[layer->basic.asset_index - 1].get();
    switch (asset->kind) {
    case ASSET_IMAGE: return LayerTexture{decodeFromFMAsset(context, &asset->image, fmImage, width, height), 0, {1, 1}};
    case ASSET_VIDEO: {
        // A video layer is marked visible this frame; one not visible last frame may evict for a
        // player, one already visible may not.
        if (context->visible_this_frame) set_add(context->visible_this_frame, layer);
        const bool wasVisible = context->visible_last_frame && set_contains(context->visible_last_frame, layer);
        VideoSource* player = playerForLayer(sourceClass, context->layer_to_avplayer, *context->FMImages_sb, layer,
                                             true, !wasVisible, sim_calculate_media_time(context->simulation, layer));
        if (player) {
            player->updateTextureWithSim(context->simulation, layer);
            // A player without a texture yet leaves the layer drawn from the asset's picture, as
            // an image is.
            if (player->texture()) return LayerTexture{player->texture(), player->orientation(), {1, 1}};
        }
        return LayerTexture{decodeFromFMAsset(context, &asset->image, fmImage, width, height), 0, {1, 1}};
    }
    // Audio and an out-of-range asset both give the empty texture.
    case ASSET_AUDIO: return none;
    default: FM_ASSERT(false && "asset kind"); return none;
    }
}

LayerTexture preview_textureForLayer(void* context, Layer* layer, float width, float height) {
    return common_textureForLayer(&kSmoothSeekPlayerClass, static_cast<MediaContext*>(context), layer, width, height);
}

// --- Frames into textures ----------------------------------------------------------------------------------------

namespace {

// A quad over the whole viewport; uv runs from 0 to uv_range, the frame's size in pixels, since a
// rectangle texture is sampled in texels.
const char* const kConverterVertex =
    "#version 330\nprecision highp float;\nlayout(location = 0) in vec2 aVertexPosition;\nuniform vec2 uv_range;\n"
    "out vec2 uv;\nvoid main(void) {\n   uv = (aVertexPosition+1.) / 2. * uv_range;\n"
    "   gl_Position = vec4(aVertexPosition, 0,1.0);\n}";
const char* const kConverterFragment =
    "#version 330\nprecision highp float;\nuniform sampler2DRect uSampler;\nin vec2 uv;\nout vec4 fragColor;\n"
    "void main(void) {\n   fragColor = texture(uSampler, uv);\n}";

// The converter's objects. The program is shared between contexts, but framebuffers and vertex arrays are not,
// so each context that converts frames (the shared one, an exporter's own) has its own set.
struct Converter {
    // 0 until compiled and linked; a failed link leaves 0, and the next call tries again.
    GLuint program = 0;
    GLint uv_range = -1;
    GLuint framebuffer = 0, vao = 0, vbo = 0;
};
std::mutex g_convertersMutex;
// Keyed by the context current when a frame is converted.
std::unordered_map<GLContextRef, Converter> g_converters;

Converter& converterOfCurrentContext() {
    static std::once_flag hook;
    // The destroy hook is added once per process; it deletes a dying context's objects and forgets
    // its entry.
    std::call_once(hook, [] {
        addGLContextDestroyHook([](GLContextRef context) {
            std::lock_guard<std::mutex> lock(g_convertersMutex);
            auto it = g_converters.find(context);
            if (it == g_converters.end()) return;
            glDeleteFramebuffers(1, &it->second.framebuffer);
            glDeleteVertexArrays(1, &it->second.vao);
            glDeleteBuffers(1, &it->second.vbo);
            if (it->second.program) glDeleteProgram(it->second.program);
            g_converters.erase(it);
        });
    });
    std::lock_guard<std::mutex> lock(g_convertersMutex);
    // operator[] makes an empty entry for a context seen for the first time, filled below.
    Converter& c = g_converters[currentGLContext()];
    if (c.program == 0) {
        const char* fragment[] = {kConverterFragment, nullptr};
        GLuint program = compileProgram(kConverterVertex, nullptr, fragment);
        glLinkProgram(program);
        if (!checkProgram(program, "video frame converter")) {
            glDeleteProgram(program);  // tried again next time
            // Returned with program 0, which the converter checks before drawing.
            return c;
        }
        c.program = program;
        glUseProgram(program);
        // The sampler reads texture unit 0, where the frame is bound when converting.
        glUniform1i(glGetUniformLocation(program, "uSampler"), 0);
        c.uv_range = glGetUniformLocation(program, "uv_range");
    }
    // The framebuffer, vertex array and buffer are made together, so a framebuffer of 0 stands for
    // all three.
    if (c.framebuffer == 0) {
        static const float vertices[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        glGenFramebuffers(1, &c.framebuffer);
        glGenVertexArrays(1, &c.vao);
        glBindVertexArray(c.vao);
        glGenBuffers(1, &c.vbo);
        glBindBuffer(GL_ARRAY_BUFFER, c.vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glBindVertexArray(0);
    }
    return c;
}

}  // namespace

uint32_t createTargetVideoTextureWithSize(uint32_t width, uint32_t height) {
    FM_ASSERT(width > 0 && height > 0);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    GLint previous = 0;
    // The caller's 2D binding is saved and put back, so this can run in the middle of drawing.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // A single level (base and max 0) keeps the texture complete without mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Storage only: no pixels are uploaded, and the converter fills it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, GLuint(previous));
    return texture;
}

void renderBGRA8SurfaceToTexture(const PixelBuffer* surface, uint32_t* rect_tex, uint32_t* target) {
    FM_ASSERT(surface && rect_tex && target);
    const GLsizei w = surface->width, h = surface->height;
    // An empty frame changes nothing, not even the names.
    if (w <= 0 || h <= 0) return;
    // The frame into the rectangle texture (our frames live in memory, so this is an upload).
    if (*rect_tex == 0) glGenTextures(1, rect_tex);
    glBindTexture(GL_TEXTURE_RECTANGLE, *rect_tex);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Rows are tightly packed at 4 bytes a pixel, with BGRA and 8_8_8_8_REV reading bytes as blue,
    // green, red, alpha.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                 surface->bytes.data());
    // A GL error is printed, and the conversion still goes on.
    if (GLenum error = glGetError(); error != GL_NO_ERROR) std::printf("error %i\n", int(error));

    Converter& c = converterOfCurrentContext();
    // Without the program, nothing is drawn into the target, though the rectangle texture already
    // holds the frame.
    if (c.program == 0) return;
    if (*target != 0) {
        // A target made for frames of another size is made again (a new video in a lent player).
        GLint tw = 0, th = 0, previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, *target);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
        glBindTexture(GL_TEXTURE_2D, GLuint(previous));
        // For example, a 1920x1080 target meeting a 1280x720 frame is deleted and made again at
        // 1280x720.
        if (tw != w || th != h) {
            glDeleteTextures(1, target);
            *target = 0;
        }
    }
    if (*target == 0) *target = createTargetVideoTextureWithSize(uint32_t(w), uint32_t(h));

    // The renderer calls this in the middle of drawing: what it has bound and enabled is put back.
    GLint savedFramebuffer = 0, savedViewport[4] = {}, savedProgram = 0, savedVao = 0, savedActive = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &savedFramebuffer);
    glGetIntegerv(GL_VIEWPORT, savedViewport);
    glGetIntegerv(GL_CURRENT_PROGRAM, &savedProgram);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &savedVao);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &savedActive);
    const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST), scissorTest = glIsEnabled(GL_SCISSOR_TEST);
    glUseProgram(c.program);
    glBindVertexArray(c.vao);
    glUniform2f(c.uv_range, float(w), float(h));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_RECTANGLE, *rect_tex);
    glBindFramebuffer(GL_FRAMEBUFFER, c.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *target, 0);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, w, h);
    // Four vertices as a strip cover the viewport, writing every texel of the target.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glEnable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(savedFramebuffer));
    glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    if (depthTest) glEnable(GL_DEPTH_TEST);
    if (scissorTest) glEnable(GL_SCISSOR_TEST);
    glBindVertexArray(GLuint(savedVao));
    glUseProgram(GLuint(savedProgram));
    // The active unit is put back last, after the rectangle texture was unbound on unit 0.
    glActiveTexture(GLenum(savedActive));
}

}  // namespace fm
