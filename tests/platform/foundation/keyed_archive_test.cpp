/*
 * Tests a keyed archiver and unarchiver pair: values are written with KeyedArchiver, read back
 * with KeyedUnarchiver, and compared. The test checks round trips, scalar conversions, shared and
 * conditional references, data made when an archive is finished, class allow-lists, data views,
 * deliberately damaged inputs, depth limits and mutated bytes. RawArchive builds binary plist
 * archives by hand so that tests can reach shapes the archiver never writes. Its calls must run in
 * order: add objects, stage top-level entries, then call finish once. TNode registration,
 * registered class factories and the TInterned::live slot are process-wide state that tests share.
 */
#include "platform/foundation/KeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "platform/foundation/BinaryPlist.h"
#include "platform/foundation/keyed_archive_test_node.h"
#include "support/thread_stack.h"

namespace fm {
namespace {

using testing::TNode;
using testing::valueClasses;

// Default allow-list: the value classes from the test node header plus TNode. With it, graphs
// built from TNode and plain values pass the class check, and a decode fails only for some other
// reason.
std::set<std::string> everything() {
    std::set<std::string> s = valueClasses();
    s.insert("TNode");
    return s;
}

// Opens bytes with the copying reader. On failure it records a test failure carrying the reader's
// message and returns nullptr instead of the reader.
std::unique_ptr<KeyedUnarchiver> open(const std::vector<uint8_t>& bytes) {
    auto u = KeyedUnarchiver::fromData(bytes);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message());
    // Moves the unique_ptr out of the result, so the result is left holding an empty pointer.
    return u.ok() ? std::move(*u) : nullptr;
}

// Archives v, reopens the bytes and decodes the "root" key with the given allow-list. If opening
// fails, the answer is a null Value. A decode error fails the expectation, but whatever value came
// back is still returned.
Value roundTrip(const Value& v, const std::set<std::string>& allowed = everything()) {
    auto u = open(KeyedArchiver::archivedData(v));
    if (!u) return {};
    Value out = u->decodeObjectOfClasses("root", allowed);
    // gtest evaluates the streamed message only when the expectation fails, that is, only when
    // error() holds an error. The dereference therefore never happens on an empty error.
    EXPECT_FALSE(u->error()) << u->error()->message();
    return out;
}

template <class T>
std::shared_ptr<T> make() {
    return std::make_shared<T>();
}

// Builds keyed archives object by object, for shapes our own archiver never writes.
struct RawArchive {
    using Ref = bplist::Writer::Ref;
    bplist::Writer w;
    // Slot 0 of $objects is the "$null" marker, so UID 0 means nil. Every index handed out by add
    // therefore starts at 1.
    std::vector<Ref> objects{w.addString("$null")};
    // Parallel lists for $top: the key at position i goes with the value at position i.
    std::vector<Ref> topKeys, topValues;

