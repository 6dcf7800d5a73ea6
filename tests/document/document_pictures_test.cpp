// The pictures of a document: what opening one costs in memory, and what saving one keeps of a PNG file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document/DocumentFile.h"
#include "document/DocumentSnapshot.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "platform/net/URL.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"

namespace fm {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::put32;
constexpr auto* chunk = &testing::pngChunk;

// A PNG of width x height black 8-bit grey pixels, deflated a row at a time (a few bytes per kilobyte of pixels),
// with its row `stripe` white when there is one (pictures that differ by it alone). `claimOnly`: the header alone
// claims the size, the image data holds one row.
// The signature and header of a PNG of width x height 8-bit pixels of the colour type.
Bytes pngStart(uint32_t width, uint32_t height, uint8_t colorType) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, colorType, 0, 0, 0});
    chunk(out, "IHDR", header);
    return out;
}

Bytes blackPNG(uint32_t width, uint32_t height, bool claimOnly = false, int64_t stripe = -1) {
    Bytes out = pngStart(width, height, 0);
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes row(width + 1, 0);
    Bytes white(width + 1, 255);
    white[0] = 0;  // no filter
    Bytes data(1 << 16);
    Bytes idat;
    for (uint32_t y = 0, rows = claimOnly ? 1 : height; y < rows; ++y) {
        const Bytes& bytes = int64_t(y) == stripe ? white : row;
        z.next_in = const_cast<Bytef*>(bytes.data());
        z.avail_in = uInt(bytes.size());
        const int flush = y + 1 == rows ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = data.data();
            z.avail_out = uInt(data.size());
            deflate(&z, flush);
            idat.insert(idat.end(), data.begin(), data.end() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", {});
    return out;
}

// A saved document whose pictures, in archive order, hold the given PNG bytes instead of their own: python's
// plistlib swaps them in a document this program wrote.
Bytes documentWithPictures(const std::vector<Bytes>& pictures) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Screen", CGSize{100, 100});
    prototype->addScreen(screen);
    for (size_t i = 0; i < pictures.size(); ++i) {
        Bitmap stand = Bitmap::make(int(i) + 1, 1);  // distinct pictures, replaced below
        screen->addSublayer(FMLayer::layerWithImage(FMImage::imageWithCGImage(makeImage(std::move(stand)), 1)));
    }
    const std::string dir = files::createUniqueTemporaryDirectory();
    std::vector<std::string> args = {dir + "/in.fmd", dir + "/out.fmd"};
    EXPECT_TRUE(testing::writeFileBytes(args[0], *dataFromPrototype(prototype, nullptr)));
    for (size_t i = 0; i < pictures.size(); ++i) {
        args.push_back(dir + "/" + std::to_string(i) + ".png");
        EXPECT_TRUE(testing::writeFileBytes(args.back(), pictures[i]));
    }
    const char* script = R"PY(
import plistlib, sys
d = plistlib.load(open(sys.argv[1], 'rb'))
objs = d['$objects']
pictures = [open(p, 'rb').read() for p in sys.argv[3:]]
for o in objs:
    if isinstance(o, dict) and '$class' in o and objs[o['$class'].data].get('$classname') == 'FMImage':
        objs[o['jpegData'].data] = pictures.pop(0)
assert not pictures
plistlib.dump(d, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)
)PY";
    std::string output;
    EXPECT_EQ(testing::runPython(script, args, &output), 0) << output;
    Bytes bytes = testing::readFileBytes(args[1]);
    files::removeItem(dir);
    return bytes;
}

using testing::peakGrowthMB;

// The bytes a saved document stores for its pictures, in archive order.
std::vector<Bytes> storedPictures(const Bytes& saved) {
    auto reader = KeyedUnarchiver::fromData(saved);
    EXPECT_TRUE(reader);
    std::vector<Bytes> pictures;
    if (reader)
        for (const auto& stored : (*reader)->dataOfObjectsOfClass("FMImage", "jpegData"))
            pictures.emplace_back(stored.begin(), stored.end());
    return pictures;
}

