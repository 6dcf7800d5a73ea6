#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "model/FMImage.h"
#include "model_fixtures.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include "platform/graphics/Png.h"
#include "platform/net/URL.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

using namespace fm::testing;
using nlohmann::json;

// Reads a keyed archive with python's plistlib and prints the root object with every reference resolved:
// objects as {"class": name, key: value...}, data as {"data": base64, "length": n}, reals as {"real": v},
// integers as {"int": v}, nil as {"null": true}.
const char* kDumpScript = R"(
import plistlib, sys, json, base64
d = plistlib.load(open(sys.argv[1], 'rb'))
objs = d['$objects']
def res(v, depth=0):
    if isinstance(v, plistlib.UID):
        if v.data == 0: return {'null': True}
        return res(objs[v.data], depth)
    if isinstance(v, dict):
        out = {}
        if '$class' in v: out['class'] = objs[v['$class'].data]['$classname']
        for k, x in v.items():
            if k != '$class': out[k] = res(x, depth + 1) if depth < 4 else None
        return out
    if isinstance(v, list): return [res(x, depth + 1) for x in v]
    if isinstance(v, bytes): return {'data': base64.b64encode(v).decode(), 'length': len(v)}
    if isinstance(v, bool): return {'bool': v}
    if isinstance(v, float): return {'real': v}
    if isinstance(v, int): return {'int': v}
    return v
print(json.dumps({'archiver': d['$archiver'], 'root': res(d['$top']['root'])}))
)";

// Builds a keyed archive with plistlib: argv[2] names a JSON file holding a list of FMImage objects, each a dictionary
// of key -> [kind, values...] with kinds data (base64), int, real, string, null, url (base, relative), uuid (hex). One
// object becomes the root; several become the root array.
const char* kBuildScript = R"(
import plistlib, sys, json, base64
layout = json.load(open(sys.argv[2]))
objs = ['$null']
classes = {}
def add(o):
    objs.append(o)
    return plistlib.UID(len(objs) - 1)
def cls(name):
    if name not in classes:
        classes[name] = add({'$classname': name, '$classes': [name, 'NSObject']})
    return classes[name]
def image(fields):
    uid = add(None)
    d = {}
    for k, v in fields.items():
        t = v[0]
        if t == 'data': d[k] = add(base64.b64decode(v[1]))
        elif t == 'int': d[k] = int(v[1])
        elif t == 'real': d[k] = float(v[1])
        elif t == 'string': d[k] = add(v[1])
        elif t == 'null': d[k] = plistlib.UID(0)
        elif t == 'url':
            base = plistlib.UID(0)
            if v[1]:
                base = add({'NS.base': plistlib.UID(0), 'NS.relative': add(v[1]), '$class': cls('NSURL')})
            d[k] = add({'NS.base': base, 'NS.relative': add(v[2]), '$class': cls('NSURL')})
        elif t == 'uuid': d[k] = add({'NS.uuidbytes': bytes.fromhex(v[1]), '$class': cls('NSUUID')})
    d['$class'] = cls('FMImage')
    objs[uid.data] = d
    return uid
uids = [image(f) for f in layout]
if len(uids) == 1:
    root = uids[0]
else:
    root = add({'NS.objects': uids, '$class': cls('NSArray')})
top = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': root}, '$objects': objs}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(top, f, fmt=plistlib.FMT_BINARY)
)";

std::vector<uint8_t> archive(const FMImagePtr& image) { return KeyedArchiver::archivedData(Value(image)); }

json dump(const std::vector<uint8_t>& bytes) {
    static int n = 0;
    std::string path = mediaFixtureDir() + "/archive-" + std::to_string(++n) + ".plist";
    writeFileBytes(path, bytes);
    std::string out;
    if (runPython(kDumpScript, {path}, &out) != 0) return nullptr;
    return json::parse(out, nullptr, false)["root"];
}