    // Turns each key into a plist string and passes the keys and values to the writer in the order
    // given. Tests use that order to put "$class" before or after other keys.
    Ref dict(std::vector<std::pair<std::string, Ref>> entries) {
        std::vector<Ref> k, v;
        for (auto& [key, value] : entries) {
            k.push_back(w.addString(key));
            v.push_back(value);
        }
        return w.addDictionary(k.data(), v.data(), k.size());
    }
    // A plist array of UIDs, each UID being an index into $objects, for example the "NS.objects"
    // or "NS.keys" of a collection.
    Ref uids(std::vector<uint64_t> list) {
        std::vector<Ref> refs;
        for (uint64_t u : list) refs.push_back(w.addUID(u));
        return w.addArray(refs.data(), refs.size());
    }
    // Appends to $objects and answers the new index, which is the UID other entries use to refer
    // to it. The first call on a fresh RawArchive answers 1, because slot 0 holds $null.
    uint64_t add(Ref node) {
        objects.push_back(node);
        return objects.size() - 1;
    }
    // Adds a class record whose $classname is the first name in the chain and whose $classes is
    // the whole chain. The chain must not be empty. The answer is the record's UID.
    uint64_t classRecord(std::vector<std::string> chain) {
        std::vector<Ref> names;
        for (auto& c : chain) names.push_back(w.addString(c));
        return add(dict({{"$classname", w.addString(chain[0])}, {"$classes", w.addArray(names.data(), names.size())}}));
    }
    // Stages one $top entry. The value may be a UID into $objects or an inline value, so tests can
    // reach both forms a key can take.
    void top(const std::string& key, Ref value) {
        topKeys.push_back(w.addString(key));
        topValues.push_back(value);
    }
    // Builds $top and $objects from whatever has been added so far, wraps them in the root
    // dictionary with $version and $archiver, and serializes the result. Anything added after this
    // call is not in the bytes.
    std::vector<uint8_t> finish() {
        Ref t = w.addDictionary(topKeys.data(), topValues.data(), topKeys.size());
        Ref o = w.addArray(objects.data(), objects.size());
        Ref root = dict({{"$version", w.addInteger(100000)},
                         {"$archiver", w.addString("NSKeyedArchiver")},
                         {"$top", t},
                         {"$objects", o}});
        return w.finish(root);
    }
};

// Decodes "root" of raw archive bytes and answers the error text ("" when it decoded). An object of a class the
// reader does not know has a code of its own (a later version's archive, maybe), and so has a value that is not what
// its key holds.
std::string rootError(const std::vector<uint8_t>& bytes, const std::set<std::string>& allowed = everything(),
                      KeyedUnarchiver::Limits limits = {}) {
    // A failure to open the bytes at all is answered with the opening error's reason. None of the
    // code checks below apply to it.
    auto u = KeyedUnarchiver::fromData(bytes, limits);
    if (!u) return u.error().failureReason;
    Value v = (*u)->decodeObjectOfClasses("root", allowed);
    // An empty string means the decode succeeded.
    if (!(*u)->error()) return "";
    // On failure the decoded value must be null and the error must be in the program's domain.
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ((*u)->error()->domain, errors::kFablemarkDomain);
    const std::string& reason = (*u)->error()->failureReason;
    const auto says = [&reason](const char* text) { return reason.find(text) != std::string::npos; };
    // Picks the code the reason implies. "the class is unknown" maps to kUnknownClassError.
    // "unexpected class", "is not an object." and "without its" map to kDamagedValueError, and
    // anything else maps to -1. The period matters: "is not an object reference" does not contain
    // "is not an object.", so it expects -1.
    const int64_t code = says("the class is unknown") ? KeyedUnarchiver::kUnknownClassError
                         : says("unexpected class") || says("is not an object.") || says("without its")
                             ? KeyedUnarchiver::kDamagedValueError
                             : -1;
    EXPECT_EQ((*u)->error()->code, code) << reason;
    // The description is the same fixed text for every decode failure; the details live in
    // failureReason.
    EXPECT_EQ((*u)->error()->description, "The archive is damaged.");
    return (*u)->error()->failureReason;
}

class KeyedArchiveTest : public ::testing::Test {
protected:
    // Registers TNode before each test, so every test can decode TNode whatever order the tests
    // run in.
    void SetUp() override { TNode::registerOnce(); }
};

TEST_F(KeyedArchiveTest, PlainValuesRoundTrip) {
    auto uuid = make<ArchiveUUID>();
    // Fills the UUID with i*17, which runs from 0 to 255 over the 16 bytes and so fits uint8_t
    // without wrapping.
    for (int i = 0; i < 16; ++i) uuid->bytes[i] = static_cast<uint8_t>(i * 17);
    auto url = make<ArchiveURL>();
    url->relative = "images/a.png";
    url->base = "file:///Users/me/";
    auto bareUrl = make<ArchiveURL>();
    bareUrl->relative = "https://example.com/x?y=1";
    auto set = make<ArchiveSet>();
    set->members = {Value("a"), Value(2)};
    auto ordered = make<ArchiveSet>();
    ordered->ordered = true;
    ordered->members = {Value("z"), Value("a")};
    auto point = make<ArchivePoint>();
    point->x = 0.1;
    point->y = -1e300;

    Value::Dictionary numberKeyed;
    numberKeyed.set(Value(5), Value("five"));
    numberKeyed.set(Value(-6), Value(6.5));
    Value::Dictionary nested{{Value("list"), Value({Value(1), Value(), Value("x")})},
                             {Value("empty"), Value(Value::Dictionary())}};

    // The integers sit on either side of the binary plist integer widths (255/256, 65535/65536,
    // 2^40) and at both int64 extremes. The list also covers float against double, negative zero,
    // infinity, empty and non-ASCII strings, empty and non-empty data, a date, nested collections,
    // dictionaries with number keys, and the object-backed values.
    const Value cases[] = {
        Value(true),
        Value(false),
        Value(0),
        Value(255),
        Value(256),
        Value(65536),
        Value(int64_t(1) << 40),
        Value(-1),
        Value(std::numeric_limits<int64_t>::min()),
        Value(std::numeric_limits<int64_t>::max()),
        Value(0.1f),
        Value(0.1),
        Value(-0.0),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value("plain ascii"),
        Value("Écran ✓ 😀 — long enough to need an extended count"),
        Value::data(Value::Bytes{}),
        Value::data(Value::Bytes{0, 1, 0xFF}),
        Value::date(-12.5),
        Value(Value::Array{}),
        Value({Value(1), Value({Value("deep")})}),
        Value(numberKeyed),
        Value(nested),
        Value(uuid),
        Value(url),
        Value(bareUrl),
        Value(set),
        Value(ordered),
        Value(point),
    };
    // Kind and isFloat are checked besides equality. A float that came back as a double, or an
    // integer that came back as a real, fails here even if == let it through.
    for (const Value& v : cases) {
        Value back = roundTrip(v);
        EXPECT_EQ(back, v) << v.description() << " came back as " << back.description();
        EXPECT_EQ(back.kind(), v.kind()) << v.description();
        EXPECT_EQ(back.isFloat(), v.isFloat()) << v.description();
    }
    // -0.0 == 0.0 is true, so the sign of the round-tripped zero is checked on its own.
    EXPECT_TRUE(std::signbit(roundTrip(Value(-0.0)).asReal()));
    // Sets compare without regard to order; ordered sets with it.
    auto reversed = make<ArchiveSet>();
    // The same members in a different order are equal for an unordered set.
    reversed->members = {Value(2), Value("a")};
    EXPECT_TRUE(set->isEqual(*reversed));
    // {"a","a"} against {"a",2} must differ; the member counts match but the members do not.
    reversed->members = {Value("a"), Value("a")};
    EXPECT_FALSE(set->isEqual(*reversed));
    // For an ordered set, swapping "z" and "a" makes the sets unequal.
    reversed->ordered = true;
    reversed->members = {Value("a"), Value("z")};
    EXPECT_FALSE(ordered->isEqual(*reversed));
    // Booleans stay booleans, and number keys stay numbers.
    EXPECT_TRUE(roundTrip(Value(true)).isBool());
    // The first key of the round-tripped dictionary must still be an integer and not turned into a
    // string.
    EXPECT_TRUE(roundTrip(Value(numberKeyed)).asDictionary().entries()[0].first.isInteger());
    // Null itself: the key is there, the value is nil.
    auto u = open(KeyedArchiver::archivedData(Value()));
    EXPECT_TRUE(u->containsValueForKey("root"));
    EXPECT_TRUE(u->decodeObjectOfClass("root", "NSString").isNull());
    EXPECT_FALSE(u->error());
}

TEST_F(KeyedArchiveTest, TopLevelKeysAndScalars) {
    // Encodes several keys into one archive. finishEncoding then answers the bytes that open reads
    // back.
    KeyedArchiver a;
    auto root = make<TNode>();
    root->name = "Prototype";
    a.encodeObject(Value(root), "root");
    a.encodeInt64(15, "fablemarkDocumentFormatVersion");
    const uint8_t png[] = {0x89, 'P', 'N', 'G'};
    a.encodeBytes(png, sizeof png, "kFablemarkThumbnailKey");
    a.encodeInt64(int64_t(1) << 40, "wide");
    a.encodeInt32(-5, "negative");
    a.encodeDouble(2.75, "real");
    a.encodeDouble(-1e100, "hugeReal");
    a.encodeFloat(0.1f, "float");
    a.encodeBool(true, "yes");
    a.encodeDouble(std::nan(""), "nan");
    a.encodeObject(Value("text"), "string");
    auto u = open(a.finishEncoding());

    EXPECT_EQ(u->decodeObjectOfClass("root", "TNode").objectAs<TNode>()->name, "Prototype");
    EXPECT_EQ(u->decodeInt64("fablemarkDocumentFormatVersion"), 15);
    EXPECT_EQ(u->decodeBytes("kFablemarkThumbnailKey"), std::vector<uint8_t>(png, png + 4));
    // classNameForKey answers the archived class of an object key, the string class for a string
    // object, and "" for an inline scalar.
    EXPECT_EQ(u->classNameForKey("root"), "TNode");
    EXPECT_EQ(u->classNameForKey("string"), "NSString");
    EXPECT_EQ(u->classNameForKey("wide"), "");

    // Widths and kinds convert.
    EXPECT_EQ(u->decodeInt64("negative"), -5);
    // Numbers convert across widths and kinds: an integer reads as a double, and a real reads as
    // an integer.
    EXPECT_EQ(u->decodeDouble("negative"), -5.0);
    // 2.75 truncates toward zero to 2, whether read as int64 or int32.
    EXPECT_EQ(u->decodeInt64("real"), 2);
    EXPECT_EQ(u->decodeInt32("real"), 2);
    EXPECT_EQ(u->decodeFloat("real"), 2.75f);
    // A non-zero real reads as true.
    EXPECT_TRUE(u->decodeBool("real"));
    EXPECT_EQ(u->decodeDouble("float"), double(0.1f));
    EXPECT_EQ(u->decodeInt32("yes"), 1);
    EXPECT_EQ(u->decodeDouble("yes"), 1.0);
    // -1e100 lies below the int64 range and reads as the int64 minimum.
    EXPECT_EQ(u->decodeInt64("hugeReal"), std::numeric_limits<int64_t>::min());
    // NaN reads as 0 when asked for as an integer.
    EXPECT_EQ(u->decodeInt64("nan"), 0);
    // 1 << 40 is 1099511627776, which is exact as a double.
    EXPECT_EQ(u->decodeDouble("wide"), 1099511627776.0);

    // Missing keys read as nothing.
    EXPECT_FALSE(u->containsValueForKey("absent"));
    // Every typed decode of a missing key answers its zero value and sets no error.
    EXPECT_FALSE(u->decodeBool("absent"));
    EXPECT_EQ(u->decodeInt32("absent"), 0);
    EXPECT_EQ(u->decodeInt64("absent"), 0);
    EXPECT_EQ(u->decodeDouble("absent"), 0);
    EXPECT_TRUE(u->decodeBytes("absent").empty());
    EXPECT_TRUE(u->decodeObjectOfClass("absent", "NSString").isNull());
    EXPECT_EQ(u->classNameForKey("absent"), "");
    EXPECT_FALSE(u->error());

    // An integer too wide for 32 bits is an error, as on the platform.
    EXPECT_EQ(u->decodeInt32("wide"), 0);
    ASSERT_TRUE(u->error());
    EXPECT_NE(u->error()->failureReason.find("too large to fit in 32-bit integer"), std::string::npos);
    // After a failure every decode gives nothing.
    EXPECT_EQ(u->decodeInt64("fablemarkDocumentFormatVersion"), 0);
    EXPECT_TRUE(u->decodeObjectOfClass("root", "TNode").isNull());
}

TEST_F(KeyedArchiveTest, WrongKindsAreErrors) {
    KeyedArchiver a;
    a.encodeObject(Value("text"), "string");
    a.encodeInt64(3, "number");
    // Writes the two characters of the literal as raw bytes.
    a.encodeBytes("ab", 2, "bytes");
    const auto bytes = a.finishEncoding();
    // Each case names a misread, performs it, and gives the text the failure reason must contain.
    struct Case {
        const char* what;
        std::function<void(KeyedUnarchiver&)> read;
        const char* reason;
    };
    const Case cases[] = {
        {"string read as number", [](KeyedUnarchiver& u) { u.decodeInt64("string"); }, "is not a number"},
        {"data read as bool", [](KeyedUnarchiver& u) { u.decodeBool("bytes"); }, "is not a number"},
        {"inline number read as object", [](KeyedUnarchiver& u) { u.decodeObjectOfClass("number", "NSNumber"); },
         "is not an object"},
        {"number read as data", [](KeyedUnarchiver& u) { u.decodeBytes("number"); }, "is not data"},
        {"string object read as data", [](KeyedUnarchiver& u) { u.decodeBytes("string"); }, "is not data"},
    };
    // A fresh reader per case, because the first error is sticky and would hide the failures of
    // every later case.
    for (const Case& c : cases) {
        auto u = open(bytes);
        c.read(*u);
        ASSERT_TRUE(u->error()) << c.what;
        EXPECT_NE(u->error()->failureReason.find(c.reason), std::string::npos)
            << c.what << ": " << u->error()->failureReason;
    }
}

TEST_F(KeyedArchiveTest, SharedObjectsAndBackReferences) {
    auto root = make<TNode>();
    auto a = make<TNode>(), b = make<TNode>();
    a->name = "a";
    b->name = "b";
    a->parent = root;
    b->parent = root;
    // a is listed twice. Archiving must write it once and refer to it twice by UID.
    root->children = {a, b, a};
    Value shared = Value({Value("same")});
    a->extra = shared;
    b->extra = shared;

    auto u = open(KeyedArchiver::archivedData(Value(root)));
    auto r = u->decodeObjectOfClass("root", "TNode").objectAs<TNode>();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->children.size(), 3u);
    // The repeated child decodes to the same pointer, and the distinct children stay distinct.
    EXPECT_EQ(r->children[0], r->children[2]);
    EXPECT_NE(r->children[0], r->children[1]);
    // The parent link was met while the root was still being read: it is the root itself.
    EXPECT_EQ(r->children[0]->parent.lock(), r);
    EXPECT_EQ(r->children[1]->parent.lock(), r);
    // One array object, decoded once and shared.
    EXPECT_EQ(&r->children[0]->extra.asArray(), &r->children[1]->extra.asArray());
    // Decoding "root" a second time answers the already decoded object instead of building a new
    // one.
    EXPECT_EQ(u->decodeObjectOfClass("root", "TNode").asObject(), r);
}