TEST(DocumentPictures, ADocumentsPicturesOpenWhateverTheirSumOneDecodeAtATimeWhereTheyAreLarge) {
    // Three 10,000 x 10,000 pictures: 1.2 GB of pixels, 400 MB each, more than the picture cache holds together.
    const Bytes document = documentWithPictures(
        {blackPNG(10000, 10000, false, 0), blackPNG(10000, 10000, false, 1), blackPNG(10000, 10000, false, 2)});
    ASSERT_FALSE(document.empty());
    Error error;
    FMPrototypePtr read;
    const double growth = peakGrowthMB([&] { read = prototypeFromData(document, &error); });
    ASSERT_TRUE(read) << error.message();
    const auto layers = read->screens()[0]->sublayers();
    ASSERT_EQ(layers.size(), 3u);
    for (const auto& layer : layers) EXPECT_EQ(layer->image()->pixelSize(), (CGSize{10000, 10000}));
    EXPECT_NE(layers[0]->image(), layers[1]->image());
    EXPECT_LE(picture_cache::entryBytes(), picture_cache::bound()) << "the pictures stayed decoded";
    if (growth >= 0) EXPECT_LT(growth, 600) << "the pictures were decoded together";
}

TEST(DocumentPictures, APrototypeOfManyPhoneScreensOpensWithItsPicturesLeftEncoded) {
    // 48 screens' pictures of 1125 x 2436 pixels (three pixels a point): 526 MB of pixels.
    std::vector<Bytes> pictures;
    for (int n = 0; n < 48; ++n) pictures.push_back(blackPNG(1125, 2436, false, n));
    const Bytes document = documentWithPictures(pictures);
    ASSERT_FALSE(document.empty());
    Error error;
    FMPrototypePtr read;
    const double growth = peakGrowthMB([&] { read = prototypeFromData(document, &error); });
    ASSERT_TRUE(read) << error.message();
    EXPECT_EQ(read->screens()[0]->sublayers().size(), pictures.size());
    if (growth >= 0) EXPECT_LT(growth, 256) << "the pictures stayed decoded";
}

TEST(DocumentPictures, APictureLargerThanAnyTheProgramDecodesIsRefusedByItsHeaderAlone) {
    const Bytes document = documentWithPictures({blackPNG(4, 4), blackPNG(17000, 17000, true)});
    ASSERT_FALSE(document.empty());
    Error error;
    FMPrototypePtr read;
    const double growth = peakGrowthMB([&] { read = prototypeFromData(document, &error); });
    EXPECT_FALSE(read);
    EXPECT_EQ(error.failureReason, "A picture of the file has 17000 x 17000 pixels, more than Fablemark opens.");
    EXPECT_EQ(error.recoverySuggestion, "Fablemark opens pictures of at most 268 million pixels, 65535 pixels a side.");
    if (growth >= 0) EXPECT_LT(growth, 64) << "a picture was decoded";
}

TEST(DocumentPictures, APictureLargerThanTheProgramLetsInIsRefusedBeforeItIsDecoded) {
    // 11,000 x 11,000 pixels fit the decoder's limit, but cost more than a picture may once drawn whole (its pixels,
    // reduced copies and a renderer's copy).
    ASSERT_LT(PictureMemory::mostPixelsOfAPicture(), int64_t(11000) * 11000);
    const std::string dir = files::createUniqueTemporaryDirectory();
    const std::string path = dir + "/large.png";
    ASSERT_TRUE(testing::writeFileBytes(path, blackPNG(11000, 11000)));
    FMImagePtr image;
    const double growth = peakGrowthMB([&] { image = FMImage::imageWithURL(URL::fileURLWithPath(path)); });
    files::removeItem(dir);
    EXPECT_FALSE(image);
    if (growth >= 0) EXPECT_LT(growth, 64) << "the picture was decoded";
}

TEST(DocumentPictures, OpeningTakesNoMoreMemoryForAPictureThanItsBitmap) {
    // 4096 x 4096 pixels: a 64 MB bitmap from a 70 kB file.
    const Bytes document = documentWithPictures({blackPNG(4096, 4096)});
    ASSERT_FALSE(document.empty());
    Error error;
    FMPrototypePtr read;
    const double growth = peakGrowthMB([&] { read = prototypeFromData(document, &error); });
    if (growth < 0) GTEST_SKIP() << "no /proc/self/clear_refs";
    ASSERT_TRUE(read) << error.message();
    const CGImageRef bitmap = read->screens()[0]->sublayers()[0]->image()->CGImage();
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 4096);
    EXPECT_EQ(bitmap->pixel(4095, 4095)[3], 255);
    EXPECT_LT(growth, 64 * 1.25) << "the picture was copied while it was decoded";
}