std::vector<uint8_t> build(const json& layout) {
    static int n = 0;
    std::string path = mediaFixtureDir() + "/built-" + std::to_string(++n) + ".plist";
    std::string specPath = path + ".json";
    std::string text = layout.dump();
    writeFileBytes(specPath, std::vector<uint8_t>(text.begin(), text.end()));
    if (runPython(kBuildScript, {path, specPath}) != 0) return {};
    return readFileBytes(path);
}

// `asDocument`: as a document is read, its pictures' headers checked ahead of the reader.
Value decodeRoot(const std::vector<uint8_t>& bytes, std::optional<Error>* error = nullptr, bool asDocument = false) {
    registerImageArchiveClasses();
    auto unarchiver = KeyedUnarchiver::fromData(bytes);
    if (!unarchiver) return Value();
    if (asDocument && !FMImage::picturesFitTheReader(**unarchiver)) {
        if (error) *error = (*unarchiver)->error();
        return Value();
    }
    Value v = (*unarchiver)->decodeObjectOfClasses("root", {"FMImage", "NSArray"});
    if (error) *error = (*unarchiver)->error();
    return v;
}
FMImagePtr decodeImage(const std::vector<uint8_t>& bytes) { return decodeRoot(bytes).objectAs<FMImage>(); }

std::string base64(const std::vector<uint8_t>& bytes) { return base64Encode(bytes); }
std::vector<uint8_t> unbase64(const std::string& s) { return base64Decode(s).value_or(std::vector<uint8_t>{}); }

std::string hex(const UUID& u) {
    std::string s;
    char b[3];
    for (uint8_t x : u.bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

CGImageRef pattern(int w, int h, uint8_t seed) {
    Bitmap bm = Bitmap::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bm.pixel(x, y);
            uint8_t a = uint8_t(128 + ((x * 7 + y * 3 + seed) % 128));
            p[0] = premultiplyComponent(uint8_t(x * 20 + seed), a);
            p[1] = premultiplyComponent(uint8_t(y * 30), a);
            p[2] = premultiplyComponent(seed, a);
            p[3] = a;
        }
    return makeImage(std::move(bm));
}

// Lets the main queue run the deliveries of the mipmap chains that reading starts.
void settle() {
    for (int i = 0; i < 3; ++i) {
        FMImage::addRequestBarrier();
        drainMainQueue();
    }
}

TEST(ImageArchive, ImageRoundTripAsPlistlibSeesIt) {
    CGImageRef pixels = pattern(7, 5, 11);
    auto image = FMImage::imageWithCGImage(pixels, 2);
    image->setOpaqueRect(CGRectMake(0.25, 0, 0.5, 1));
    UUID id = image->uuid();
    std::string url = image->originalURL();
    auto bytes = archive(image);

    json root = dump(bytes);
    ASSERT_FALSE(root.is_null());
    EXPECT_EQ(root["class"], "FMImage");
    EXPECT_FALSE(root.contains("videoData"));
    auto png = unbase64(root["jpegData"]["data"].get<std::string>());
    EXPECT_EQ(png, *image->pngData());
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ(root["uuid"]["class"], "NSUUID");
    EXPECT_EQ(unbase64(root["uuid"]["NS.uuidbytes"]["data"]), std::vector<uint8_t>(id.bytes.begin(), id.bytes.end()));
    EXPECT_EQ(root["url"]["class"], "NSURL");
    EXPECT_EQ(root["url"]["NS.relative"], url);
    EXPECT_EQ(root["url"]["NS.base"]["null"], true);
    EXPECT_EQ(root["scale"]["real"], 2.0);
    EXPECT_EQ(root["normalizedOpaqueRect.origin.x"]["real"], 0.25);
    EXPECT_EQ(root["normalizedOpaqueRect.origin.y"]["real"], 0.0);
    EXPECT_EQ(root["normalizedOpaqueRect.size.width"]["real"], 0.5);
    EXPECT_EQ(root["normalizedOpaqueRect.size.height"]["real"], 1.0);

    // Read back after the original is gone: an equal asset with the same identity fields.
    image.reset();
    settle();
    auto back = decodeImage(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), FMImageTypeImage);
    EXPECT_EQ(back->uuid(), id);
    EXPECT_EQ(back->originalURL(), url);
    EXPECT_EQ(back->scale(), 2.0f);
    EXPECT_TRUE(back->CGImage()->samePixels(*pixels));
    EXPECT_EQ(back->opaqueRect(), CGRectMake(0.25, 0, 0.5, 1));
    EXPECT_EQ(back->pngData(), png);
    EXPECT_EQ(archive(back), bytes);

    // Reading it again while it lives gives the same asset; so does making it anew.
    auto again = decodeImage(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again, back);
    EXPECT_EQ(FMImage::imageWithCGImage(pixels, 2), back);  // the first registered of the two
    settle();
}