// A node that, once read, stands aside for a live node of the same name.
class TInterned : public TNode {
public:
    // A function-local static shared by every TInterned. Whichever test sets it must reset it.
    static std::shared_ptr<TNode>& live() {
        static std::shared_ptr<TNode> node;
        return node;
    }
    std::string className() const override { return "TInterned"; }
    std::vector<std::string> archiveClassChain() const override { return {"TInterned", "TNode", "NSObject"}; }
    // Answers the live node when one exists with the same name; nullptr keeps the decoded object.
    std::shared_ptr<Object> replacementAfterDecoding() override {
        return live() && live()->name == name ? live() : nullptr;
    }
};

TEST_F(KeyedArchiveTest, DecodedObjectsMayStandAsideForALiveEqual) {
    // The factory stays registered for the rest of the process.
    KeyedUnarchiver::registerClass("TInterned", [] { return std::make_shared<TInterned>(); });
    auto root = make<TNode>();
    auto first = make<TInterned>(), other = make<TInterned>();
    first->name = "shared";
    other->name = "own";
    root->children = {first, other, first};
    // Only a node named "shared" has a live equal; the node named "own" does not.
    TInterned::live() = make<TNode>();
    TInterned::live()->name = "shared";

    auto u = open(KeyedArchiver::archivedData(Value(root)));
    auto r = u->decodeObjectOfClass("root", "TNode").objectAs<TNode>();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->children.size(), 3u);
    // Every reference, the repeated one included, is the live node; a node without a live equal stays itself.
    EXPECT_EQ(r->children[0], TInterned::live());
    EXPECT_EQ(r->children[2], TInterned::live());
    EXPECT_NE(r->children[1], TInterned::live());
    EXPECT_EQ(r->children[1]->name, "own");
    // Clears the shared live node so later tests do not see it.
    TInterned::live().reset();
}