// Reading decodes no picture: it needs none of the picture cache's memory (another decode holding all of it does not
// hold the read up) and leaves nothing in the cache.
TEST(DocumentPictures, ReadingDecodesNoPicture) {
    const Bytes document = documentWithPictures({blackPNG(1024, 1024, false, 5), blackPNG(300, 200)});
    picture_cache::clear();
    std::future<FMPrototypePtr> reading;
    {
        picture_cache::Reservation other(picture_cache::bound());
        reading = std::async(std::launch::async, [&document] { return prototypeFromData(document, nullptr); });
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the read waited";
    }
    const FMPrototypePtr read = reading.get();
    ASSERT_TRUE(read);
    EXPECT_EQ(picture_cache::entryCount(), 0u);
    EXPECT_EQ(read->screens()[0]->sublayers()[0]->image()->pixelSize(), (CGSize{1024, 1024}));
}

// A PNG of width x height 8-bit RGBA pixels whose image data holds only its first `rows` rows.
Bytes rgbaPNGWithRows(uint32_t width, uint32_t height, uint32_t rows) {
    Bytes out = pngStart(width, height, 6);
    Bytes raw;
    for (uint32_t y = 0; y < rows; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) raw.insert(raw.end(), {uint8_t(x), uint8_t(y), 90, 255});
    }
    uLongf length = compressBound(uLong(raw.size()));
    Bytes idat(length);
    compress(idat.data(), &length, raw.data(), uLong(raw.size()));
    idat.resize(length);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", {});
    return out;
}

// A picture whose data does not decode (its header says 100 x 100, its data holds 10 rows) is kept as it is: found
// when it is first drawn (the observers told once), drawn grey from then on, and written back unchanged by a save.
// One whose chunks plainly hold too little image data for its size is known when it is read.
TEST(DocumentPictures, APictureWhoseDataDoesNotDecodeIsKeptAsItIsAndToldOf) {
    const Bytes damaged = rgbaPNGWithRows(100, 100, 10);
    Bytes tooShort = rgbaPNGWithRows(4000, 4000, 0);
    const Bytes document = documentWithPictures({damaged, blackPNG(20, 20), tooShort});
    int told = 0;
    const uint64_t observation = FMImage::observeUnreadablePictures([&] { ++told; });
    Error error;
    const FMPrototypePtr read = prototypeFromData(document, &error);
    ASSERT_TRUE(read) << error.message();
    const auto layers = read->screens()[0]->sublayers();
    ASSERT_EQ(layers.size(), 3u);
    const FMImagePtr image = layers[0]->image();
    EXPECT_EQ(image->pixelSize(), (CGSize{100, 100}));
    EXPECT_FALSE(image->pictureIsUnreadable()) << "told before anything was decoded";
    EXPECT_TRUE(layers[2]->image()->pictureIsUnreadable()) << "its chunks tell";
    ASSERT_TRUE(runMainLoopUntil([&] { return told == 1; }, 300));
    EXPECT_EQ(image->pictureForSize({10, 10})->tightBytes(), (Bytes{127, 127, 127, 255}));
    EXPECT_TRUE(image->pictureIsUnreadable());
    ASSERT_TRUE(runMainLoopUntil([&] { return told == 2; }, 300));
    EXPECT_EQ(image->pictureForSize({100, 100})->tightBytes(), (Bytes{127, 127, 127, 255}));
    EXPECT_FALSE(layers[1]->image()->pictureIsUnreadable());
    EXPECT_TRUE(layers[1]->image()->pictureForSize({20, 20}));
    bool drained = false;  // behind anything told meanwhile
    mainQueue().async([&] { drained = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return drained; }, 300));
    EXPECT_EQ(told, 2) << "told once a picture";
    FMImage::endUnreadablePicturesObservation(observation);

    const auto saved = dataFromPrototype(read, &error);
    ASSERT_TRUE(saved) << error.message();
    const auto stored = storedPictures(*saved);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0], damaged);
    EXPECT_EQ(stored[2], tooShort);
}