TEST(ImageArchive, NoOpaqueRectangleIsWrittenUntilKnown) {
    auto image = FMImage::imageWithCGImage(pattern(3, 3, 99), 1);
    json root = dump(archive(image));
    for (auto& [key, value] : root.items()) EXPECT_EQ(key.find("normalizedOpaqueRect"), std::string::npos) << key;
    EXPECT_EQ(root["scale"]["real"], 1.0);
}

struct MediaCase {
    const char* name;
    std::string path;
    uint8_t type;
};

TEST(ImageArchive, VideoAndAudioRoundTrips) {
    const MediaCase cases[] = {
        {"video", videoFixture(true), FMImageTypeVideo},
        {"audio", audioFixture("roundtrip.m4a", {"-c:a", "aac"}), FMImageTypeAudio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = FMImage::imageWithURL(URL::fileURLWithPath(c.path));
        ASSERT_TRUE(media);
        ASSERT_EQ(media->type(), c.type);
        UUID id = media->uuid();
        CGSize size = media->pixelSize();
        std::string oldTemp = URL::filePathOf(media->temporaryFileURL());
        auto bytes = archive(media);

        json root = dump(bytes);
        EXPECT_EQ(unbase64(root["videoData"]["data"]), readFileBytes(c.path));
        if (c.type == FMImageTypeVideo) {
            CGImageRef frame = CGImageCreateFromPNGData(unbase64(root["jpegData"]["data"]));
            ASSERT_TRUE(frame);
            EXPECT_TRUE(frame->samePixels(*media->CGImage()));
        } else {
            EXPECT_EQ(root["jpegData"]["null"], true);  // present, nil
        }

        media.reset();
        settle();
        EXPECT_FALSE(files::fileExists(oldTemp));
        auto back = decodeImage(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type(), c.type);
        EXPECT_EQ(back->uuid(), id);
        EXPECT_EQ(back->pixelSize(), size);
        std::string temp = URL::filePathOf(back->temporaryFileURL());
        EXPECT_TRUE(isInsideTemporaryFolder(temp)) << temp;
        EXPECT_EQ(readFileBytes(temp), readFileBytes(c.path));
        EXPECT_EQ(files::lastPathComponent(temp).substr(36), "_" + files::lastPathComponent(c.path));
        // Dropping the same file now gives the asset that was read.
        EXPECT_EQ(FMImage::imageWithURL(URL::fileURLWithPath(c.path)), back);
        settle();
    }
}

// A PNG file keeps its own image chunks (what other chunks it has, a size here, are left out): the archive stores
// them unchanged and they read back to the same pixels. A picture is what it was made from: the same pixels in other
// PNG bytes (our encoder's, not the file's) are another asset, since telling would take decoding; the same pixels as
// pixels are this asset once it has been decoded.
TEST(ImageArchive, PngFilesAreStoredAsTheirOwnBytes) {
    const std::string path = stillFixture("own-bytes.png");
    const std::vector<uint8_t> file = *pngWithDrawnChunksOnly(readFileBytes(path));
    auto image = FMImage::imageWithURL(URL::fileURLWithPath(path));
    ASSERT_TRUE(image);
    CGImageRef pixels = image->CGImage();
    EXPECT_EQ(image->pngData(), file);
    auto bytes = archive(image);
    EXPECT_EQ(unbase64(dump(bytes)["jpegData"]["data"].get<std::string>()), file);

    const auto reencoded = encodePNG(*pixels);
    ASSERT_TRUE(reencoded);
    ASSERT_NE(*reencoded, file);
    const std::string other = mediaFixtureDir() + "/own-bytes-reencoded.png";
    writeFileBytes(other, *reencoded);
    EXPECT_NE(FMImage::imageWithURL(URL::fileURLWithPath(other)), image);
    EXPECT_EQ(FMImage::imageWithOSImage(makeImage(Bitmap(*pixels))), image);

    image.reset();
    settle();
    auto back = decodeImage(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->CGImage()->samePixels(*pixels));
    EXPECT_EQ(back->pngData(), file);
    EXPECT_EQ(FMImage::imageWithURL(URL::fileURLWithPath(path)), back);

    // Other still formats are encoded as PNG of the decoded pixels.
    auto jpeg = FMImage::imageWithURL(URL::fileURLWithPath(stillFixture("own-bytes.jpg")));
    ASSERT_TRUE(jpeg);
    CGImageRef stored = CGImageCreateFromPNGData(unbase64(dump(archive(jpeg))["jpegData"]["data"].get<std::string>()));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->samePixels(*jpeg->CGImage()));
    settle();
}