TEST_F(KeyedArchiveTest, ConditionalObjects) {
    // Only conditionally referenced: written as $null (the key is there).
    auto lonely = make<TNode>();
    auto outside = make<TNode>();
    lonely->friendObject = outside;
    auto u = open(KeyedArchiver::archivedData(Value(lonely)));
    auto r = u->decodeObjectOfClass("root", "TNode").objectAs<TNode>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->friendObject, nullptr);
    EXPECT_FALSE(u->error());

    // Referenced conditionally first and unconditionally later (and the reverse): both resolve to the object.
    auto root = make<TNode>();
    auto first = make<TNode>(), second = make<TNode>(), target = make<TNode>();
    target->name = "target";
    first->friendObject = target;   // conditional, before target is archived
    second->friendObject = target;  // conditional, after
    // target is archived unconditionally between the two conditional references, so both the
    // earlier and the later reference must resolve to it.
    root->children = {first, target, second};
    u = open(KeyedArchiver::archivedData(Value(root)));
    r = u->decodeObjectOfClass("root", "TNode").objectAs<TNode>();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->children.size(), 3u);
    EXPECT_EQ(r->children[0]->friendObject, r->children[1]);
    EXPECT_EQ(r->children[2]->friendObject, r->children[1]);
    EXPECT_EQ(std::dynamic_pointer_cast<TNode>(r->children[1])->name, "target");
}

// Data left for later is made by the thread that finishes the archive and lands where the data given at once would
// have: the same bytes. Null reads as no data. Once the archive let go of the objects it holds none of them, and
// refuses more.
TEST_F(KeyedArchiveTest, DataMadeWhenTheArchiveIsFinished) {
    const Value bytes = Value::data(std::vector<uint8_t>{1, 2, 3});
    std::thread::id madeOn;
    // Writes a named node plus whatever the callback adds, releases the objects, and then checks
    // that the node died once the test dropped its own reference. finishEncoding then runs on
    // another thread; the join waits for it before the bytes are returned.
    const auto write = [&](const std::function<void(KeyedArchiver&)>& data) {
        auto node = make<TNode>();
        node->name = "picture";
        KeyedArchiver archiver;
        archiver.encodeObject(Value(node), "root");
        data(archiver);
        archiver.releaseObjects();
        std::weak_ptr<TNode> written = node;
        node.reset();
        EXPECT_TRUE(written.expired()) << "the archive holds no object once it let go of them";
        std::vector<uint8_t> out;
        std::thread([&] { out = archiver.finishEncoding(); }).join();
        return out;
    };
    // The same node and data written directly. This is the baseline the deferred write must match
    // byte for byte.
    const auto atOnce = write([&](KeyedArchiver& a) { a.encodeObject(bytes, "data"); });
    const auto later = write([&](KeyedArchiver& a) {
        // The producer records the thread it ran on. Its first string is the key, and the second
        // is the failure reason used if it answers something that is not data.
        a.encodeDataLater(
            [&] {
                madeOn = std::this_thread::get_id();
                return bytes;
            },
            "data", "no data");
        EXPECT_EQ(a.dataLaterCount(), 1u);
    });
    EXPECT_EQ(later, atOnce);
    // The producer ran, so the recorded id is not the default, and it ran on the finishing thread
    // rather than the test thread.
    EXPECT_NE(madeOn, std::this_thread::get_id());
    EXPECT_NE(madeOn, std::thread::id());

    // A producer answering null leaves the archive readable, with no data view under the key.
    auto u = open(write([](KeyedArchiver& a) { a.encodeDataLater([] { return Value(); }, "data", "no data"); }));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->decodeObjectOfClass("root", "TNode").objectAs<TNode>()->name, "picture");
    EXPECT_FALSE(u->dataViewForKey("data"));
    EXPECT_FALSE(u->error());

    KeyedArchiver refused;
    // 42 is not data, so finishing answers no bytes and the error reason is the text given when
    // the data was deferred.
    refused.encodeDataLater([] { return Value(42); }, "data", "not data");
    EXPECT_TRUE(refused.finishEncoding().empty());
    ASSERT_TRUE(refused.error());
    EXPECT_EQ(refused.error()->failureReason, "not data");

    KeyedArchiver released;
    released.releaseObjects();
    // Encoding an object after releaseObjects is an error.
    released.encodeObject(Value(make<TNode>()), "late");
    EXPECT_TRUE(released.error());
}

TEST_F(KeyedArchiveTest, AllowListsFollowInheritance) {
    auto node = make<TNode>();
    Value array = Value({Value("a")});
    const auto nodeBytes = KeyedArchiver::archivedData(Value(node));
    const auto arrayBytes = KeyedArchiver::archivedData(array);

    // TNode is outside {"NSArray","NSString"}. The reason names the rejected class and lists the
    // allowed ones in the set's sorted order.
    std::string reason = rootError(nodeBytes, {"NSArray", "NSString"});
    EXPECT_NE(reason.find("unexpected class 'TNode'"), std::string::npos) << reason;
    EXPECT_NE(reason.find("NSArray, NSString"), std::string::npos) << reason;
    // NSObject admits TNode because the check walks the object's class chain.
    EXPECT_EQ(rootError(nodeBytes, {"NSObject"}), "");
    // The elements of a collection must be allowed too.
    EXPECT_NE(rootError(arrayBytes, {"NSArray"}).find("unexpected class 'NSString'"), std::string::npos);
    EXPECT_EQ(rootError(arrayBytes, {"NSArray", "NSString"}), "");

    // A mutable array of another writer is admitted by "NSArray", but not the reverse.
    RawArchive raw;
    // An array whose chain is NSMutableArray, NSArray, NSObject, with an empty member list, as
    // another writer might produce it.
    uint64_t cls = raw.classRecord({"NSMutableArray", "NSArray", "NSObject"});
    raw.top("root", raw.w.addUID(raw.add(raw.dict({{"$class", raw.w.addUID(cls)}, {"NS.objects", raw.uids({})}}))));
    const auto mutableBytes = raw.finish();
    EXPECT_EQ(rootError(mutableBytes, {"NSArray"}), "");
    // Asking for NSMutableArray does not admit a plain NSArray, because NSMutableArray is not in
    // its chain.
    EXPECT_NE(rootError(arrayBytes, {"NSMutableArray", "NSString"}).find("unexpected class 'NSArray'"),
              std::string::npos);
}