// A picture larger than the program lets in (documents of earlier versions hold them) is drawn from reduced levels
// made a band of rows at a time, never from the whole picture: drawn whole, it is its first level within that size.
TEST(DocumentPictures, APictureLargerThanTheProgramLetsInIsDrawnFromLevelsMadeInBands) {
    ASSERT_LT(PictureMemory::mostPixelsOfAPicture(), int64_t(11000) * 11000);
    const Bytes document = documentWithPictures({blackPNG(11000, 11000, false, 0)});
    Error error;
    const FMPrototypePtr read = prototypeFromData(document, &error);
    ASSERT_TRUE(read) << error.message();
    const FMImagePtr image = read->screens()[0]->sublayers()[0]->image();
    EXPECT_EQ(image->pixelSize(), (CGSize{11000, 11000}));
    EXPECT_EQ(image->pictureSizeAtLevel(0), (CGSize{5500, 5500}));
    picture_cache::clear();
    CGImageRef small;
    const double growth = peakGrowthMB([&] { small = image->pictureForSize({100, 100}); });
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 172) << "level 6: the one drawn 100 pixels large";
    // The top row's white went into the first row of every level: 1/64 of it here, rounded.
    EXPECT_EQ(small->pixel(0, 0)[0], 4);
    EXPECT_EQ(small->pixel(0, 1)[0], 0);
    if (growth >= 0) EXPECT_LT(growth, 64) << "the picture was decoded whole";
}

TEST(DocumentPictures, TwoPastedPicturesOfSixtyMillionPixelsEachSaveAndOpenAgain) {
    // 7800 x 7800 pixels each, as pasted bitmaps arrive: together more than the pictures' budget that documents
    // used to be refused for.
    ASSERT_GE(PictureMemory::mostPixelsOfAPicture(), int64_t(7800) * 7800);
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>("Screen", CGSize{100, 100}));
    for (const uint8_t shade : {0, 255}) {
        Bitmap pasted = Bitmap::makeUninitialised(7800, 7800);
        std::memset(pasted.data.data(), shade, pasted.data.size());
        auto image = FMImage::imageWithOSImage(makeImage(std::move(pasted)));
        ASSERT_TRUE(image);
        prototype->screens()[0]->addSublayer(FMLayer::layerWithImage(image));
    }
    Error error;
    const auto saved = dataFromPrototype(prototype, &error);
    ASSERT_TRUE(saved) << error.message();
    prototype.reset();
    const auto read = prototypeFromData(*saved, &error);
    ASSERT_TRUE(read) << error.message();
    const auto layers = read->screens()[0]->sublayers();
    ASSERT_EQ(layers.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layers[i]->image()->pixelSize(), (CGSize{7800, 7800}));
        const CGImageRef small = layers[i]->image()->pictureForSize({100, 100});
        ASSERT_TRUE(small);
        EXPECT_EQ(small->width, 122) << "level 6: the one drawn 100 pixels large";
        EXPECT_EQ(small->pixel(60, 60)[0], i == 0 ? 0 : 255);
    }
}