class RecordingDelegate : public FMImageEncodingDelegate {
public:
    void image(const FMImage& image, const UUID& identifier) override { ids.push_back(identifier); }
    std::vector<UUID> ids;
};

TEST(ImageArchive, EncodingDelegateTakesTheBytesOut) {
    auto video = FMImage::imageWithURL(URL::fileURLWithPath(videoFixture(false)));
    auto delegate = std::make_shared<RecordingDelegate>();
    FMImage::setEncodingDelegate(delegate);
    EXPECT_EQ(FMImage::encodingDelegate(), delegate);
    std::thread([] { EXPECT_EQ(FMImage::encodingDelegate(), nullptr); }).join();  // per thread
    json root = dump(archive(video));
    FMImage::setEncodingDelegate(nullptr);

    ASSERT_EQ(delegate->ids.size(), 1u);
    EXPECT_EQ(delegate->ids[0], video->uuid());
    EXPECT_FALSE(root.contains("videoData"));
    EXPECT_FALSE(root.contains("jpegData"));
    EXPECT_TRUE(root.contains("uuid"));
    EXPECT_TRUE(root.contains("url"));
    EXPECT_TRUE(root.contains("scale"));
}

TEST(ImageArchive, DecodingStyleSkipsTheMedia) {
    struct Case {
        int64_t set, read;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{7, 1}, Case{-1, 1}}) {
        FMImage::setDecodingStyle(c.set);
        EXPECT_EQ(FMImage::decodingStyle(), c.read);
    }
    std::thread([] { EXPECT_EQ(FMImage::decodingStyle(), 0); }).join();

    auto video = FMImage::imageWithURL(URL::fileURLWithPath(videoFixture(false)));
    auto bytes = archive(video);
    video.reset();
    settle();
    FMImage::setDecodingStyle(1);
    auto back = decodeImage(bytes);
    FMImage::setDecodingStyle(0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->temporaryFileURL(), "");
    EXPECT_EQ(back->type(), FMImageTypeImage);
    EXPECT_EQ(back->pixelSize(), CGSizeMake(64, 48));
    settle();
}

