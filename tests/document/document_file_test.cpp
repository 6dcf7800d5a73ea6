/*
 * Tests how prototypes become document bytes and files and come back, and how the document object
 * behaves around that. A prototype is archived by dataFromPrototype and read by prototypeFromData;
 * FMDocument's writeToURL and readFromURL do the same through files. The tests check that content
 * survives the round trip, that bad or damaged archives give fixed error texts, that a failed
 * write leaves the old file and no temporary, and that odd files are refused before being read.
 * The file also sets XDG_CONFIG_HOME during static initialisation. It overrides fstat, using
 * g_cutAfterStat and g_cutPath, to cut a file short while it is being read.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "document/DocumentFile.h"
#include "document/FMDocument.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Png.h"
#include "platform/net/URL.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/prototype_compare.h"
#include "support/prototype_fixtures.h"
#include "support/prototype_media.h"

namespace fm {
namespace {

// The user defaults of this test program live in a folder of its own.
const struct PrivateConfig {
    // The static string keeps the folder's path alive for the rest of the process. Passing 1 to
    // setenv replaces any value the environment already held, so the temporary folder wins even
    // when the caller set its own.
    PrivateConfig() {
        static std::string dir = files::createUniqueTemporaryDirectory();
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
} privateConfig;

// The advice for a file this version cannot read: empty, cut short, damaged, or of a class it does not know.
constexpr const char* kLatest = "Make sure you're running the latest version of Fablemark";

// Checks a reading error's texts.
void ExpectReadError(const Error& error, const std::string& reason, const std::string& suggestion) {
    // Every reading error shares this domain and code -1. Later tests show code -2 for a document
    // that has nothing to write, or is too deep to save.
    EXPECT_EQ(error.domain, "com.tarnwick.fablemark.error");
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.failureReason, reason);
    EXPECT_EQ(error.recoverySuggestion, suggestion);
}

// Registers the model classes before encoding so model objects can be archived. Only what `fill`
// writes goes in: no format version and no thumbnail are added, so a test can build an archive
// that lacks either one.
std::vector<uint8_t> archive(const std::function<void(KeyedArchiver&)>& fill) {
    registerModelArchiveClasses();
    KeyedArchiver archiver;
    fill(archiver);
    return archiver.finishEncoding();
}

// A class no document holds.
class NotAPrototype : public Object, public Coding {
public:
    // The chain names a class that no document type has, so reading this object back at the root
    // ends in "unrecognized root class".
    std::vector<std::string> archiveClassChain() const override { return {"FMNotAPrototype", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeInt32(1, "x"); }
    // Decoding always succeeds, so any refusal comes from the class name and not from a failed
    // decode.
    bool initWithCoder(KeyedUnarchiver&) override { return true; }
};

// The round trip is checked twice, in memory and through a file. A separate Python reader then
// checks the container: the keyed-archive marker, the root's class name, an integer format version
// of 15, and a thumbnail holding PNG data. In a PNG, bytes 16 to 23 hold the width and height as
// big-endian 32-bit numbers, which the script prints.
TEST(DocumentFile, RichPrototypeRoundTripsAndPythonFindsTheContainer) {
    auto media = testing::makeFixtureMedia();
    auto rich = testing::makeRichPrototype(media);
    Error error;
    auto data = dataFromPrototype(rich.root, &error);
    ASSERT_TRUE(data) << error.message();
    auto read = prototypeFromData(*data, &error);
    ASSERT_TRUE(read) << error.message();
    testing::PrototypeComparison().run(*rich.root, *read);

    // The same through a file, read back.
    const std::string path = testing::mediaFixtureDir() + "/rich.fmd";
    auto document = std::make_shared<FMDocument>();
    document->setPrototype(rich.root);
    ASSERT_TRUE(document->writeToURL(URL::fileURLWithPath(path), kFablemarkDocumentType, &error)) << error.message();
    auto reopened = std::make_shared<FMDocument>();
    ASSERT_TRUE(reopened->readFromURL(path, kFablemarkDocumentType, &error)) << error.message();
    // The display name is the file name without its extension: "rich.fmd" gives "rich".
    EXPECT_EQ(reopened->displayName(), "rich");
    testing::PrototypeComparison().run(*rich.root, *reopened->prototype());

    const char* script = R"PY(
import plistlib, struct, sys
d = plistlib.load(open(sys.argv[1], 'rb'))
top, objects = d['$top'], d['$objects']
assert d['$archiver'] == 'NSKeyedArchiver'
root = objects[top['root'].data]
assert objects[root['$class'].data]['$classname'] == 'FMPrototype'
version = top['fablemarkDocumentFormatVersion']
assert type(version) is int and version == 15, version
png = top['kFablemarkThumbnailKey']
assert type(png) is bytes and png[:8] == b'\x89PNG\r\n\x1a\n'
width, height = struct.unpack('>II', png[16:24])
print(width, height)
)PY";
    std::string out;
    ASSERT_EQ(testing::runPython(script, {path}, &out), 0) << out;
    EXPECT_EQ(out, "375 667\n");  // the entry screen, cut to its rectangle

    // The thumbnail shows the entry screen: the header's colour at its top.
    registerModelArchiveClasses();
    // The thumbnail is read directly from the archive without prototypeFromData, which shows it is
    // a top-level key stored next to "root".
    auto reader = KeyedUnarchiver::fromData(*data);
    ASSERT_TRUE(reader);
    auto thumbnail = decodePNG((*reader)->decodeBytes(kFablemarkThumbnailKey));
    ASSERT_TRUE(thumbnail);
    const uint8_t* p = thumbnail->pixel(10, 10);
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{10, 20, 30, 255}));
}

// Six random pictures are made. Each is copied into `originals` before being moved into its layer,
// so the expected pixels stay independent of what the document stores.
TEST(DocumentFile, EveryPictureReadsBackAsItsOwnPixels) {
    // Pictures of distinct sizes and noise, and two layers holding equal pictures, on two screens.
    auto prototype = std::make_shared<FMPrototype>();
    for (int s = 0; s < 2; ++s)
        prototype->addScreen(std::make_shared<FMScreen>("S" + std::to_string(s), CGSize{100, 100}));
    std::mt19937 random(7);
    std::vector<Bitmap> originals;
    for (int i = 0; i < 6; ++i) {
        // Sides are 20, 27, 34, 41 and 48 for i from 0 to 4. For i = 5 the formula uses 3, giving
        // 20 + 3*7 = 41 and the pixel seed 3, so picture 5 matches picture 3 exactly.
        const int side = 20 + (i == 5 ? 3 : i) * 7;  // the last repeats the fourth's size and pixels
        Bitmap bitmap = Bitmap::make(side, side);
        std::mt19937 pixels(i == 5 ? 3 : i);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                uint8_t* p = bitmap.pixel(x, y);
                const uint32_t r = pixels();
                // Each pixel takes its red, green and blue from the low three bytes of one random
                // word. Alpha is 255, so every pixel is opaque.
                p[0] = uint8_t(r), p[1] = uint8_t(r >> 8), p[2] = uint8_t(r >> 16), p[3] = 255;
            }
        originals.push_back(bitmap);
        // Even indices go to screen 0 and odd ones to screen 1, in order. Screen 0 gets i = 0, 2,
        // 4 and screen 1 gets i = 1, 3, 5, so equal pictures 3 and 5 sit at sublayers 1 and 2 of
        // the second screen.
        prototype->screens()[size_t(i % 2)]->addSublayer(
            FMLayer::layerWithImage(FMImage::imageWithCGImage(makeImage(std::move(bitmap)), 1)));
    }
    Error error;
    auto data = dataFromPrototype(prototype, &error);
    ASSERT_TRUE(data) << error.message();
    auto read = prototypeFromData(*data, &error);
    ASSERT_TRUE(read) << error.message();
    for (int i = 0; i < 6; ++i) {
        const auto& layers = read->screens()[size_t(i % 2)]->sublayers();
        // Picture i was the (i/2)-th layer added to screen i%2, so i = 5 is sublayer 2 of screen
        // 1.
        ASSERT_GT(layers.size(), size_t(i / 2));
        auto image = layers[size_t(i / 2)]->image();
        ASSERT_TRUE(image && image->CGImage()) << i;
        EXPECT_EQ(image->CGImage()->tightBytes(), originals[size_t(i)].tightBytes()) << i;
    }
}

// A prototype with no screen still gets a thumbnail key, but its bytes are empty. A null error
// pointer is accepted, and a null prototype is refused.
TEST(DocumentFile, ThumbnailIsEmptyWithoutAScreenAndAMissingVersionIsRead) {
    auto empty = std::make_shared<FMPrototype>();
    auto data = dataFromPrototype(empty, nullptr);
    ASSERT_TRUE(data);
    auto reader = KeyedUnarchiver::fromData(*data);
    ASSERT_TRUE(reader);
    EXPECT_TRUE((*reader)->containsValueForKey(kFablemarkThumbnailKey));
    EXPECT_TRUE((*reader)->decodeBytes(kFablemarkThumbnailKey).empty());
    EXPECT_FALSE(dataFromPrototype(nullptr, nullptr));

    // This archive has a root but no format version key, and it still reads.
    auto withoutVersion = archive(
        [&](KeyedArchiver& a) { a.encodeObject(Value(testing::makeRichPrototype().root), "root"); });
    Error error;
    EXPECT_TRUE(prototypeFromData(withoutVersion, &error)) << error.message();
}

// Each case is read twice, once with an error out-parameter and once without. When `reason` is
// null, only the reader's own reason being non-empty is checked. Code -1 and the suggestion are
// checked for every case.
TEST(DocumentFile, BadFilesGiveTheReadingErrors) {
    auto prototype = testing::makeRichPrototype().root;
    std::mt19937 random(9);
    std::vector<uint8_t> noise(4096);
    for (auto& b : noise) b = uint8_t(random());
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;  // null: the reader's own reason
        const char* suggestion;
    } cases[] = {
        {"empty", {}, "File has no data", kLatest},
        {"random bytes", noise, nullptr, kLatest},
        {"cut short",
         [&] {
             auto whole = archive([&](KeyedArchiver& a) { a.encodeObject(Value(prototype), "root"); });
             // Keeps the first half of the bytes, so the archive's end is missing.
             return std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2);
         }(),
         nullptr, kLatest},
        {"version 16", archive([&](KeyedArchiver& a) {
             a.encodeObject(Value(prototype), "root");
             // 16 is one above the version 15 that written files carry, so the file counts as made
             // by a newer version.
             a.encodeInt64(16, kFablemarkDocumentFormatVersionKey);
         }),
         "Document was created with a newer version of Fablemark",
         "Make sure you have the latest version of Fablemark"},
        {"no root", archive([&](KeyedArchiver& a) { a.encodeInt64(15, kFablemarkDocumentFormatVersionKey); }),
         "File Cannot be read", "The file is corrupt."},
        {"nil root", archive([&](KeyedArchiver& a) { a.encodeObject(Value(), "root"); }), "File Cannot be read",
         "The file is corrupt."},
        {"a screen at the root",
         archive([&](KeyedArchiver& a) { a.encodeObject(Value(prototype->entryScreen()), "root"); }),
         "File has unrecognized root class", kLatest},
        {"a string at the root", archive([&](KeyedArchiver& a) { a.encodeObject(Value("hello"), "root"); }),
         "File has unrecognized root class", kLatest},
        {"a class no document holds",
         archive([&](KeyedArchiver& a) { a.encodeObject(Value(std::make_shared<NotAPrototype>()), "root"); }),
         "File has unrecognized root class", kLatest},
        {"a version that is not a number", archive([&](KeyedArchiver& a) {
             a.encodeObject(Value(prototype), "root");
             // The version is stored as a string instead of an integer.
             a.encodeObject(Value("15"), kFablemarkDocumentFormatVersionKey);
         }),
         nullptr, kLatest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(prototypeFromData(c.bytes, &error));
        if (c.reason) {
            ExpectReadError(error, c.reason, c.suggestion);
        } else {
            EXPECT_EQ(error.code, -1);
            EXPECT_FALSE(error.failureReason.empty());
            EXPECT_EQ(error.recoverySuggestion, c.suggestion);
        }
        // With no out-parameter, the read must still fail and just return nothing.
        EXPECT_FALSE(prototypeFromData(c.bytes, nullptr));  // no out-parameter: still just a refusal
    }
    // A file that cannot be read arrives as empty data, as does an empty file.
    Error error;
    // A missing file is reported like an empty one, as having no data. The POSIX error from
    // opening it is kept in `underlying`.
    EXPECT_FALSE(prototypeFromURL(testing::mediaFixtureDir() + "/no such file.fmd", &error));
    ExpectReadError(error, "File has no data", kLatest);
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->domain, errors::kPOSIXDomain);
    const std::string folder = files::createUniqueTemporaryDirectory();
    ASSERT_TRUE(files::writeFile(folder + "/Empty.fmd", "", false));
    // The error is reset so the empty-file check cannot pass on texts left over from the
    // missing-file read.
    error = {};
    EXPECT_FALSE(prototypeFromURL(folder + "/Empty.fmd", &error));
    ExpectReadError(error, "File has no data", kLatest);
    files::removeItem(folder);

    // The document keeps its prototype on a failed read.
    auto document = std::make_shared<FMDocument>();
    document->setPrototype(prototype);
    // The failed read must not replace the prototype the document already held.
    EXPECT_FALSE(document->readFromData(noise, kFablemarkDocumentType, &error));
    EXPECT_EQ(document->prototype(), prototype);
}

// One change each to a saved document, made with plistlib: lists and objects of the wrong class, a collection without
// its members, and forms older writers stored that still read.
constexpr const char* kDamageScript = R"PY(
import plistlib, sys
from plistlib import UID
source, out = sys.argv[1], sys.argv[2]
raw = open(source, 'rb').read()

def variant(name, change):
    d = plistlib.loads(raw)
    objects = d['$objects']
    def uid(o):
        objects.append(o)
        return UID(len(objects) - 1)
    def first(classname, has=None):
        for i, o in enumerate(objects):
            if isinstance(o, dict) and '$class' in o and objects[o['$class'].data]['$classname'] == classname \
                    and (has is None or has in o):
                return i
        raise SystemExit('no %s with %s' % (classname, has))
    root = objects[d['$top']['root'].data]
    screens = objects[root['screens'].data]['NS.objects']
    home, detail, media = (objects[s.data] for s in screens)
    layer = UID(first('FMLayer', 'animationInfo'))
    change(objects, root, home, detail, media, layer, uid, lambda c: UID(first(c)))
    open('%s/%s.fmd' % (out, name), 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))

def at(objects, ref):
    return objects[ref.data]

variant('unchanged', lambda o, root, home, detail, media, layer, uid, of: None)
variant('screens without members', lambda o, root, *_: at(o, root['screens']).pop('NS.objects'))
variant('screens nil', lambda o, root, *_: root.update(screens=UID(0)))
variant('screens a string', lambda o, root, home, detail, media, layer, uid, of: root.update(screens=uid('Home')))
variant('screens a layer', lambda o, root, home, detail, media, layer, *_: root.update(screens=layer))
variant('screens a screen', lambda o, root, *r: root.update(screens=at(o, root['screens'])['NS.objects'][0]))
variant('screens a curve', lambda o, root, *r: root.update(screens=r[-1]('FMAnimationCurve')))
variant('screens an event', lambda o, root, *r: root.update(screens=r[-1]('FMEvent')))
variant('a screen of the class of a layer', lambda o, root, home, detail, media, layer, *_:
        detail.update({'$class': at(o, layer)['$class']}))
variant('subPictures a layer', lambda o, root, home, detail, media, layer, *_: home.update(subPictures=layer))
variant('transitions a screen', lambda o, root, *_: root.update(transitions=at(o, root['screens'])['NS.objects'][1]))
variant('a transition nil', lambda o, root, *_: at(o, root['transitions'])['NS.objects'].__setitem__(0, UID(0)))
variant('symbols a layer', lambda o, root, home, detail, media, layer, *_: root.update(symbols=layer))
variant('links an event', lambda o, root, home, *r: home.update(links=r[-1]('FMEvent')))
variant('keyframes a layer', lambda o, root, home, detail, media, layer, uid, of:
        at(o, of('FMLink')).update(keyframes=layer))
variant('animationInfo an array', lambda o, root, home, detail, media, layer, *_:
        at(o, layer).update(animationInfo=home['links']))
variant('animationInfo without keys', lambda o, root, home, detail, media, layer, *_:
        at(o, at(o, layer)['animationInfo']).pop('NS.keys'))
variant('optionals a string', lambda o, root, home, detail, media, layer, uid, of:
        (at(o, layer).pop('optionalsMask'), at(o, layer).update(optionals=uid('1'))))
variant('a destination that is a string', lambda o, root, home, detail, media, layer, uid, of:
        at(o, of('FMEvent')).update(action=uid('Detail')))
variant('an owner that is a layer', lambda o, root, home, detail, media, layer, *_: home.update(owner=layer))

# Kept: absent lists read as empty, nil components and nil older frozen ids as none, and one empty array shared by
# several screens (the platform's archiver stores its one empty array once).
variant('no lists', lambda o, root, *_: [root.pop(k) for k in ('screens', 'transitions', 'symbols')])
variant('symbols nil', lambda o, root, *_: root.update(symbols=UID(0)))
variant('optionals nil', lambda o, root, home, detail, media, layer, *_:
        (at(o, layer).pop('optionalsMask'), at(o, layer).update(optionals=UID(0))))
variant('one empty array for links', lambda o, root, home, detail, media, *_: detail.update(links=media['links']))

# The archive stores its key strings once: one byte changed in "NS.objects" takes every collection's members.
assert raw.count(b'NS.objects') == 1, raw.count(b'NS.objects')
open(out + '/members key changed.fmd', 'wb').write(raw.replace(b'NS.objects', b'NS.objectz'))
)PY";

// Saves a good document, then the Python script writes one damaged copy per variant name into the
// same folder. Refused copies must fail with code -1 and the corrupt-file suggestion. Their reason
// must name the damaged key, the document must hold no screens, and the file's bytes must stay the
// same. The kept copies must read with the expected screen and link counts.
TEST(DocumentFile, ADocumentThatCannotBeReadWholeIsRefusedAndLeftAlone) {
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string good = folder + "/Good.fmd";
    {
        auto document = std::make_shared<FMDocument>();
        document->setPrototype(testing::makeRichPrototype().root);
        Error error;
        ASSERT_TRUE(document->writeToURL(URL::fileURLWithPath(good), kFablemarkDocumentType, &error))
            << error.message();
    }
    std::string out;
    ASSERT_EQ(testing::runPython(kDamageScript, {good, folder}, &out), 0) << out;

    const struct {
        const char* name;
        // The key is searched in the reason with its quotes, e.g. "'screens'".
        const char* key;  // named by the reason; null: any
    } refused[] = {
        {"screens without members", "'screens'"},
        {"screens nil", "'screens'"},
        {"screens a string", "'screens'"},
        {"screens a layer", "'screens'"},
        {"screens a screen", "'screens'"},
        {"screens a curve", "'screens'"},
        {"screens an event", "'screens'"},
        {"a screen of the class of a layer", "'screens'"},
        {"subPictures a layer", "'subPictures'"},
        {"transitions a screen", "'transitions'"},
        {"a transition nil", "'transitions'"},
        {"symbols a layer", "'symbols'"},
        {"links an event", "'links'"},
        {"keyframes a layer", "'keyframes'"},
        {"animationInfo an array", "'animationInfo'"},
        {"animationInfo without keys", "'animationInfo'"},
        {"optionals a string", "'optionals'"},
        {"a destination that is a string", "'action'"},
        {"an owner that is a layer", "'owner'"},
        {"members key changed", nullptr},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name + ".fmd";
        const auto before = testing::readFileBytes(path);
        auto document = std::make_shared<FMDocument>();
        Error error;
        EXPECT_FALSE(document->readFromURL(path, kFablemarkDocumentType, &error));
        EXPECT_EQ(error.code, -1);
        EXPECT_EQ(error.recoverySuggestion, "The file is corrupt.");
        if (c.key) EXPECT_NE(error.failureReason.find(c.key), std::string::npos) << error.failureReason;
        // After a refusal, the document has either no prototype or one without screens; never a
        // half-read one.
        EXPECT_FALSE(document->prototype() && !document->prototype()->screens().empty());
        EXPECT_EQ(testing::readFileBytes(path), before);
    }

    const struct {
        const char* name;
        size_t screens;
    } kept[] = {
        {"unchanged", 3}, {"no lists", 0}, {"symbols nil", 3}, {"optionals nil", 3}, {"one empty array for links", 3}};
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        Error error;
        auto read = prototypeFromURL(folder + "/" + c.name + ".fmd", &error);
        ASSERT_TRUE(read) << error.message();
        ASSERT_EQ(read->countOfScreens(), c.screens);
        // Link counts are checked only when screens exist to hold them.
        if (!c.screens) continue;
        // The rich prototype's first screen has three links and its second has none. "one empty
        // array for links" must leave that second count at zero.
        EXPECT_EQ(read->screens()[0]->countOfLinks(), 3u);
        EXPECT_EQ(read->screens()[1]->countOfLinks(), 0u);
    }
    files::removeItem(folder);
}

// Makes a folder this process cannot write to, even as root: the file-system identity of the calling thread
// becomes an unprivileged user's while the object lives.
class ReadOnlyFolder {
public:
    // mkdtemp replaces the six X characters in place and returns the created folder's path.
    ReadOnlyFolder() {
        char tmpl[] = "/tmp/fablemark-read-only-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Leaves the read-only state first, then removes the folder and all its contents with a shell
    // `rm -rf`.
    ~ReadOnlyFolder() {
        enter(false);
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void enter(bool readOnly) {
        chmod(path.c_str(), readOnly ? 0555 : 0755);
        // Only when the process runs as root is the file-system uid switched, to 65534 while
        // read-only and back to 0 after. setfsuid affects only the calling thread's file access
        // checks.
        if (geteuid() == 0) setfsuid(readOnly ? 65534 : 0);
    }
    std::string path;
};

// The first save goes into a writable folder. The entry screen is then renamed so a later save
// would differ. With the folder read-only, the save must fail with a POSIX error, the old bytes
// must remain, and Keep.fmd must be the only entry. Once writable again, the renamed prototype
// must save and read back.
TEST(DocumentFile, AWriteThatFailsKeepsTheOldFile) {
    auto prototype = testing::makeRichPrototype().root;
    ReadOnlyFolder folder;
    const std::string path = folder.path + "/Keep.fmd";
    auto document = std::make_shared<FMDocument>();
    document->setPrototype(prototype);
    Error error;
    ASSERT_TRUE(document->writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
    const auto before = testing::readFileBytes(path);
    prototype->entryScreen()->setName(std::string("Renamed"));

    folder.enter(true);
    const bool written = document->writeToURL(path, kFablemarkDocumentType, &error);
    // Rights are restored before the checks, so reading the file and listing the folder run as
    // usual.
    folder.enter(false);
    EXPECT_FALSE(written);
    EXPECT_EQ(error.domain, errors::kPOSIXDomain);
    EXPECT_EQ(testing::readFileBytes(path), before);
    auto names = files::contentsOfDirectory(folder.path);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"Keep.fmd"});  // no temporary file left behind

    ASSERT_TRUE(document->writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
    auto read = prototypeFromURL(path, &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->entryScreen()->name(), "Renamed");
}

// Writes a document of the rich prototype whose entry screen is named `name` at the path.
void savedDocument(const std::string& path, const std::string& name) {
    auto document = std::make_shared<FMDocument>();
    document->setPrototype(testing::makeRichPrototype().root);
    document->prototype()->entryScreen()->setName(name);
    Error error;
    EXPECT_TRUE(document->writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
}

// On failure, returns "unreadable: " plus the error message, so a failed comparison shows why the
// read failed.
std::string entryScreenNameAt(const std::string& path) {
    Error error;
    auto read = prototypeFromURL(path, &error);
    return read ? read->entryScreen()->name().value_or("") : "unreadable: " + error.message();
}

// A read-only file in a folder that can be written: the rename would go through, the write must not.
TEST(DocumentFile, AReadOnlyFileIsNotReplaced) {
    const std::string dir = files::createUniqueTemporaryDirectory();
    const std::string path = dir + "/ReadOnly.fmd", link = dir + "/Link.fmd";
    auto document = std::make_shared<FMDocument>();
    document->setPrototype(testing::makeRichPrototype().root);
    Error error;
    ASSERT_TRUE(document->writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
    // The link's target is relative, so it resolves inside `dir`. Writing through the link must be
    // refused the same way as writing to the file.
    ASSERT_EQ(symlink("ReadOnly.fmd", link.c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const auto before = testing::readFileBytes(path);
    document->prototype()->entryScreen()->setName(std::string("Renamed"));

    for (const std::string& target : {path, link}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(document->writeToURL(target, kFablemarkDocumentType, &error));
        EXPECT_EQ(error.code, EACCES);
        EXPECT_EQ(error.failureReason, "The file is read-only.");
        EXPECT_EQ(testing::readFileBytes(path), before);
        // lstat on the real file, masked with 07777 to keep only the permission and special bits,
        // shows its mode is still 0444 after each attempt.
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
    auto names = files::contentsOfDirectory(dir);
    ASSERT_TRUE(names);
    // The two entries are the file and the link.
    EXPECT_EQ(names->size(), 2u) << "no temporary file left behind";

    // Made writable again by its owner, it is written.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_TRUE(document->writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
    EXPECT_EQ(entryScreenNameAt(path), "Renamed");
}

// The file whose size fstat has just taken is cut to nothing, as a program rewriting it in place does.
std::atomic<ino_t> g_cutAfterStat{0};
// Holds the path that the fstat override truncates. It is filled with snprintf before the death
// test starts its child.
char g_cutPath[4096];

}  // namespace
}  // namespace fm

// Defined with C linkage in the test program, this fstat is found before the C library's by calls
// that resolve the symbol dynamically. The real one is looked up once through dlsym(RTLD_NEXT).
// After a successful fstat of the armed inode, compare_exchange_strong disarms it by setting it to
// 0, so the file is truncated at most once. The caller keeps a size that is now stale.
extern "C" int fstat(int fd, struct stat* st) noexcept {
    using Real = int (*)(int, struct stat*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstat"));
    const int result = real(fd, st);
    // The inode is only acted on when `result` is 0; on failure, whatever was read is ignored.
    ino_t armed = st->st_ino;
    if (result == 0 && armed != 0 && fm::g_cutAfterStat.compare_exchange_strong(armed, 0))
        (void)!truncate(fm::g_cutPath, 0);
    return result;
}

namespace fm {
namespace {

// EXPECT_EXIT runs the block in a child process, so a crash there fails the test instead of ending
// the run. The child exits 0 only if three things hold: the read failed, its reason is "File has
// no data", and the override has disarmed, showing the cut really happened during the read.
TEST(DocumentFileDeathTest, AFileCutShortWhileItIsReadIsAnErrorNotACrash) {
    const std::string path = files::createUniqueTemporaryDirectory() + "/Rewritten.fmd";
    savedDocument(path, "Whole");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The path must fit in g_cutPath with its terminating zero before it is copied.
    ASSERT_LT(path.size(), sizeof g_cutPath);
    std::snprintf(g_cutPath, sizeof g_cutPath, "%s", path.c_str());
    // In a child: reading a file cut short under a memory map ends the process with SIGBUS.
    EXPECT_EXIT(
        {
            g_cutAfterStat = st.st_ino;
            Error error;
            const bool read = prototypeFromURL(path, &error) != nullptr;
            std::exit(!read && error.failureReason == "File has no data" && g_cutAfterStat == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    files::removeItem(files::deletingLastPathComponent(path));
}

// Five leftover files share the dotted shape of temporaries. After opening Doc.fmd, the expected
// listing lacks only ".Doc.fmd.fablemark-k1LLed": a locked file of another document, a file of
// another kind and two foreign names all stay. The expected names are listed in byte order.
TEST(DocumentFile, OpeningADocumentRemovesOnlyOurOwnAbandonedTemporaries) {
    const std::string dir = files::createUniqueTemporaryDirectory();
    savedDocument(dir + "/Doc.fmd", "Saved");
    // Ours, left by a save that was killed, by one still writing, and by a write of something else; and files of
    // the same shape that other programs made: a user's backup and a copy tool's temporary in mid-transfer.
    for (const char* name : {".Doc.fmd.fablemark-k1LLed", ".Other.fmd.fablemark-Al1ve0", ".notes.txt.fablemark-k1LLed",
                             ".Plan.fmd.backup", ".Doc.fmd.Q7xZ2a"})
        ASSERT_TRUE(files::writeFile(dir + "/" + name, "partial", false));
    // The exclusive lock stands for a save still writing. It is held until after the listing is
    // checked.
    const int live = ::open((dir + "/.Other.fmd.fablemark-Al1ve0").c_str(), O_RDONLY);
    ASSERT_EQ(flock(live, LOCK_EX), 0);

    auto document = std::make_shared<FMDocument>();
    Error error;
    ASSERT_TRUE(document->readFromURL(dir + "/Doc.fmd", kFablemarkDocumentType, &error)) << error.message();
    EXPECT_EQ(files::contentsOfDirectory(dir), (std::optional<std::vector<std::string>>(
                                                   {".Doc.fmd.Q7xZ2a", ".Other.fmd.fablemark-Al1ve0",
                                                    ".Plan.fmd.backup", ".notes.txt.fablemark-k1LLed", "Doc.fmd"})));
    ::close(live);
    files::removeItem(dir);
}

// Each case must be refused by `readFromURL` with its own reason, in the shared error domain. The
// reader must not open the pipe for reading, because that would wait forever for a writer.
// /dev/zero would never reach an end.
TEST(DocumentFile, OnlyFilesOfAtMostTheLargestDocumentSizeAreRead) {
    const std::string dir = files::createUniqueTemporaryDirectory();
    // A pipe nobody writes to (opening it for reading would wait for a writer) and a device without end.
    const std::string fifo = dir + "/Pipe.fmd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A file one byte larger than the largest document, with no blocks behind it.
    const std::string large = dir + "/Large.fmd";
    ASSERT_TRUE(files::writeFile(large, "", false));
    // truncate extends the empty file to one byte past the limit without writing any blocks, so
    // the test takes almost no disk.
    ASSERT_EQ(::truncate(large.c_str(), off_t(kLargestDocumentBytes + 1)), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, "It is a device, a pipe or a socket, not a document file."},
        {"/dev/zero", "It is a device, a pipe or a socket, not a document file."},
        {large, "The file is larger than 2.15 GB, the largest document Fablemark opens."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Error error;
        auto document = std::make_shared<FMDocument>();
        EXPECT_FALSE(document->readFromURL(c.path, kFablemarkDocumentType, &error));
        EXPECT_EQ(error.domain, "com.tarnwick.fablemark.error");
        EXPECT_EQ(error.failureReason, c.reason);
    }
    files::removeItem(dir);
}

// Both files are exactly at the size limit, so the size check passes and the contents decide. A
// binary property list starts with a header and ends with a trailer, so the reader can judge from
// the head and tail. peakGrowthMB must stay under 64 MB, which shows the file was not read whole.
// A negative growth skips that check.
TEST(DocumentFile, AFileOfTheLargestSizeThatIsNoArchiveIsRefusedBeforeItIsRead) {
    // Files of exactly the largest document size, with no blocks behind them: nothing but zeros, and an archive's
    // header before zeros (whose trailer is then no archive's).
    const std::string dir = files::createUniqueTemporaryDirectory();
    const struct {
        const char* name;
        std::string head;
        std::string reason;
    } cases[] = {
        {"Zeros.fmd", "", "The data is not a valid binary property list: the header is missing."},
        {"Header.fmd", "bplist00", "The data is not a valid binary property list: the trailer is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        ASSERT_TRUE(files::writeFile(path, c.head, false));
        // Grows each file to exactly kLargestDocumentBytes with no blocks written, keeping any
        // header at its start.
        ASSERT_EQ(::truncate(path.c_str(), off_t(kLargestDocumentBytes)), 0);
        Error error;
        FMPrototypePtr read;
        const double growth = testing::peakGrowthMB([&] { read = prototypeFromURL(path, &error); });
        EXPECT_FALSE(read);
        EXPECT_EQ(error.domain, "com.tarnwick.fablemark.error");
        EXPECT_EQ(error.failureReason, c.reason);
        if (growth >= 0) EXPECT_LT(growth, 64) << "the file was read";
        files::removeItem(path);
    }
    files::removeItem(dir);
}

// Each case stores a width and height, then checks the single "Artboard 1" screen of a new
// document. From the table, 0, 9 and -5 become 300, while 10, 600, 800 and 2000 are kept as
// stored. The new document is "Untitled" and not edited.
TEST(DocumentObject, NewDocumentsTakeTheLastUsedScreenSize) {
    auto& defaults = UserDefaults::standardUserDefaults();
    const struct {
        int64_t width, height;
        double expectedWidth, expectedHeight;
    } cases[] = {{0, 0, 300, 300}, {10, 9, 10, 300}, {800, 600, 800, 600}, {-5, 2000, 300, 2000}};
    for (const auto& c : cases) {
        defaults.setInteger(c.width, "defaultCanvasWidth");
        defaults.setInteger(c.height, "defaultCanvasHeight");
        auto document = FMDocument::initWithType(kFablemarkDocumentType, nullptr);
        ASSERT_TRUE(document->prototype());
        ASSERT_EQ(document->prototype()->countOfScreens(), 1u);
        auto screen = document->prototype()->entryScreen();
        EXPECT_EQ(*screen->name(), "Artboard 1");
        EXPECT_EQ(screen->size(), (CGSize{c.expectedWidth, c.expectedHeight}));
        EXPECT_EQ(document->displayName(), "Untitled");
        EXPECT_FALSE(document->isDocumentEdited());
    }
    // The keys are removed so later tests and runs start without a stored size.
    defaults.removeObjectForKey("defaultCanvasWidth");
    defaults.removeObjectForKey("defaultCanvasHeight");
}

// Setting the same prototype object twice sends only one notice. The value read back through
// valueForKey is that same object.
TEST(DocumentObject, PrototypeNoticesPrintingAndEdits) {
    auto document = std::make_shared<FMDocument>();
    int notices = 0;
    auto observer = KVOFunctionObserver::make(
        [&](const std::string&, Observable*, const KVOChange&, void*) { ++notices; });
    document->addObserver(observer, "prototype", KVOOptionNew);
    auto prototype = std::make_shared<FMPrototype>();
    document->setPrototype(prototype);
    document->setPrototype(prototype);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(document->valueForKey("prototype").objectAs<FMPrototype>(), prototype);
    document->removeObserver(observer.get(), "prototype");

    Error error;
    // Printing is refused: no operation is returned, and the error has its own domain and code 1.
    EXPECT_EQ(document->printOperationWithSettings({}, &error), nullptr);
    EXPECT_EQ(error.domain, "Fablemark Error");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.failureReason, "Fablemark does not support printing");
    EXPECT_TRUE(FMDocument::autosavesInPlace());

    // An undo step is an edit of the document.
    EXPECT_FALSE(document->isDocumentEdited());
    // One undo group holding a registered undo is enough to make the document count as edited.
    document->undoManager()->beginUndoGrouping();
    document->undoManager()->registerUndo(document.get(), [] {});
    document->undoManager()->endUndoGrouping();
    EXPECT_TRUE(document->isDocumentEdited());

    // A document without a prototype has nothing to write.
    auto blank = std::make_shared<FMDocument>();
    // A document without a prototype gives no data and code -2, the same code as a save refused
    // for depth.
    EXPECT_FALSE(blank->dataOfType(kFablemarkDocumentType, &error));
    EXPECT_EQ(error.code, -2);
}

}  // namespace
}  // namespace fm