// A list read as one kind of object: absent is none, nil only where the reader says so, and anything else that is not
// an array of that kind is damage, an array read before under another allow-list included.
TEST_F(KeyedArchiveTest, ListsOfOneKind) {
    KeyedArchiver a;
    const Value strings = Value({Value("x")});
    a.encodeObject(strings, "strings");
    // The same Value under two keys, so both keys refer to one archived array.
    a.encodeObject(strings, "the same strings");
    a.encodeObject(Value({Value(make<TNode>()), Value(make<TNode>())}), "nodes");
    a.encodeObject(Value(make<TNode>()), "node");
    a.encodeObject(Value(), "nil");
    const auto bytes = a.finishEncoding();
    using Nil = KeyedUnarchiver::NilValue;
    const std::set<std::string> nodes{"TNode"};
    const struct {
        const char* what;
        std::function<Value(KeyedUnarchiver&)> read;
        size_t count;
        // When this is non-null, the read must fail with kDamagedValueError and a reason
        // containing this text.
        const char* reason;  // null: read
    } cases[] = {
        {"absent", [&](KeyedUnarchiver& u) { return u.decodeArrayOfObjectsOfClasses("absent", nodes); }, 0, nullptr},
        {"nil that reads as none",
         [&](KeyedUnarchiver& u) { return u.decodeArrayOfObjectsOfClasses("nil", nodes, Nil::ReadsAsNone); }, 0,
         nullptr},
        {"a list", [&](KeyedUnarchiver& u) { return u.decodeArrayOfObjectsOfClasses("nodes", nodes); }, 2, nullptr},
        {"nil", [&](KeyedUnarchiver& u) { return u.decodeArrayOfObjectsOfClasses("nil", nodes); }, 0,
         "is nil where a collection belongs"},
        {"one object, no list", [&](KeyedUnarchiver& u) { return u.decodeArrayOfObjectsOfClasses("node", nodes); }, 0,
         "unexpected class 'TNode'"},
        {"a list of another kind",
         [&](KeyedUnarchiver& u) { return u.decodeArrayOfObjectsOfClasses("strings", nodes); }, 0,
         "unexpected class 'NSString'"},
        {"a list read before as another kind",
         [&](KeyedUnarchiver& u) {
             // The shared array decodes fine under a string-allowing list first. The second key,
             // which refers to the same object, must still be checked against the node-only list
             // and fail.
             EXPECT_EQ(u.decodeObjectOfClasses("strings", {"NSArray", "NSString"}).size(), 1u);
             return u.decodeArrayOfObjectsOfClasses("the same strings", nodes);
         },
         0, "unexpected class 'NSString'"},
        {"a dictionary where a list belongs",
         [&](KeyedUnarchiver& u) { return u.decodeDictionaryWithKeysOfClasses("nodes", {"NSNumber"}, nodes); }, 0,
         "unexpected class 'NSArray'"},
    };
    // Every case starts from a fresh reader, so errors and decoded objects from one case cannot
    // leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto u = open(bytes);
        const Value v = c.read(*u);
        // On failure the read must answer an empty value, so the expected count is 0 there.
        EXPECT_EQ(v.size(), c.count);
        if (!c.reason) {
            EXPECT_FALSE(u->error()) << u->error()->message();
            continue;
        }
        ASSERT_TRUE(u->error());
        EXPECT_EQ(u->error()->code, KeyedUnarchiver::kDamagedValueError);
        EXPECT_NE(u->error()->failureReason.find(c.reason), std::string::npos) << u->error()->failureReason;
    }
}

// A class the reader does not know, whose archive names TNode as its superclass.
class TUnknown : public TNode {
public:
    std::vector<std::string> archiveClassChain() const override { return {"TUnknown", "TNode", "NSObject"}; }
};

TEST_F(KeyedArchiveTest, ClassResolution) {
    auto sub = make<TUnknown>();
    sub->name = "sub";
    const auto bytes = KeyedArchiver::archivedData(Value(sub));
    auto u = open(bytes);
    // The reader builds a TNode from the chain, since TUnknown has no factory, while
    // classNameForKey still reports the archived name.
    auto r = u->decodeObjectOfClass("root", "TNode");
    ASSERT_TRUE(r.objectAs<TNode>()) << (u->error() ? u->error()->message() : "");
    EXPECT_EQ(r.objectAs<TNode>()->name, "sub");
    EXPECT_EQ(u->classNameForKey("root"), "TUnknown");

    RawArchive raw;
    // The chain's only other name is NSObject. Even with NSObject allowed, the object is refused
    // as a class that cannot be decoded.
    uint64_t cls = raw.classRecord({"NoSuchClass", "NSObject"});
    raw.top("root", raw.w.addUID(raw.add(raw.dict({{"$class", raw.w.addUID(cls)}}))));
    EXPECT_NE(rootError(raw.finish(), {"NSObject"}).find("cannot decode object of class (NoSuchClass)"),
              std::string::npos);

    // An alias: another archive name for the same class.
    KeyedUnarchiver::registerClass("TNodeAlias", [] { return std::make_shared<TNode>(); });
    RawArchive alias;
    cls = alias.classRecord({"TNodeAlias", "NSObject"});
    alias.top("root", alias.w.addUID(alias.add(alias.dict({{"$class", alias.w.addUID(cls)}}))));
    EXPECT_EQ(rootError(alias.finish(), {"TNode"}), "");
}