// Archives written by older versions and by other writers, built with plistlib.
TEST(ImageArchive, OlderAndUnusualFormsDecode) {
    auto png = *CGImageConvertToPNGData(pattern(3, 2, 5));
    auto jpeg = readFileBytes(stillFixture("old.jpg"));
    // 2 x 1 premultiplied A, R, G, B: opaque red, then half-transparent blue.
    std::vector<uint8_t> argb = {255, 255, 0, 0, 128, 0, 0, 128};
    UUID fixed = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    struct Case {
        const char* name;
        json fields;
        CGSize pixels;
        float scale;
        std::string url;
        bool uuidFixed;
    };
    const Case cases[] = {
        {"raw older form, no uuid or url",
         {{"imageData", {"data", base64(argb)}},
          {"imageWidth", {"int", 2}},
          {"imageHeight", {"int", 1}},
          {"scale", {"real", 2.0}}},
         {2, 1},
         2,
         "",
         false},
        {"raw form of the wrong length wins over PNG bytes and is ignored",
         {{"imageData", {"data", base64({1, 2, 3})}},
          {"imageWidth", {"int", 2}},
          {"imageHeight", {"int", 1}},
          {"jpegData", {"data", base64(png)}},
          {"scale", {"real", 1.0}}},
         {1, 1},
         1,
         "",
         false},
        {"raw form claiming a huge size",
         {{"imageData", {"data", base64(argb)}},
          {"imageWidth", {"int", 1LL << 40}},
          {"imageHeight", {"int", -4}},
          {"scale", {"real", 1.0}}},
         {1, 1},
         1,
         "",
         false},
        {"PNG with url and uuid",
         {{"jpegData", {"data", base64(png)}},
          {"url", {"url", "", "file:///d/pic.png"}},
          {"uuid", {"uuid", hex(fixed)}},
          {"scale", {"real", 3.0}}},
         {3, 2},
         3,
         "file:///d/pic.png",
         true},
        {"JPEG bytes under the PNG key",
         {{"jpegData", {"data", base64(jpeg)}}, {"scale", {"real", 1.0}}},
         {64, 48},
         1,
         "",
         false},
        {"garbage bitmap bytes",
         {{"jpegData", {"data", base64({9, 9, 9, 9})}}, {"scale", {"real", 1.0}}},
         {1, 1},
         1,
         "",
         false},
        {"nothing at all", json::object(), {1, 1}, 1, "", false},
        {"zero scale", {{"jpegData", {"data", base64(png)}}, {"scale", {"real", 0.0}}}, {3, 2}, 1, "", false},
        {"negative scale", {{"jpegData", {"data", base64(png)}}, {"scale", {"real", -2.0}}}, {3, 2}, 1, "", false},
        {"integer scale", {{"jpegData", {"data", base64(png)}}, {"scale", {"int", 2}}}, {3, 2}, 2, "", false},
        {"url as a string",
         {{"jpegData", {"data", base64(png)}}, {"url", {"string", "file:///s/t.png"}}},
         {3, 2},
         1,
         "file:///s/t.png",
         false},
        {"url relative to a base",
         {{"jpegData", {"data", base64(png)}}, {"url", {"url", "file:///a/b/", "c%20d.png"}}},
         {3, 2},
         1,
         "file:///a/b/c%20d.png",
         false},
        {"uuid of the wrong kind is replaced",
         {{"jpegData", {"data", base64(png)}}, {"uuid", {"string", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}},
         {3, 2},
         1,
         "",
         false},
        {"url of the wrong kind is ignored",
         {{"jpegData", {"data", base64(png)}}, {"url", {"int", 5}}},
         {3, 2},
         1,
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build(json::array({c.fields}));
        ASSERT_FALSE(bytes.empty());
        std::optional<Error> error;
        auto image = decodeRoot(bytes, &error).objectAs<FMImage>();
        EXPECT_FALSE(error.has_value()) << error->message();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->type(), FMImageTypeImage);
        EXPECT_EQ(image->pixelSize(), c.pixels);
        EXPECT_EQ(image->scale(), c.scale);
        EXPECT_EQ(image->originalURL(), c.url);
        EXPECT_EQ(image->uuid() == fixed, c.uuidFixed);
        EXPECT_NE(image->uuid(), UUID());
    }
    settle();

    // The raw form's pixels, converted to R, G, B, A premultiplied, also as a document is read.
    for (const bool asDocument : {false, true}) {
        auto raw = decodeRoot(build(json::array({cases[0].fields})), nullptr, asDocument).objectAs<FMImage>();
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->CGImage()->tightBytes(), (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 128, 128}));
    }
    // The placeholder is one opaque grey pixel.
    auto placeholder = decodeImage(build(json::array({json::object()})));
    EXPECT_EQ(placeholder->CGImage()->tightBytes(), (std::vector<uint8_t>{127, 127, 127, 255}));
    settle();
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), an archive whose picture
// is a JPEG of 3000 x 3000 pixels under "jpegData" (decoded as it is read) fails to read, saying that memory was short;
// with the limit lifted it reads, with its picture. Exits 0 when all holds.
[[noreturn]] void readJPEGShortOfMemory(const std::vector<uint8_t>& archive) {
    const auto check = exitUnless;
    check(limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    std::optional<Error> error;
    check(!decodeRoot(archive, &error).objectAs<FMImage>(), "the archive was read");
    check(error && error->failureReason == "There was not enough memory to read it.", "the error does not say why");
    check(unlimitAddressSpace(), "the address space could not be unlimited");
    error.reset();
    const auto image = decodeRoot(archive, &error).objectAs<FMImage>();
    check(image && !error && image->pixelSize() == (CGSize{3000, 3000}), "the archive was not read");
    std::_Exit(0);
}

// Before, the picture was kept as one whose bytes do not decode: grey, and so it stayed until the program ended.
TEST(ImageArchiveDeathTest, AJPEGPictureShortOfMemoryFailsTheReadWithThatReason) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    const auto jpeg = readFileBytes(stillFixture("large-old.jpg", "3000x3000"));
    const auto archive = build(json::array({{{"jpegData", {"data", base64(jpeg)}}, {"scale", {"real", 1.0}}}}));
    ASSERT_FALSE(archive.empty());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readJPEGShortOfMemory(archive), ::testing::ExitedWithCode(0), "");
}

