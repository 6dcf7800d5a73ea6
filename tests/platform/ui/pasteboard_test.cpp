// Pasteboard items read from clipboard and drop contents.
#include <gtest/gtest.h>

#include <QImage>
#include <QMimeData>
#include <QUrl>

#include "platform/ui/Pasteboard.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// Turns item bytes into a string for comparison, giving "(none)" for a missing type so the failure
// message shows it.
std::string text(const std::vector<uint8_t>* data) { return data ? std::string(data->begin(), data->end()) : "(none)"; }

// Each local file URL makes one item and the web URL makes none; the PNG and MPEG data join only
// the first item as public.png and public.mp3, while text/plain maps to no type and is left out.
TEST(PasteboardTest, FileURLsMakeOneItemEachAndDataJoinsTheFirst) {
    QMimeData data;
    data.setUrls(
        {QUrl::fromLocalFile("/tmp/a b.png"), QUrl("https://example.com/x.png"), QUrl::fromLocalFile("/tmp/c.wav")});
    data.setData("image/png", QByteArray("\x89PNG-bytes", 10));
    data.setData("audio/mpeg", QByteArray("ID3-bytes"));
    data.setData("text/plain", QByteArray("ignored"));
    auto items = dropItemsFromMimeData(data);
    ASSERT_EQ(items.size(), 2u) << "web URLs name no file";
    // The space in the path comes back percent-encoded as %20.
    EXPECT_EQ(text(items[0].dataForType(kPasteboardTypeFileURL)), "file:///tmp/a%20b.png");
    EXPECT_EQ(text(items[1].dataForType(kPasteboardTypeFileURL)), "file:///tmp/c.wav");
    EXPECT_EQ(items[0].types(), (std::vector<std::string>{"public.file-url", "public.png", "public.mp3"}));
    EXPECT_EQ(items[1].types(), (std::vector<std::string>{"public.file-url"}));
}

// availableTypeFromArray walks the requested types in order and returns the first one some stored
// type conforms to, so public.image finds the JPEG and public.audio the MP3; with no match it
// returns an empty string.
TEST(PasteboardTest, TypesAreFoundByConformance) {
    PasteboardItem item;
    item.setData("public.mp3", {1});
    item.setData("public.jpeg", {2});
    EXPECT_EQ(item.availableTypeFromArray({"public.image", "public.audio"}), "public.jpeg") << "in the order asked";
    EXPECT_EQ(item.availableTypeFromArray({"public.audio", "public.image"}), "public.mp3");
    EXPECT_EQ(item.availableTypeFromArray({"public.movie"}), "");
    EXPECT_EQ(item.availableTypeFromArray({"public.jpeg"}), "public.jpeg");
    // Setting a type already present replaces its data instead of adding a second entry.
    item.setData("public.jpeg", {3});
    EXPECT_EQ(item.types().size(), 2u);
    EXPECT_EQ((*item.dataForType("public.jpeg"))[0], 3);
    EXPECT_EQ(item.dataForType("public.png"), nullptr);
}

// Image data on the clipboard is stored as PNG bytes, which must decode back to the same 4 by 3
// size; empty MIME data gives no items.
TEST(PasteboardTest, APictureOnTheClipboardBecomesPNGData) {
    testApplication();
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QMimeData data;
    data.setImageData(image);
    auto items = dropItemsFromMimeData(data);
    ASSERT_EQ(items.size(), 1u);
    const auto* png = items[0].dataForType("public.png");
    ASSERT_NE(png, nullptr);
    QImage back;
    ASSERT_TRUE(back.loadFromData(png->data(), static_cast<int>(png->size()), "PNG"));
    EXPECT_EQ(back.size(), QSize(4, 3));
    EXPECT_TRUE(dropItemsFromMimeData(QMimeData()).empty());
}

// The type a picture's or sound's MIME type gives (read without Qt, off the main thread too): by its subtype, the
// usual names where the subtype is no extension; nothing for what is neither.
TEST(PasteboardTest, MimeTypesOfPicturesAndSoundsGiveTheirTypes) {
    // Matching ignores case, as IMAGE/PNG shows; SVG, text, video and an empty subtype all give an
    // empty type.
    const std::pair<const char*, const char*> cases[] = {
        {"image/png", "public.png"},
        {"image/jpeg", "public.jpeg"},
        {"image/pjpeg", "public.jpeg"},
        {"image/gif", "com.compuserve.gif"},
        {"image/x-ms-bmp", "public.bmp"},
        {"image/tiff", "public.tiff"},
        {"IMAGE/PNG", "public.png"},
        {"audio/mpeg", "public.mp3"},
        {"audio/x-wav", "public.waveform-audio"},
        {"audio/mp4", "com.apple.m4a-audio"},
        {"audio/flac", "org.xiph.flac"},
        {"image/svg+xml", ""},
        {"text/plain", ""},
        {"video/mp4", ""},
        {"image/", ""},
    };
    for (const auto& [mime, type] : cases) EXPECT_EQ(pasteboardTypeForMimeType(mime), type) << mime;
}

}  // namespace
}  // namespace fm
