/*
 * Tests that an FMDocument builds its runtime copy only when regeneratedDocument is asked for
 * after setPrototype or screenEdited, and posts kDocumentWillMutateNotification once for each
 * rebuild. The tests check which GL textures each rebuild keeps: an image still on a layer keeps
 * its texture, while an image no longer used, or a document that ends, has its texture deleted.
 * The helpers assume that asset i of the runtime copy belongs to entry i of the mappings'
 * retained_FMImages_sb. A prototype nested too deep for the runtime gives an empty copy and a
 * conversion error until an edit fixes it.
 */
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <vector>

#include "document/FMDocument.h"
#include "engine/Conversion.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/gl/GLContext.h"
#include "support/prototype_fixtures.h"
#include "util/StretchyBuffer.h"

namespace fm {
namespace {

// Every pixel gets the given value in its first byte, zeros in the next two and 255 in the last,
// so the sizes and values in the tests give distinct images.
FMImagePtr solidImage(uint8_t red, int width, int height) {
    Bitmap bitmap = Bitmap::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            p[0] = red, p[1] = 0, p[2] = 0, p[3] = 255;
        }
    return FMImage::imageWithCGImage(makeImage(std::move(bitmap)), 1);
}

// Stands in for the renderer's texture source: uploads the texture of every image asset that has none yet and
// counts the uploads.
int uploadMissingTextures(RuntimeDocument* doc, const DocumentMappings* mappings) {
    int uploads = 0;
    // GL calls run between a push and a pop of the Fablemark context, so the textures made here
    // and the names checked by isTexture come from that one context.
    pushFablemarkGLContext();
    for (int32_t i = 0; i < sb_count(doc->assets_sb); ++i) {
        Asset& asset = doc->assets_sb[i];
        // Assets that already have a texture are skipped, so a count of 0 after a rebuild shows
        // that every texture was carried over into the new copy.
        if (asset.kind != ASSET_IMAGE || asset.image.texture) continue;
        // Entry i of the retained images is the image behind asset i, and that image is uploaded.
        asset.image.texture = textureFromCGImage(mappings->retained_FMImages_sb[size_t(i)]->CGImage(), false);
        ++uploads;
    }
    popFablemarkGLContext();
    return uploads;
}

bool isTexture(uint32_t name) {
    pushFablemarkGLContext();
    const bool is = glIsTexture(name);
    popFablemarkGLContext();
    return is;
}

// Calling regeneratedDocument first rebuilds a stale copy. An image that is not retained gives 0,
// which the callers' ASSERT_NE treats as a failure.
uint32_t textureOf(FMDocument& document, const FMImagePtr& image) {
    RuntimeDocument* doc = document.regeneratedDocument();
    const auto& retained = document.documentMappings()->retained_FMImages_sb;
    for (size_t i = 0; i < retained.size(); ++i)
        if (retained[i] == image) return doc->assets_sb[i].image.texture;
    return 0;
}

TEST(RuntimeCopy, RebuildsLazilyAndKeepsTexturesOfImagesStillInUse) {
    auto red = solidImage(255, 4, 4), dark = solidImage(60, 2, 3);
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    prototype->addScreen(screen);
    auto redLayer = FMLayer::layerWithImage(red);
    auto darkLayer = FMLayer::layerWithImage(dark);
    // This layer has no image, so the screen gives two image assets, not three.
    auto plain = testing::makeLayer("Plain");
    screen->addSublayer(darkLayer);
    screen->addSublayer(redLayer);
    screen->addSublayer(plain);

    auto document = std::make_shared<FMDocument>();
    // Each rebuild posts one will-mutate notification naming the prototype, so this counter shows
    // how many rebuilds ran.
    int willMutate = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(kDocumentWillMutateNotification, prototype.get(),
                                                                 [&](const Notification& n) {
                                                                     EXPECT_EQ(n.objectAs<FMPrototype>(), prototype);
                                                                     ++willMutate;
                                                                 });
    document->setPrototype(prototype);
    // setPrototype only marks the copy stale; the rebuild and its notification wait for
    // regeneratedDocument.
    EXPECT_FALSE(document->documentIsUpToDate());

    RuntimeDocument* doc = document->regeneratedDocument();
    EXPECT_EQ(willMutate, 1);
    ASSERT_EQ(sb_count(doc->assets_sb), 2);
    EXPECT_EQ(uploadMissingTextures(doc, document->documentMappings()), 2);
    const uint32_t redTexture = textureOf(*document, red), darkTexture = textureOf(*document, dark);
    ASSERT_NE(redTexture, 0u);
    ASSERT_NE(darkTexture, 0u);
    EXPECT_EQ(willMutate, 1) << "asking again without an edit rebuilds nothing";

    // An edit that changes no image: the rebuilt copy has the same textures and needs no upload.
    plain->setOpacity(0.5f);
    // Marking the screen as edited makes the next regeneratedDocument rebuild, which is counted as
    // willMutate 2.
    document->screenEdited(screen.get());
    doc = document->regeneratedDocument();
    EXPECT_EQ(willMutate, 2);
    EXPECT_EQ(uploadMissingTextures(doc, document->documentMappings()), 0);
    EXPECT_EQ(textureOf(*document, red), redTexture);
    EXPECT_EQ(textureOf(*document, dark), darkTexture);
    EXPECT_TRUE(isTexture(redTexture));
    EXPECT_TRUE(isTexture(darkTexture));

    // The only layer of the dark image goes: its texture is deleted at the next rebuild; the red image's record
    // moves to the front with its texture.
    darkLayer->removeFromSuperPicture();
    // A null screen still marks the copy stale.
    document->screenEdited(nullptr);
    doc = document->regeneratedDocument();
    ASSERT_EQ(sb_count(doc->assets_sb), 1);
    EXPECT_EQ(uploadMissingTextures(doc, document->documentMappings()), 0);
    EXPECT_EQ(doc->assets_sb[0].image.texture, redTexture);
    EXPECT_EQ(document->documentMappings()->retained_FMImages_sb[0], red);
    EXPECT_FALSE(isTexture(darkTexture));
    EXPECT_TRUE(isTexture(redTexture));

    // A new prototype: everything is rebuilt; the document's end deletes the last texture.
    auto other = std::make_shared<FMPrototype>();
    document->setPrototype(other);
    EXPECT_FALSE(document->documentIsUpToDate());
    doc = document->regeneratedDocument();
    // The new prototype has no images. Red is no longer used, so its texture is deleted during
    // this rebuild and not at the document's end.
    EXPECT_EQ(sb_count(doc->assets_sb), 0);
    EXPECT_FALSE(isTexture(redTexture));
    NotificationCenter::defaultCenter().removeObserver(token);

    document->setPrototype(prototype);
    uploadMissingTextures(document->regeneratedDocument(), document->documentMappings());
    const uint32_t last = textureOf(*document, red);
    ASSERT_NE(last, 0u);
    int atEnd = 0;
    auto endToken = NotificationCenter::defaultCenter().addObserver(kDocumentWillMutateNotification, prototype.get(),
                                                                    [&](const Notification&) { ++atEnd; });
    // The test holds the only pointer to the document, so this reset ends it: one more will-mutate
    // notification is posted and the last texture is deleted.
    document.reset();
    EXPECT_EQ(atEnd, 1);
    EXPECT_FALSE(isTexture(last));
    NotificationCenter::defaultCenter().removeObserver(endToken);
}

TEST(RuntimeCopy, APrototypeTheRuntimeCannotHoldLeavesAnEmptyCopyAndAnError) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    prototype->addScreen(screen);
    FMLayerPtr parent = screen;
    // A chain of kRuntimeMaxLayerDepth nested layers under the screen, which the rest of the test
    // shows the runtime refuses.
    for (uint32_t i = 0; i < kRuntimeMaxLayerDepth; ++i) {
        auto layer = testing::makeLayer("L");
        parent->addSublayer(layer);
        parent = layer;
    }
    auto document = std::make_shared<FMDocument>();
    document->setPrototype(prototype);
    RuntimeDocument* doc = document->regeneratedDocument();
    EXPECT_EQ(sb_count(doc->artboards_sb), 0);
    ASSERT_TRUE(document->conversionError());
    EXPECT_EQ(document->conversionError()->code, -1);
    // Fixed by the user: the next rebuild plays again.
    screen->sublayers()[0]->removeFromSuperPicture();
    document->screenEdited();
    doc = document->regeneratedDocument();
    EXPECT_EQ(sb_count(doc->artboards_sb), 1);
    EXPECT_FALSE(document->conversionError());
}

}  // namespace
}  // namespace fm