// The start of a PNG whose header claims a picture of width x height one-bit grey pixels: a few kilobytes of
// such a file can decode to a gigabyte of RGBA.
std::vector<uint8_t> pngClaiming(uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
    b.insert(b.end(), {1, 0, 0, 0, 0});  // 1 bit, grey, no interlace
    uint32_t crc = 0xffffffffu;          // over the chunk's type and data
    for (size_t i = 12; i < b.size(); ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(crc >> shift));
    return b;
}

TEST(ImageArchive, APictureIsRefusedByTheSizeItsHeaderClaimsNotTheSumOfTheArchivesPictures) {
    auto documentOf = [](int pictures, uint32_t side) {
        json layout = json::array();
        for (int i = 0; i < pictures; ++i)
            layout.push_back({{"jpegData", {"data", base64(pngClaiming(side, side))}}, {"scale", {"real", 1.0}}});
        return build(layout);
    };
    // Read as the clipboard reads (each picture as it comes) and as a document is read (all checked first).
    const struct {
        int pictures;
        uint32_t side;
        bool opens;
    } cases[] = {
        {3, 16000, true},   // 768 million pixels together, each within what the PNG reader decodes
        {1, 16385, false},  // 2^28 pixels and more: more than any picture the program decodes
        {2, 70000, false},  // a side the PNG reader refuses
    };
    for (const auto& c : cases)
        for (const bool asDocument : {false, true}) {
            SCOPED_TRACE(std::to_string(c.pictures) + " of " + std::to_string(c.side) +
                         (asDocument ? ", document" : ""));
            std::optional<Error> error;
            const Value root = decodeRoot(documentOf(c.pictures, c.side), &error, asDocument);
            EXPECT_EQ(root.size(), c.opens ? size_t(c.pictures) : 0u);
            ASSERT_EQ(bool(error), !c.opens);
            if (!error) continue;
            EXPECT_EQ(error->domain, "com.tarnwick.fablemark.error");
            EXPECT_EQ(error->code, -1);
            EXPECT_EQ(error->failureReason, "A picture of the file has " + std::to_string(c.side) + " x " +
                                                std::to_string(c.side) + " pixels, more than Fablemark opens.");
            EXPECT_EQ(error->recoverySuggestion,
                      "Fablemark opens pictures of at most 268 million pixels, 65535 pixels a side.");
        }
    settle();
}