TEST(DocumentPictures, ASaveHasTheSamePicturesWhereverThePicturesPixelsAre) {
    // A picture from a PNG file, one from a JPEG file and one made as pixels, saved; then saved again once their
    // pixels have left memory. Both saves hold what earlier versions stored: a PNG file's image chunks, else the PNG
    // of the pixels. (The thumbnail draws the pictures whose pixels are at hand: a save decodes none.)
    const std::string png = testing::stillFixture("same.png", "40x30"),
                      jpeg = testing::stillFixture("same.jpg", "48x36");
    Bitmap made = Bitmap::make(20, 10);
    for (int x = 0; x < 20; ++x) made.pixel(x, 5)[0] = made.pixel(x, 5)[3] = 255;
    const CGImageRef pixels = makeImage(std::move(made));
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>("Screen", CGSize{100, 100}));
    for (const auto& image :
         {FMImage::imageWithURL(png), FMImage::imageWithURL(jpeg), FMImage::imageWithCGImage(pixels, 1)}) {
        ASSERT_TRUE(image);
        prototype->screens()[0]->addSublayer(FMLayer::layerWithImage(image));
    }
    Error error;
    const auto first = dataFromPrototype(prototype, &error);
    ASSERT_TRUE(first) << error.message();
    picture_cache::clear();
    const auto second = dataFromPrototype(prototype, &error);
    ASSERT_TRUE(second) << error.message();
    const auto stored = storedPictures(*first);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(storedPictures(*second), stored);
    const Bytes jpegBytes = testing::readFileBytes(jpeg);
    const std::vector<Bytes> expected = {*pngWithDrawnChunksOnly(testing::readFileBytes(png)),
                                         *CGImageConvertToPNGData(
                                             makeImage(*decodeStillImageData(jpegBytes.data(), jpegBytes.size()))),
                                         *CGImageConvertToPNGData(pixels)};
    EXPECT_EQ(stored, expected);
}

// A snapshot is the document as it stood when taken: finished later on another thread, once the model has changed
// and gone, it holds the state taken, with the PNG of a picture that had none yet (its JPEG file's) made by the
// finishing thread, and the thumbnail it was given. It is finished once.
TEST(DocumentPictures, ASnapshotIsFinishedElsewhereAsTheDocumentStoodWhenTaken) {
    const std::string jpeg = testing::stillFixture("snapshot.jpg", "48x36");
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>("Taken", CGSize{100, 100}));
    prototype->screens()[0]->addSublayer(FMLayer::layerWithImage(FMImage::imageWithURL(jpeg)));
    Error error;
    const auto snapshot = DocumentSnapshot::take(prototype, false, &error);
    ASSERT_TRUE(snapshot) << error.message();
    EXPECT_FALSE(snapshot->thumbnail());
    prototype->screens()[0]->setName("Changed");
    prototype.reset();

    std::optional<Bytes> bytes;
    std::thread([&] { bytes = snapshot->finish({9, 9}, &error); }).join();
    ASSERT_TRUE(bytes) << error.message();
    EXPECT_FALSE(snapshot->finish(&error)) << "finished twice";
    auto reader = KeyedUnarchiver::fromData(*bytes);
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->decodeBytes(kFablemarkThumbnailKey), Bytes({9, 9}));
    const auto stored = (*reader)->dataOfObjectsOfClass("FMImage", "jpegData");
    ASSERT_EQ(stored.size(), 1u);
    const Bytes jpegBytes = testing::readFileBytes(jpeg);
    EXPECT_EQ(Bytes(stored[0].begin(), stored[0].end()),
              *CGImageConvertToPNGData(makeImage(*decodeStillImageData(jpegBytes.data(), jpegBytes.size()))));
    const auto read = prototypeFromData(*bytes, &error);
    ASSERT_TRUE(read) << error.message();
    EXPECT_EQ(read->screens()[0]->name(), "Taken");
}

// A snapshot whose file's bytes cannot be had whole (the process's address space 24 MB above what it holds, the
// document 64 MB) fails for memory, and stays whole: handed piece by piece to a file it is written there all the
// same, and once there is memory again it is finished whole, the same bytes.
TEST(DocumentPictures, ASnapshotWhoseBytesCannotBeHadWholeIsWrittenPieceByPiece) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>("Large", CGSize{100, 100}));
    prototype->screens()[0]->addSublayer(
        FMLayer::layerWithImage(FMImage::imageWithData(testing::paddedPNG(size_t(64) << 20))));
    Error error;
    const auto snapshot = DocumentSnapshot::take(prototype, false, &error);
    ASSERT_TRUE(snapshot) << error.message();
    const std::string path = files::temporaryDirectory() + "/piecewise-" + std::to_string(::getpid()) + ".fmd";
    const auto check = [](bool holds, const char* what) {
        if (holds) return;
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    const auto underTheLimit = [&] {
        check(testing::limitAddressSpaceTo(uint64_t(24) << 20), "the address space could not be limited");
        Error failure;
        check(!snapshot->finish({7}, &failure) && isOutOfMemory(failure), "the bytes were had whole");
        FILE* file = std::fopen(path.c_str(), "wb");
        const auto toFile = [file](std::span<const uint8_t> piece) {
            return std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
        };
        check(file && snapshot->finish({7}, toFile, &failure), "the pieces were not written");
        std::fclose(file);
        check(testing::unlimitAddressSpace(), "the address space could not be unlimited");
        const auto whole = snapshot->finish({7}, &failure);
        check(whole && testing::readFileBytes(path) == *whole, "the pieces are not the bytes made whole");
        std::_Exit(0);
    };
    EXPECT_EXIT(underTheLimit(), ::testing::ExitedWithCode(0), "");
    files::removeItem(path);
}