// Views of data answer the archive's own bytes, for every form data takes, without decoding or failing anything.
TEST_F(KeyedArchiveTest, DataViewsPointIntoTheArchive) {
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    const std::vector<uint8_t> expected(png, png + sizeof png);
    RawArchive raw;
    const uint64_t data = raw.classRecord({"NSData", "NSObject"});
    const uint64_t mutableData = raw.classRecord({"NSMutableData", "NSData", "NSObject"});
    const uint64_t string = raw.classRecord({"NSString", "NSObject"});
    // Wraps bytes under "NS.data" in an object of the given class; the bytes may be a UID or
    // inline data.
    auto object = [&](uint64_t cls, bplist::Writer::Ref bytes) {
        return raw.w.addUID(raw.add(raw.dict({{"$class", raw.w.addUID(cls)}, {"NS.data", bytes}})));
    };
    raw.top("plain", raw.w.addUID(raw.add(raw.w.addData(png, sizeof png))));  // as our archiver writes it
    raw.top("inline", raw.w.addData(png, sizeof png));                        // as encodeBytes writes it
    raw.top("object", object(data, raw.w.addUID(raw.add(raw.w.addData(png, sizeof png)))));
    raw.top("mutable", object(mutableData, raw.w.addData(png, sizeof png)));
    // NS.data is UID 0, the $null slot. That yields a present but empty view rather than no view.
    raw.top("nullBytes", object(data, raw.w.addUID(0)));
    raw.top("string",
            raw.w.addUID(raw.add(raw.dict({{"$class", raw.w.addUID(string)}, {"NS.string", raw.w.addString("x")}}))));
    // A plain string and an inline integer are not data, so they answer no view, just like nil or
    // an absent key.
    raw.top("text", raw.w.addUID(raw.add(raw.w.addString("png"))));
    raw.top("nil", raw.w.addUID(0));
    raw.top("number", raw.w.addInteger(7));
    const std::vector<uint8_t> bytes = raw.finish();

    // The non-copying reader answers views that point into the caller's buffer, so bytes must
    // outlive every view taken from it.
    auto u = KeyedUnarchiver::fromDataWithoutCopy(bytes);
    ASSERT_TRUE(u) << u.error().message();
    for (const char* key : {"plain", "inline", "object", "mutable"}) {
        SCOPED_TRACE(key);
        const auto view = (*u)->dataViewForKey(key);
        ASSERT_TRUE(view);
        EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), expected);
        // Each view must lie wholly inside the caller's buffer.
        EXPECT_TRUE(view->data() >= bytes.data() && view->data() + view->size() <= bytes.data() + bytes.size());
    }
    const auto nullBytes = (*u)->dataViewForKey("nullBytes");
    ASSERT_TRUE(nullBytes);
    EXPECT_TRUE(nullBytes->empty());
    for (const char* key : {"string", "text", "nil", "number", "absent"})
        EXPECT_FALSE((*u)->dataViewForKey(key)) << key;
    EXPECT_FALSE((*u)->error());
    // The copying reader answers views of its own copy.
    auto copied = KeyedUnarchiver::fromData(bytes);
    ASSERT_TRUE(copied);
    const auto view = (*copied)->dataViewForKey("plain");
    ASSERT_TRUE(view);
    // The copying reader's view must not point into the caller's buffer.
    EXPECT_FALSE(view->data() >= bytes.data() && view->data() < bytes.data() + bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), expected);

    // The data under one key of every object of one class, in archive order, wherever an object keeps its class.
    RawArchive objects;
    const uint64_t picture = objects.classRecord({"Picture", "NSObject"});
    const uint64_t other = objects.classRecord({"Other", "NSObject"});
    // Adds a data object plus an object of the given class that refers to it under "bytes".
    // classFirst puts $class before or after the other keys, so the scan must find the class
    // wherever the dictionary lists it.
    auto add = [&](uint64_t cls, const std::string& text, bool classFirst) {
        const auto data = objects.w.addUID(objects.add(objects.w.addData(text.data(), text.size())));
        const auto classRef = objects.w.addUID(cls);
        return objects.add(
            classFirst ? objects.dict({{"$class", classRef}, {"bytes", data}})
                       : objects.dict({{"bytes", data}, {"name", objects.w.addString("n")}, {"$class", classRef}}));
    };
    add(picture, "first", true);
    add(other, "not a picture", true);
    add(picture, "second", false);
    // A Picture whose "bytes" is a string, not data. The scan skips it.
    objects.add(objects.dict({{"$class", objects.w.addUID(picture)}, {"bytes", objects.w.addString("text")}}));
    const std::string third = "third";
    // A Picture that keeps its data under "raw" and lists $class last.
    objects.add(objects.dict({{"raw", objects.w.addUID(objects.add(objects.w.addData(third.data(), third.size())))},
                              {"$class", objects.w.addUID(picture)}}));
    const std::vector<uint8_t> archive = objects.finish();
    auto scan = KeyedUnarchiver::fromDataWithoutCopy(archive);
    ASSERT_TRUE(scan);
    auto texts = [](const std::vector<std::span<const uint8_t>>& views) {
        std::vector<std::string> found;
        for (auto bytes : views) found.emplace_back(bytes.begin(), bytes.end());
        return found;
    };
    // Only Pictures with data under "bytes" count, in $objects order: "first", then "second". The
    // Other object, the string one and the "raw" one are left out.
    EXPECT_EQ(texts((*scan)->dataOfObjectsOfClass("Picture", "bytes")), (std::vector<std::string>{"first", "second"}));
    // Several keys in one pass.
    const auto both = (*scan)->dataOfObjectsOfClass("Picture", std::vector<std::string>{"raw", "bytes"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(texts(both[0]), (std::vector<std::string>{"third"}));
    EXPECT_EQ(texts(both[1]), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE((*scan)->error());
}

TEST_F(KeyedArchiveTest, RefusalsAndCallerErrors) {
    auto root = make<TNode>();
    auto refused = make<TNode>();
    // The refuse flag makes this node decode as nil.
    refused->refuse = true;
    root->children = {refused};
    root->extra = Value(refused);
    auto u = open(KeyedArchiver::archivedData(Value(root)));
    auto r = u->decodeObjectOfClass("root", "TNode").objectAs<TNode>();
    ASSERT_TRUE(r);
    // Inside an array the refused object is dropped. Under extra it reads as null, and no error is
    // set.
    EXPECT_TRUE(r->children.empty());  // the refused object decodes to nil, without an error
    EXPECT_TRUE(r->extra.isNull());
    EXPECT_FALSE(u->error());

    u = open(KeyedArchiver::archivedData(Value(root)));
    Error mine("test", 7, "mine");
    // The first error the caller reports is kept and the second is ignored. After that, every
    // decode answers null.
    u->failWithError(mine);
    u->failWithError(Error("test", 8, "second"));
    EXPECT_TRUE(u->decodeObjectOfClass("root", "TNode").isNull());
    EXPECT_EQ(u->error()->code, 7);
}

TEST_F(KeyedArchiveTest, UnarchivableObjectFailsTheWrite) {
    KeyedArchiver a;
    // A plain Object has no archive support. Encoding it fails at once with code -2, and finishing
    // answers no bytes.
    a.encodeObject(Value(std::make_shared<Object>()), "root");
    ASSERT_TRUE(a.error());
    EXPECT_EQ(a.error()->domain, errors::kFablemarkDomain);
    EXPECT_EQ(a.error()->code, -2);
    EXPECT_TRUE(a.finishEncoding().empty());
}

TEST_F(KeyedArchiveTest, DamagedArchives) {
    struct Case {
        const char* what;
        std::function<void(RawArchive&)> build;
        const char* reason;
    };
    // Builds an object whose first entry is $class pointing at the given class record, followed by
    // the other entries.
    auto object = [](RawArchive& r, uint64_t cls, std::vector<std::pair<std::string, bplist::Writer::Ref>> e) {
        e.insert(e.begin(), {"$class", r.w.addUID(cls)});
        return r.add(r.dict(e));
    };
    const Case cases[] = {
        {"UID out of range", [](RawArchive& r) { r.top("root", r.w.addUID(99)); }, "does not exist"},
        {"element out of range",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSArray", "NSObject"});
             uint64_t s = r.add(r.w.addString("fine"));
             // 12345 is far past the end of $objects, so the second element refers to nothing.
             r.top("root", r.w.addUID(object(r, cls, {{"NS.objects", r.uids({s, 12345})}})));
         },
         "does not exist"},
        {"array that contains itself",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSArray", "NSObject"});
             // Taken before add, this is the index add will answer, so the array lists its own UID
             // as a member.
             uint64_t self = r.objects.size();
             r.add(r.dict({{"$class", r.w.addUID(cls)}, {"NS.objects", r.uids({self})}}));
             r.top("root", r.w.addUID(self));
         },
         "contains itself"},
        {"dictionary with more keys than values",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSDictionary", "NSObject"});
             uint64_t k = r.add(r.w.addString("k"));
             // Two keys and one value, which the reason reports as "2 keys and 1 values".
             r.top("root", r.w.addUID(object(r, cls, {{"NS.keys", r.uids({k, k})}, {"NS.objects", r.uids({k})}})));
         },
         "2 keys and 1 values"},
        {"dictionary with an array as a key",
         [&](RawArchive& r) {
             uint64_t dcls = r.classRecord({"NSDictionary", "NSObject"});
             uint64_t acls = r.classRecord({"NSArray", "NSObject"});
             // An empty array used as a dictionary key. Keys that are null or collections are
             // refused.
             uint64_t k = object(r, acls, {{"NS.objects", r.uids({})}});
             r.top("root", r.w.addUID(object(r, dcls, {{"NS.keys", r.uids({k})}, {"NS.objects", r.uids({k})}})));
         },
         "key that is null or a collection"},
        {"object without a class",
         [](RawArchive& r) {
             r.top("root", r.w.addUID(r.add(r.dict({{"name", r.w.addUID(0)}}))));
         },
         "it has no class"},
        {"class that is not a class record",
         [&](RawArchive& r) {
             // $class points at a plain string, not at a class record.
             uint64_t s = r.add(r.w.addString("x"));
             r.top("root", r.w.addUID(object(r, s, {})));
         },
         "does not refer to a class"},
        {"class record without a name",
         [&](RawArchive& r) {
             // A record with $classes but no $classname.
             uint64_t cls = r.add(r.dict({{"$classes", r.uids({})}}));
             r.top("root", r.w.addUID(object(r, cls, {})));
         },
         "no class name"},
        {"object that is its own class",
         [](RawArchive& r) {
             // The same self-UID trick as above: the object's $class is its own UID, and it also
             // carries a $classname.
             uint64_t self = r.objects.size();
             r.add(r.dict({{"$class", r.w.addUID(self)}, {"$classname", r.w.addString("NSArray")}}));
             r.top("root", r.w.addUID(self));
         },
         "damaged"},
        {"root referring to a class record",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSArray", "NSObject"});
             // The class record is a real class, used properly under "first", yet root pointing
             // straight at the record is refused.
             r.top("first", r.w.addUID(object(r, cls, {})));
             r.top("root", r.w.addUID(cls));
         },
         "not an object"},
        {"elements that are not references",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSArray", "NSObject"});
             // NS.objects holds an inline integer instead of a UID.
             bplist::Writer::Ref ints[] = {r.w.addInteger(1)};
             r.top("root", r.w.addUID(object(r, cls, {{"NS.objects", r.w.addArray(ints, 1)}})));
         },
         "not an object reference"},
        {"UUID of the wrong length",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSUUID", "NSObject"});
             // Three bytes of UUID data, which the reader refuses as a damaged UUID.
             r.top("root", r.w.addUID(object(r, cls, {{"NS.uuidbytes", r.w.addData("abc", 3)}})));
         },
         "damaged UUID"},
        {"a size value",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSValue", "NSObject"});
             // An NSValue whose NS.special the reader cannot read.
             r.top("root", r.w.addUID(object(r, cls, {{"NS.special", r.w.addInteger(2)}})));
         },
         "cannot be read"},
        {"inline array in $objects", [](RawArchive& r) { r.top("root", r.w.addUID(r.add(r.uids({})))); },
         "not an object"},
        {"array without its members",
         [&](RawArchive& r) {
             r.top("root", r.w.addUID(object(r, r.classRecord({"NSArray", "NSObject"}), {})));
         },
         "without its \"NS.objects\""},
        {"dictionary without its keys",
         [&](RawArchive& r) {
             uint64_t cls = r.classRecord({"NSDictionary", "NSObject"});
             r.top("root", r.w.addUID(object(r, cls, {{"NS.objects", r.uids({})}})));
         },
         "without its \"NS.keys\""},
    };
    for (const Case& c : cases) {
        // Each case builds a fresh archive and decodes it with the default allow-list.
        RawArchive raw;
        c.build(raw);
        std::string reason = rootError(raw.finish());
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
}

