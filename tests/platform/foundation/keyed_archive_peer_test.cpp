// Keyed archives against the reference peer, python3's plistlib (see keyed_archive_peer.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/foundation/BinaryPlist.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/keyed_archive_test_node.h"
#include "support/shell_quote.h"

namespace fm {
namespace {

using json = nlohmann::json;
using testing::TNode;
namespace fs = std::filesystem;

// The peer script is found through the FABLEMARK_SOURCE_DIR macro, so it runs from the source
// tree.
const std::string kPeer = std::string(FABLEMARK_SOURCE_DIR) + "/tests/platform/foundation/keyed_archive_peer.py";

// A fresh directory for each test, removed with everything in it when the object goes out of
// scope, so files the peer writes do not outlive the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "fm_keyed_archive_XXXXXX").string();
        // mkdtemp replaces the trailing six X's inside the buffer itself and creates the
        // directory, which is why the pattern is a mutable string.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path file(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs the peer script; returns its standard output, or fails the test.
std::string runPeer(const std::string& command, const fs::path& file) {
    // popen hands the whole line to the shell, so the script path and the file are quoted; the
    // command word is inserted as it is.
    std::string cmd = "python3 " + fm::testing::shellQuoted(kPeer) + " " + command + " " +
                      fm::testing::shellQuoted(file.string());
    FILE* p = popen(cmd.c_str(), "r");
    // The helper returns a string, so gtest's ASSERT cannot be used here; the failure is recorded
    // and an empty output is returned instead.
    EXPECT_TRUE(p);
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the shell's wait status, and zero means the script exited normally with status
    // 0.
    int status = pclose(p);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    // The bytes are written unchanged in binary mode, and the stream closes when f goes out of
    // scope, before the peer opens the file.
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    // istreambuf_iterator reads raw bytes without skipping whitespace; a file that cannot be
    // opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A view of a dumped archive that follows UIDs.
struct Dump {
    // The JSON printed by the peer's dump command, read through the keys $objects, $top, $archiver
    // and $version.
    json root;
    const json& objects() const { return root["$objects"]; }
    static bool isUid(const json& v) { return v.is_object() && v.contains("$uid"); }
    // A reference is an object with a $uid member; anything else fails the test and is treated as
    // reference 0, the $null slot.
    uint64_t uidOf(const json& v) const {
        EXPECT_TRUE(isUid(v)) << v.dump();
        return isUid(v) ? v["$uid"].get<uint64_t>() : 0;
    }
    // json's at() throws on an index past the end, so a dangling reference fails the test instead
    // of reading out of range.
    const json& at(const json& uidValue) const { return objects().at(uidOf(uidValue)); }
    // The class record of an object.
    const json& classOf(const json& object) const { return at(object.at("$class")); }
    std::string className(const json& object) const { return classOf(object).at("$classname").get<std::string>(); }
};

// Archives a small TNode graph with a repeated child, conditional links, a repeated string and one
// value of each supported kind, then has plistlib dump it and checks the container, the sharing
// rules and each value.
TEST(KeyedArchivePeer, PlistlibReadsOurArchives) {
    TNode::registerOnce();
    auto root = std::make_shared<TNode>();
    auto a = std::make_shared<TNode>(), b = std::make_shared<TNode>(), lonely = std::make_shared<TNode>();
    root->name = "Root";
    a->name = "Root";  // the same string again: stored once
    b->name = "b";
    a->parent = root;
    a->opacity = 0.1f;
    a->scale = 0.1;
    b->friendObject = lonely;  // conditional only: nil
    b->parent = root;
    root->children = {a, b, a};
    auto uuid = std::make_shared<ArchiveUUID>();
    // The bytes run from 0xA0 up to 0xAF, so the dump shows them as one run of lowercase hex.
    for (int i = 0; i < 16; ++i) uuid->bytes[i] = static_cast<uint8_t>(0xA0 + i);
    auto url = std::make_shared<ArchiveURL>();
    url->base = "file:///base/";
    url->relative = "x.png";
    auto set = std::make_shared<ArchiveSet>();
    set->members = {Value("s")};
    auto ordered = std::make_shared<ArchiveSet>();
    ordered->ordered = true;
    ordered->members = {Value(1), Value(2)};
    auto point = std::make_shared<ArchivePoint>();
    point->x = 1.5;
    point->y = -2;
    Value::Dictionary info;
    info.set(Value(5), Value("five"));
    info.set(Value("list"),
             Value({Value(1), Value(-2), Value(300), Value(70000), Value(int64_t(1) << 40), Value(0.1f), Value(2.5),
                    Value(true), Value("Écran ✓ 😀"), Value::data(Value::Bytes{1, 2}), Value::date(10.5), Value(),
                    Value(uuid), Value(url), Value(set), Value(ordered), Value(point)}));
    root->extra = Value(info);

    KeyedArchiver archiver;
    archiver.encodeObject(Value(root), "root");
    // These two keys and root make up the three $top entries checked below.
    archiver.encodeInt64(15, "fablemarkDocumentFormatVersion");
    archiver.encodeBytes("\x89PNG", 4, "kFablemarkThumbnailKey");
    TempDir dir;
    writeFile(dir.file("ours.bplist"), archiver.finishEncoding());
    Dump d{json::parse(runPeer("dump", dir.file("ours.bplist")))};
    const json& objects = d.objects();

    // The container.
    ASSERT_EQ(d.root.size(), 4u);
    EXPECT_EQ(d.root["$archiver"], "NSKeyedArchiver");
    EXPECT_TRUE(d.root["$version"].is_number_integer());
    EXPECT_EQ(d.root["$version"], 100000);
    EXPECT_EQ(objects[0], "$null");
    const json& top = d.root["$top"];
    EXPECT_EQ(top.size(), 3u);
    EXPECT_TRUE(top["fablemarkDocumentFormatVersion"].is_number_integer());
    EXPECT_EQ(top["fablemarkDocumentFormatVersion"], 15);
    // The dump shows data as $data in lowercase hex, here the four bytes written under the
    // thumbnail key.
    EXPECT_EQ(top["kFablemarkThumbnailKey"]["$data"], "89504e47");

    // Every reference points into $objects; class records are shared, strings stored once.
    std::function<void(const json&)> checkRefs = [&](const json& v) {
        // The walk recurses through objects and arrays and checks that each $uid is an index
        // inside $objects.
        if (Dump::isUid(v))
            EXPECT_LT(v["$uid"].get<uint64_t>(), objects.size());
        else if (v.is_object() || v.is_array())
            for (const auto& e : v) checkRefs(e);
    };
    checkRefs(d.root);
    std::map<std::string, int> classRecords;
    int rootStrings = 0;
    // Each class name must have exactly one record whose $classes chain starts with the name and
    // ends with NSObject, and the string Root, set on two nodes, must appear only once.
    for (const json& o : objects) {
        if (o.is_object() && o.contains("$classname")) {
            ++classRecords[o["$classname"].get<std::string>()];
            EXPECT_EQ(o["$classes"][0], o["$classname"]);
            EXPECT_EQ(o["$classes"].back(), "NSObject");
        }
        if (o == "Root") ++rootStrings;
    }
    for (const auto& [name, count] : classRecords) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(rootStrings, 1);

    // The object graph.
    const json& r = d.at(top["root"]);
    EXPECT_EQ(d.classOf(r)["$classes"], json::array({"TNode", "NSObject"}));
    EXPECT_EQ(d.at(r["name"]), "Root");
    const json& children = d.at(r["children"]);
    EXPECT_EQ(d.classOf(children)["$classes"], json::array({"NSArray", "NSObject"}));
    ASSERT_EQ(children["NS.objects"].size(), 3u);
    // The first and third children are the same node, so both slots hold the same reference rather
    // than two copies.
    EXPECT_EQ(children["NS.objects"][0], children["NS.objects"][2]);
    const json& ja = d.at(children["NS.objects"][0]);
    const json& jb = d.at(children["NS.objects"][1]);
    EXPECT_EQ(ja["parent"], top["root"]);          // conditional, resolved: the root is archived
    EXPECT_EQ(jb["friend"], json({{"$uid", 0}}));  // conditional, never archived: $null
    // A float is kept as a 4-byte real, so the value read back equals 0.1f widened to double, not
    // 0.1.
    EXPECT_EQ(ja["opacity"], double(0.1f));        // a 4-byte real
    EXPECT_EQ(ja["scale"], 0.1);
    // The root's opacity was never set, and the archive has no opacity key for it.
    EXPECT_FALSE(r.contains("opacity"));

    const json& jinfo = d.at(r["extra"]);
    EXPECT_EQ(d.classOf(jinfo)["$classes"], json::array({"NSDictionary", "NSObject"}));
    ASSERT_EQ(jinfo["NS.keys"].size(), 2u);
    // The key 5 must stay a number and not turn into a string.
    EXPECT_TRUE(d.at(jinfo["NS.keys"][0]).is_number_integer());
    EXPECT_EQ(d.at(jinfo["NS.keys"][0]), 5);
    EXPECT_EQ(d.at(jinfo["NS.objects"][0]), "five");
    EXPECT_EQ(d.at(jinfo["NS.keys"][1]), "list");
    const json& list = d.at(jinfo["NS.objects"][1])["NS.objects"];
    ASSERT_EQ(list.size(), 17u);
    auto item = [&](size_t i) -> const json& { return d.at(list[i]); };
    EXPECT_EQ(item(0), 1);
    EXPECT_EQ(item(1), -2);
    EXPECT_EQ(item(2), 300);
    EXPECT_EQ(item(3), 70000);
    // 1 << 40 = 1099511627776, which needs more than four bytes and checks the wide integer form.
    EXPECT_EQ(item(4), int64_t(1) << 40);
    EXPECT_TRUE(item(5).is_number_float());
    EXPECT_EQ(item(5), double(0.1f));
    EXPECT_EQ(item(6), 2.5);
    EXPECT_EQ(item(7), true);
    EXPECT_EQ(item(8), "Écran ✓ 😀");
    EXPECT_EQ(item(9)["$data"], "0102");
    EXPECT_EQ(d.className(item(10)), "NSDate");
    EXPECT_EQ(item(10)["NS.time"], 10.5);
    EXPECT_EQ(d.className(item(11)), "NSNull");
    EXPECT_EQ(d.className(item(12)), "NSUUID");
    EXPECT_EQ(item(12)["NS.uuidbytes"]["$data"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(d.className(item(13)), "NSURL");
    EXPECT_EQ(d.at(item(13)["NS.relative"]), "x.png");
    const json& base = d.at(item(13)["NS.base"]);
    EXPECT_EQ(d.className(base), "NSURL");
    // The URL's base becomes a nested NSURL whose own base is the $null reference and whose
    // relative string holds the base text.
    EXPECT_EQ(base["NS.base"], json({{"$uid", 0}}));
    EXPECT_EQ(d.at(base["NS.relative"]), "file:///base/");
    EXPECT_EQ(d.className(item(14)), "NSSet");
    EXPECT_EQ(d.at(item(14)["NS.objects"][0]), "s");
    EXPECT_EQ(d.className(item(15)), "NSOrderedSet");
    EXPECT_EQ(d.at(item(15)["NS.objects"][1]), 2);
    EXPECT_EQ(d.className(item(16)), "NSValue");
    EXPECT_EQ(item(16)["NS.special"], 1);
    // A point is archived as an NSValue with NS.special 1 and its coordinates as text, with -2
    // written without a fraction.
    EXPECT_EQ(d.at(item(16)["NS.pointval"]), "{1.5, -2}");
}

// 70000 list elements plus their numbers push object indexes past 65535, so both references and
// offsets need three bytes.
TEST(KeyedArchivePeer, PlistlibReadsThreeByteReferencesAndOffsets) {
    Value::Array many;
    for (int i = 0; i < 70000; ++i) many.push_back(Value(i * 3));
    const auto bytes = KeyedArchiver::archivedData(Value(std::move(many)));
    // The trailer is the last 32 bytes of a binary plist; its bytes 6 and 7 are the offset size
    // and the reference size.
    ASSERT_EQ(bytes[bytes.size() - 32 + 6], 3);  // offset size
    ASSERT_EQ(bytes[bytes.size() - 32 + 7], 3);  // reference size
    TempDir dir;
    writeFile(dir.file("wide.bplist"), bytes);
    Dump d{json::parse(runPeer("dump", dir.file("wide.bplist")))};
    const json& list = d.at(d.root["$top"]["root"])["NS.objects"];
    ASSERT_EQ(list.size(), 70000u);
    EXPECT_EQ(d.at(list[0]), 0);
    // 69999 * 3 = 209997, so the last element is reached through a three-byte reference.
    EXPECT_EQ(d.at(list[69999]), 209997);
}

// The class of the fixture's objects.
class FXNode : public Object, public Coding {
public:
    std::string name, title;
    float opacity = 0;
    double scale = 0;
    int64_t count = 0, big = 0;
    bool flag = false;
    std::vector<uint8_t> blob;
    Value info, extras;
    std::vector<std::shared_ptr<FXNode>> children;
    std::shared_ptr<FXNode> parent;
    std::vector<double> frame;  // a rect under dotted keys, as graphics' GeometryCoding reads it

    // The archive records the class first and then NSObject, the same chain the fixture's class
    // records carry.
    std::vector<std::string> archiveClassChain() const override { return {"FXNode", "NSObject"}; }
    // The class is only decoded here, so encoding writes nothing.
    void encodeWithCoder(KeyedArchiver&) const override {}
    bool initWithCoder(KeyedUnarchiver& c) override {
        name = c.decodeObjectOfClass("name", "NSString").asString();
        title = c.decodeObjectOfClass("title", "NSString").asString();
        opacity = c.decodeFloat("opacity");
        scale = c.decodeDouble("scale");
        count = c.decodeInt64("count");
        big = c.decodeInt64("big");
        flag = c.decodeBool("flag");
        blob = c.decodeBytes("blob");
        // Each object read names the classes it accepts; info may be a dictionary, a number or a
        // string.
        info = c.decodeObjectOfClasses("info", {"NSDictionary", "NSNumber", "NSString"});
        // The children come as an array, and each element is taken as an FXNode pointer.
        for (const Value& v : c.decodeObjectOfClasses("children", {"NSArray", "FXNode"}).asArray())
            children.push_back(v.objectAs<FXNode>());
        parent = c.decodeObjectOfClass("parent", "FXNode").objectAs<FXNode>();
        extras = c.decodeObjectOfClasses("extras", testing::valueClasses());
        // The four parts of the rect are read from separate dotted keys, in the order origin x,
        // origin y, width, height.
        for (const char* key : {"frame.origin.x", "frame.origin.y", "frame.size.width", "frame.size.height"})
            frame.push_back(c.decodeDouble(key));
        return true;
    }
};

TEST(KeyedArchivePeer, WeReadArchivesOfAnotherWriter) {
    // The factory has to be registered before decoding, so the unarchiver can build FXNode objects
    // for the fixture's class name.
    KeyedUnarchiver::registerClass("FXNode", [] { return std::make_shared<FXNode>(); });
    TempDir dir;
    // Only the file the peer writes matters here; its standard output is discarded.
    runPeer("fixture", dir.file("fixture.bplist"));
    const auto bytes = readFile(dir.file("fixture.bplist"));
    ASSERT_FALSE(bytes.empty());

    // The fixture does hold 4-byte reals next to 8-byte ones.
    auto reader = bplist::Reader::open(bytes.data(), bytes.size());
    ASSERT_TRUE(reader.ok());
    int floats = 0, doubles = 0;
    for (uint64_t i = 0; i < reader->objectCount(); ++i) {
        bplist::Object o;
        ASSERT_TRUE(reader->object(i, o));
        if (o.type == bplist::Type::Real) ++(o.isFloat ? floats : doubles);
    }
    EXPECT_GT(floats, 0);
    EXPECT_GT(doubles, 0);

    auto u = KeyedUnarchiver::fromData(bytes);
    ASSERT_TRUE(u.ok()) << u.error().message();
    KeyedUnarchiver& coder = **u;
    EXPECT_EQ(coder.decodeInt64("fablemarkDocumentFormatVersion"), 15);
    EXPECT_EQ(coder.decodeBytes("kFablemarkThumbnailKey"), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
    auto root = coder.decodeObjectOfClass("root", "FXNode").objectAs<FXNode>();
    // On failure, the unarchiver's recorded error is shown.
    ASSERT_TRUE(root) << (coder.error() ? coder.error()->message() : "");
    EXPECT_FALSE(coder.error());

    EXPECT_EQ(root->name, "Root");
    EXPECT_EQ(root->title, "Écran ✓ 😀");
    EXPECT_EQ(root->opacity, 0.5f);
    EXPECT_EQ(root->scale, 2.5);
    EXPECT_EQ(root->count, -7);
    EXPECT_EQ(root->big, int64_t(1) << 40);
    EXPECT_TRUE(root->flag);
    EXPECT_EQ(root->blob, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
    // decodeDouble is expected to read the integer width as 320.0.
    EXPECT_EQ(root->frame, (std::vector<double>{10.25, -3, 320, 480.5}));  // the width is an integer
    EXPECT_EQ(root->parent, nullptr);

    // A dictionary with number keys.
    ASSERT_TRUE(root->info.isDictionary());
    ASSERT_EQ(root->info.size(), 2u);
    // The first entry's key must come back as an integer, not as a string.
    EXPECT_TRUE(root->info.asDictionary().entries()[0].first.isInteger());
    EXPECT_EQ(root->info[Value(5)], Value("opacity"));
    EXPECT_EQ(root->info[Value(6)], Value(0.25));

    // Shared children with parent links back to the root under construction.
    ASSERT_EQ(root->children.size(), 3u);
    // The repeated child decodes to one shared object, not two copies.
    EXPECT_EQ(root->children[0], root->children[2]);
    // Both children point back to the root, which was still being decoded when their parent links
    // were resolved.
    EXPECT_EQ(root->children[0]->parent, root);
    EXPECT_EQ(root->children[1]->parent, root);
    EXPECT_EQ(root->children[0]->count, 300);
    EXPECT_EQ(root->children[1]->count, 70000);
    EXPECT_EQ(root->children[0]->opacity, 1.0f);
    EXPECT_FALSE(root->children[1]->flag);
    root->children.clear();  // break the cycle the parent links make

    const Value& x = root->extras;
    ASSERT_EQ(x.size(), 6u);
    auto uuid = x[size_t(0)].objectAs<ArchiveUUID>();
    ASSERT_TRUE(uuid);
    // The fixture's UUID bytes run from 0 to 15.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(uuid->bytes[i], i);
    auto url = x[size_t(1)].objectAs<ArchiveURL>();
    ASSERT_TRUE(url);
    // An absolute URL comes back whole in relative, with an empty base.
    EXPECT_EQ(url->relative, "file:///tmp/a%20b.png");
    EXPECT_EQ(url->base, "");
    EXPECT_EQ(x[size_t(2)], Value::date(700000000.5));
    EXPECT_TRUE(x[size_t(3)].isNull());
    auto set = x[size_t(4)].objectAs<ArchiveSet>();
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->ordered);
    EXPECT_EQ(set->members, (Value::Array{Value("A"), Value("B")}));
    auto point = x[size_t(5)].objectAs<ArchivePoint>();
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, 1.5);
    EXPECT_EQ(point->y, -2);
}

}  // namespace
}  // namespace fm
