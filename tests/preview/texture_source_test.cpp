// The texture source of the preview's renderer over a running simulation: images (the level of their chain for the
// size drawn, kept in the picture cache and held by the frame; the nearest level at hand meanwhile), videos (the still
// image until the player has a frame, then the frame), audio (no texture), and the players given back when the
// simulation lets its layers go.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "engine/Conversion.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/net/URL.h"
#include "preview/PreviewMedia.h"
#include "preview_support.h"
#include "support/media_fixtures.h"
#include "support/prototype_media.h"
#include "util/Map.h"

namespace fm {
namespace {

struct Host : MediaHost {
    Map players{};
    DocumentMappings* mappings = nullptr;
    bool paused = true;
    Map* layerToPlayerMap() override { return &players; }
    bool isPaused() const override { return paused; }
    DocumentMappings* mediaMappings() override { return mappings; }
};

TEST(TextureSource, ImagesVideosAndSound) {
    auto media = testing::makeFixtureMedia();
    ASSERT_TRUE(media.image && media.video && media.audio);
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("M", CGSize{200, 200});
    for (const auto& asset : {media.image, media.video, media.audio}) {
        auto layer = FMLayer::layerWithImage(asset);
        layer->setMediaPaused(true);
        screen->addSublayer(layer);
    }
    prototype->addScreen(screen);
    RuntimeDocument doc{};
    DocumentMappings mappings;
    document_init(&doc);
    ASSERT_TRUE(createDocumentFromFMDocument(prototype, &doc, &mappings));
    Host host;
    host.mappings = &mappings;
    pushFablemarkGLContext();
    Simulation sim{};
    sim_init(&sim, &doc, previewMediaInterface(&host));
    sim_transition_to(&sim, sim.runtime_root, map_get_ptr<Layer>(&mappings.FMLayerToLayer, screen.get()), false);
    Layer* image = sim.runtime_root->basic.first_child;
    ASSERT_TRUE(image && image->next && image->next->next);
    Layer* video = image->next;
    Layer* sound = video->next;
    EXPECT_EQ(PlayerPool::pool().inUseCount(), 2) << "video and sound take players as they appear (fewer than 6 lent)";

    Set thisFrame{};
    MediaContext ctx{&sim, &host.players, nullptr, &thisFrame, &mappings.retained_FMImages_sb};
    const ImageRecord& record = doc.assets_sb[image->basic.asset_index - 1].image;
    auto textureWidth = [](uint32_t texture) {
        GLint width = 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glBindTexture(GL_TEXTURE_2D, 0);
        return width;
    };
    LayerTexture t = preview_textureForLayer(&ctx, image, float(record.pixel_width), float(record.pixel_height));
    ASSERT_NE(t.texture, 0u);
    EXPECT_EQ(textureWidth(t.texture), GLint(record.pixel_width)) << "drawn at its size: the picture";
    // Drawn half as large (and smaller still in height): its first halving; again: the same texture.
    const LayerTexture smaller = preview_textureForLayer(&ctx, image, record.pixel_width / 2.0f, 10);
    EXPECT_NE(smaller.texture, t.texture);
    EXPECT_EQ(textureWidth(smaller.texture), GLint((record.pixel_width + 1) / 2));
    EXPECT_EQ(preview_textureForLayer(&ctx, image, record.pixel_width / 2.0f, 10).texture, smaller.texture);
    EXPECT_EQ(ctx.frame_pictures.size(), 3u) << "the frame holds what it draws with";
    EXPECT_EQ(record.texture, 0u) << "the picture cache keeps the textures, not the runtime copy";

    const LayerTexture none = preview_textureForLayer(&ctx, sound, 100, 100);
    EXPECT_EQ(none.texture, 0u);

    // The video without a player (a source that makes none): its still image.
    static const VideoSourceClass noPlayers = {"none", [](std::shared_ptr<MediaAsset>) {
                                                   return static_cast<VideoSource*>(nullptr);
                                               }};
    Map noPlayerMap{};
    MediaContext bare{&sim, &noPlayerMap, nullptr, nullptr, &mappings.retained_FMImages_sb};
    const LayerTexture stillTexture = common_textureForLayer(&noPlayers, &bare, video, 64, 48);
    EXPECT_NE(stillTexture.texture, 0u);
    EXPECT_EQ(bare.frame_pictures.size(), 1u);
    map_destroy(&noPlayerMap);
    // With the preview's player: its frame once decoded.
    auto* player = map_get_ptr<VideoSource>(&host.players, video);
    ASSERT_TRUE(player);
    ASSERT_TRUE(runMainLoopUntil([&] {
        const LayerTexture t = preview_textureForLayer(&ctx, video, 64, 48);
        return t.texture != 0 && t.texture == player->texture();
    }));
    EXPECT_TRUE(set_contains(&thisFrame, video));

    set_destroy(&thisFrame);
    sim_destroy(&sim);  // the removal callbacks give the player back
    EXPECT_EQ(PlayerPool::pool().inUseCount(), 0);
    EXPECT_EQ(map_count(&host.players), 0u);
    map_destroy(&host.players);
    popFablemarkGLContext();
    document_destroy(&doc);
    mappings_destroy(&mappings);
}

GLint textureWidth(uint32_t texture) {
    GLint width = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glBindTexture(GL_TEXTURE_2D, 0);
    return width;
}

// The preview's GL route: a picture whose level for the size drawn is not at hand is drawn from the nearest level at
// hand (here one the canvas holds), with that level's own texture, and from its own level's texture once made.
TEST(TextureSource, APictureIsDrawnFromTheNearestLevelAtHandUntilItsOwnIsMade) {
    const std::string path = testing::mediaFixtureDir() + "/levels.png";
    Bitmap pixels = Bitmap::make(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) pixels.pixel(x, y)[0] = uint8_t(4 * x), pixels.pixel(x, y)[3] = 255;
    ASSERT_TRUE(testing::writeFileBytes(path, *encodePNG(pixels)));
    const auto image = FMImage::imageWithURL(URL::fileURLWithPath(path));
    ASSERT_TRUE(image);
    const CGImageRef canvasLevel = image->pictureAtLevel(2);
    ASSERT_FALSE(image->pictureAtHandForSize({64, 64}));
    pushFablemarkGLContext();
    int arrived = 0;
    auto pictures = std::make_shared<PictureRequests>(previewPictures(), [&] { ++arrived; });
    MediaContext ctx{nullptr, nullptr, nullptr, nullptr, nullptr};
    ctx.background = pictures.get();
    ImageRecord record{};
    const uint32_t meanwhile = decodeFromFMAsset(&ctx, &record, image.get(), 64, 64);
    EXPECT_EQ(textureWidth(meanwhile), 16) << "the level the canvas holds";
    pictures->frameDrawn();
    ctx.frame_pictures.clear();
    ASSERT_TRUE(runMainLoopUntil([&] { return arrived > 0; }, 120)) << "its own level never came";
    EXPECT_EQ(textureWidth(decodeFromFMAsset(&ctx, &record, image.get(), 64, 64)), 64);
    EXPECT_EQ(decodeFromFMAsset(&ctx, &record, image.get(), 16, 16), meanwhile) << "the texture of level 2";
    ctx.frame_pictures.clear();
    popFablemarkGLContext();
}

}  // namespace
}  // namespace fm