TEST(ImageArchive, OpaqueRectangleIsRead) {
    auto png = *CGImageConvertToPNGData(pattern(4, 4, 77));
    json fields = {{"jpegData", {"data", base64(png)}},
                   {"normalizedOpaqueRect.origin.x", {"real", 0.5}},
                   {"normalizedOpaqueRect.origin.y", {"real", 0.25}},
                   {"normalizedOpaqueRect.size.width", {"real", 0.5}},
                   {"normalizedOpaqueRect.size.height", {"real", 0.75}}};
    auto image = decodeImage(build(json::array({fields})));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->opaqueRect(), CGRectMake(0.5, 0.25, 0.5, 0.75));
    EXPECT_EQ(image->maxOpaqueRect(), CGRectMake(0.5, 0.25, 0.5, 0.75));  // known: no new analysis
    settle();
}

// Media named by a document is written to a fresh file inside the temporary folder whatever its URL says.
TEST(ImageArchive, MediaFromADocumentStaysInTheTemporaryFolder) {
    auto media = readFileBytes(audioFixture("doc.wav"));
    std::string outside = files::temporaryDirectory() + "/../escape.wav";
    ::unlink(outside.c_str());
    const char* urls[] = {"file:///x/..%2F..%2Fescape.wav", "file:///etc/passwd", "file:///", "/abs/../../escape.wav"};
    std::vector<FMImagePtr> keep;
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        json fields = json::object();
        fields["videoData"] = {"data", base64(media)};
        fields["jpegData"] = json::array({"null"});
        fields["url"] = {"url", "", url};
        std::optional<Error> error;
        auto image = decodeRoot(build(json::array({fields})), &error).objectAs<FMImage>();
        ASSERT_TRUE(image) << (error ? error->message() : "");
        EXPECT_EQ(image->type(), FMImageTypeAudio);
        std::string temp = URL::filePathOf(image->temporaryFileURL());
        EXPECT_TRUE(isInsideTemporaryFolder(temp)) << temp;
        EXPECT_EQ(readFileBytes(temp), media);
        keep.push_back(image);
    }
    EXPECT_FALSE(files::fileExists(outside));
    EXPECT_EQ(::access("/etc/passwd", F_OK), 0);
    settle();
}

// The same picture stored twice in one archive reads as one asset.
TEST(ImageArchive, EqualAssetsInOneArchiveAreShared) {
    auto png = *CGImageConvertToPNGData(pattern(5, 5, 42));
    json one = {{"jpegData", {"data", base64(png)}}, {"scale", {"real", 1.0}}};
    Value root = decodeRoot(build(json::array({one, one})));
    ASSERT_EQ(root.size(), 2u);
    auto a = root[0].objectAs<FMImage>();
    auto b = root[1].objectAs<FMImage>();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->CGImage(), b->CGImage());
    EXPECT_EQ(a->uuid(), b->uuid());
    // And an asset made anew from the same picture is that asset.
    auto made = FMImage::imageWithCGImage(CGImageCreateFromPNGData(png), 1);
    EXPECT_TRUE(made == a || made == b);
    settle();
}

}  // namespace
}  // namespace fm