TEST_F(KeyedArchiveTest, NotKeyedArchives) {
    bplist::Writer w;
    bplist::Writer::Ref k = w.addString("$archiver"), v = w.addString("SomethingElse");
    const auto wrongArchiver = w.finish(w.addDictionary(&k, &v, 1));
    bplist::Writer w2;
    const auto notDict = w2.finish(w2.addInteger(3));
    // Empty input, six bytes that are not a whole plist, a dictionary with the wrong $archiver,
    // and a plist whose top is an integer. Opening each must fail with code -1 in the program's
    // domain.
    const std::vector<uint8_t> inputs[] = {{}, {'b', 'p', 'l', 'i', 's', 't'}, wrongArchiver, notDict};
    for (const auto& bytes : inputs) {
        auto u = KeyedUnarchiver::fromData(bytes);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().domain, errors::kFablemarkDomain);
        EXPECT_EQ(u.error().code, -1);
    }
    KeyedUnarchiver::Limits small;
    small.maxBytes = 10;
    // A binary plist's fixed header and trailer alone exceed 10 bytes, so any archive fails a
    // 10-byte limit.
    EXPECT_FALSE(KeyedUnarchiver::fromData(KeyedArchiver::archivedData(Value(1)), small).ok());
    small = {};
    // An archive of even one integer holds more than one plist object, for example its root
    // dictionary, $top and $objects, so a one-object limit refuses it.
    small.maxObjects = 1;
    EXPECT_FALSE(KeyedUnarchiver::fromData(KeyedArchiver::archivedData(Value(1)), small).ok());
}