// A PNG file as an image editor leaves it: the image, and a gamma, chromaticities and a text besides.
Bytes pngWithGammaAndText(const Bitmap& bitmap) {
    const Bytes plain = *encodePNG(bitmap);
    Bytes out(plain.begin(), plain.begin() + 33);  // the signature and the header
    chunk(out, "gAMA", {0, 0, 0x75, 0x30});        // 1/3.33: far from what the pixels mean
    Bytes chromaticities;
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) put32(chromaticities, v);
    chunk(out, "cHRM", chromaticities);
    chunk(out, "tEXt", {'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', 0, 'x'});
    out.insert(out.end(), plain.begin() + 33, plain.end());
    return out;
}

bool hasChunk(const Bytes& png, const char* type) {
    for (size_t at = 8; at + 12 <= png.size();) {
        if (std::memcmp(png.data() + at + 4, type, 4) == 0) return true;
        at += 12 + (size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3]);
    }
    return false;
}

TEST(DocumentPictures, APictureFromAPngFileSavesWithoutItsGammaAndReopensAsTheSamePixels) {
    Bitmap bitmap = Bitmap::make(13, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            const int a = x % 3 == 0 ? 128 : 255;  // premultiplied: no component above alpha
            p[0] = uint8_t(x * 19 % (a + 1)), p[1] = uint8_t(y * 31 % (a + 1)), p[2] = 90, p[3] = uint8_t(a);
        }
    const std::string dir = files::createUniqueTemporaryDirectory();
    const std::string path = dir + "/Photo.png";
    ASSERT_TRUE(testing::writeFileBytes(path, pngWithGammaAndText(bitmap)));
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>("Screen", CGSize{100, 100}));
    prototype->screens()[0]->addSublayer(FMLayer::layerWithImage(FMImage::imageWithURL(path)));

    // Saved, opened and saved again: every save holds the picture's image chunks only, every open its pixels.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Error error;
        const auto saved = dataFromPrototype(prototype, &error);
        ASSERT_TRUE(saved) << error.message();
        auto reader = KeyedUnarchiver::fromData(*saved);
        ASSERT_TRUE(reader);
        const auto pictures = (*reader)->dataOfObjectsOfClass("FMImage", "jpegData");
        ASSERT_EQ(pictures.size(), 1u);
        const Bytes png(pictures[0].begin(), pictures[0].end());
        for (const char* type : {"gAMA", "cHRM", "tEXt"}) EXPECT_FALSE(hasChunk(png, type)) << type;
        prototype = prototypeFromData(*saved, &error);
        ASSERT_TRUE(prototype) << error.message();
        const CGImageRef read = prototype->screens()[0]->sublayers()[0]->image()->CGImage();
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->samePixels(bitmap));
    }
    files::removeItem(dir);

    // A document that holds the file's own chunks (as saves used to keep them) keeps only the image chunks of it.
    Error error;
    auto older = prototypeFromData(documentWithPictures({pngWithGammaAndText(bitmap)}), &error);
    ASSERT_TRUE(older) << error.message();
    const auto image = older->screens()[0]->sublayers()[0]->image();
    const auto png = image->pngData();
    ASSERT_TRUE(png);
    for (const char* type : {"gAMA", "cHRM", "tEXt"}) EXPECT_FALSE(hasChunk(*png, type)) << type;
    EXPECT_TRUE(CGImageCreateFromPNGData(*png)->samePixels(bitmap));
    EXPECT_TRUE(image->CGImage()->samePixels(bitmap));
}

}  // namespace
}  // namespace fm