// Wraps "bottom" in the given number of single-element arrays: 0 gives the string itself, and 2
// gives [["bottom"]].
Value nestedArrays(size_t levels) {
    Value deep("bottom");
    for (size_t i = 0; i < levels; ++i) deep = Value({deep});
    return deep;
}

TEST_F(KeyedArchiveTest, WhatIsWrittenCanBeReadBackAtAnyDepth) {
    // As deep as the archiver writes, on a stack like the program's: read back with the default limits.
    std::vector<uint8_t> bytes;
    std::string readError = "not run", limitedError;
    std::optional<Error> deeperError;
    // Runs on a thread with the program's stack size, so the stack check behaves as it would in
    // the program. The bytes are written at the archiver's full depth and must read back with the
    // default limits.
    ASSERT_TRUE(testing::runOnThreadWithStack(testing::kProgramStackSize, [&] {
        bytes = KeyedArchiver::archivedData(nestedArrays(kKeyedArchiveMaxDepth));
        readError = rootError(bytes);
        // A reader may set a lower limit.
        KeyedUnarchiver::Limits limits;
        // One level below the archive's depth, so reading must fail with that lower limit in the
        // reason.
        limits.maxDepth = kKeyedArchiveMaxDepth - 1;
        limitedError = rootError(bytes, everything(), limits);
        // One level more is refused when writing, with a clear error.
        KeyedArchiver archiver;
        archiver.encodeObject(nestedArrays(kKeyedArchiveMaxDepth + 1), "root");
        // The error is taken only when finishing answers no bytes. Otherwise deeperError stays
        // empty and the assertion below fails.
        if (archiver.finishEncoding().empty()) deeperError = archiver.error();
    }));
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(readError, "");
    ASSERT_TRUE(deeperError);
    EXPECT_EQ(deeperError->code, -2);
    // The expected messages put the write limit at 5000 levels and the lowered read limit at 4999.
    EXPECT_EQ(deeperError->failureReason, "Its objects are nested more than 5000 levels deep.");

    EXPECT_EQ(limitedError, "The archive is nested more than 4999 levels deep.");

    // Objects count toward the limit as well.
    auto top = make<TNode>();
    auto node = top;
    // Builds a chain of 21 nodes, each the only child of the one before. Nested objects count
    // toward the depth just as arrays do, so a limit of 10 is exceeded.
    for (int i = 0; i < 20; ++i) {
        auto child = make<TNode>();
        node->children = {child};
        node = child;
    }
    KeyedUnarchiver::Limits limits;
    limits.maxDepth = 10;
    EXPECT_NE(rootError(KeyedArchiver::archivedData(Value(top)), everything(), limits).find("nested more than 10"),
              std::string::npos);
}

TEST_F(KeyedArchiveTest, HostileNestingIsBounded) {
    // An archive no archiver writes: a hundred thousand arrays, each inside the next.
    RawArchive raw;
    uint64_t arrayClass = raw.classRecord({"NSArray", "NSObject"});
    const uint64_t levels = 100'000;
    uint64_t first = raw.objects.size();
    // Each array's only member is the UID of the next array, and the last array is empty. The
    // chain is far deeper than the default read limit.
    for (uint64_t i = 0; i < levels; ++i)
        raw.add(raw.dict({{"$class", raw.w.addUID(arrayClass)},
                          {"NS.objects", raw.uids(i + 1 < levels ? std::vector<uint64_t>{first + i + 1}
                                                                 : std::vector<uint64_t>{})}}));
    raw.top("root", raw.w.addUID(first));
    const auto hostile = raw.finish();
    std::string hostileError;
    testing::runOnThreadWithStack(testing::kProgramStackSize, [&] { hostileError = rootError(hostile); });
    // The reader stops at the default limit of 5000 levels instead of following all 100,000.
    EXPECT_EQ(hostileError, "The archive is nested more than 5000 levels deep.");

    // A thread with a small stack stops before its stack runs out, writing as well as reading.
    const Value deep = nestedArrays(kKeyedArchiveMaxDepth);
    std::vector<uint8_t> bytes;
    // The deep bytes are written on a full-size stack first, so only the small-stack thread below
    // runs short.
    testing::runOnThreadWithStack(testing::kProgramStackSize, [&] { bytes = KeyedArchiver::archivedData(deep); });
    ASSERT_FALSE(bytes.empty());
    std::string readError;
    std::optional<Error> writeError;
    // On a 512 KiB stack, both reading and writing the same full-depth value must fail with their
    // own thread-stack messages.
    testing::runOnThreadWithStack(512 * 1024, [&] {
        readError = rootError(bytes);
        KeyedArchiver archiver;
        archiver.encodeObject(deep, "root");
        archiver.finishEncoding();
        writeError = archiver.error();
    });
    EXPECT_EQ(readError, "The archive is nested too deeply to be read on this thread.");
    ASSERT_TRUE(writeError);
    EXPECT_EQ(writeError->failureReason, "Its objects are nested too deeply to be written on this thread.");
}

TEST_F(KeyedArchiveTest, TruncatedAndMutatedBytesNeverCrash) {
    auto root = make<TNode>();
    auto child = make<TNode>();
    child->parent = root;
    child->opacity = 0.5f;
    child->extra = Value({Value("Écran"), Value::date(3), Value(Value::Dictionary{{Value(1), Value(2.5)}})});
    root->children = {child, child};
    const auto bytes = KeyedArchiver::archivedData(Value(root));

    // Answers true only when the bytes open, decode with no error, and yield a TNode root.
    auto tryDecode = [](const std::vector<uint8_t>& b) {
        auto u = KeyedUnarchiver::fromData(b);
        if (!u) return false;
        Value v = (*u)->decodeObjectOfClasses("root", everything());
        return !(*u)->error() && v.objectAs<TNode>() != nullptr;
    };
    ASSERT_TRUE(tryDecode(bytes));
    // Every proper prefix of the archive, from empty up to one byte short, must fail to decode.
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(tryDecode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n))) << n;

    // A fixed seed, so every run mutates the same bytes in the same way.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> b = bytes;
        // Overwrites one to four random bytes, cycling 1, 2, 3, 4 as round goes up.
        int flips = 1 + round % 4;
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        tryDecode(b);  // any answer, but no crash (the fuzz target checks this under AddressSanitizer)
        // Called after every round, whatever the decode answered.
        TNode::breakCycles();
    }
}

}  // namespace
}  // namespace fm
