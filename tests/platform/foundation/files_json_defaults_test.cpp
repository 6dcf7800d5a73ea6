/*
 * Tests the foundation helpers for UUIDs, JSON, file operations, XDG folders and UserDefaults,
 * using real files in a fresh temporary folder for each test. TempFolder gives each file test its
 * own folder, and path() names entries inside it. An fsync defined here with C linkage takes the
 * place of the C library's: it records the inode of every folder flushed in this process in
 * g_syncedFolders, under g_syncedLock, then calls the real fsync. A test can then check that a
 * rename was made durable. The json helper turns a failed toJSON into text that shows in an
 * assertion's message.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

using namespace fm;
namespace f = fm::files;

namespace {

// A fresh folder for one test, removed afterwards.
class TempFolder : public ::testing::Test {
protected:
    // Each test gets a new folder; TearDown removes it with everything in it, including nested
    // folders.
    void SetUp() override { dir = f::createUniqueTemporaryDirectory(); }
    void TearDown() override { f::removeItem(dir); }
    std::string path(const std::string& name) const { return f::appendingPathComponent(dir, name); }
    std::string dir;
};

// Gives the JSON text, or "ERROR " followed by the description, so that a failed conversion still
// compares as a string.
std::string json(const Value& v, JSONStyle style = JSONStyle::Compact) {
    auto r = toJSON(v, style);
    return r ? *r : "ERROR " + r.error().description;
}

// The folders this process has flushed (fsync on a folder), by inode.
std::mutex g_syncedLock;
// Filled by fsync from any thread, so every read and write of it takes g_syncedLock.
std::set<ino_t> g_syncedFolders;

}  // namespace

// Records folder inodes, then calls the real fsync found with RTLD_NEXT, so every flush still
// takes place.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    // Looked up once, on the first call; a static local is initialised in a thread-safe way.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    // Only folders are recorded; a file's fsync, or one whose fstat fails, goes straight through.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> lock(g_syncedLock);
        g_syncedFolders.insert(st.st_ino);
    }
    return real(fd);
}

// A random UUID prints as 36 upper-case hex digits and hyphens, with the version digit 4 at
// position 14 and a variant digit of 8, 9, A or B at position 19. Lower-case input parses and
// prints in upper case.
TEST(UUID, TextAndBytes) {
    UUID u = UUID::random();
    std::string s = u.string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos);
    for (char c : s) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    auto lower = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(lower->bytes[0], 0xE6);
    EXPECT_EQ(UUID::fromString(s), u);
    // Each bad string breaks one rule: it is empty, has no hyphens, has the non-hex G, has a
    // hyphen one place late, or has one character too many.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                            "E621E1F8-C36C-495A-93FC0-C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    EXPECT_NE(UUID::random(), UUID::random());
}

// Keys keep the order they were written in, z before a. Numbers with no fraction or exponent that
// fit in int64 are integers. 1.0, 2^64 and 2^64 - 1 become reals.
TEST(Json, ParsesKindsExactlyAndInOrder) {
    auto v = parseJSON(R"({"z":1,"a":[true,false,null,1.5,-0.25e1,"x\/y\u00e9"],"big":9223372036854775807,
                          "huge":18446744073709551616,"one":1.0,"u":18446744073709551615})");
    ASSERT_TRUE(v) << v.error().failureReason;
    const auto& d = v->asDictionary();
    EXPECT_EQ(d.keys()[0], Value("z"));
    EXPECT_EQ(d.keys()[1], Value("a"));
    EXPECT_TRUE(d.get("z").isInteger());
    const Value& a = d.get("a");
    EXPECT_TRUE(a.asArray()[0].isBool());
    EXPECT_TRUE(a[1].isBool());
    EXPECT_TRUE(a[2].isNull());
    EXPECT_EQ(a[3], Value(1.5));
    // -0.25e1 is -2.5.
    EXPECT_EQ(a[4], Value(-2.5));
    EXPECT_EQ(a[5], Value("x/y\xC3\xA9"));
    EXPECT_TRUE(d.get("big").isInteger());
    EXPECT_EQ(d.get("big").asInteger(), INT64_MAX);
    EXPECT_TRUE(d.get("huge").isReal());
    EXPECT_TRUE(d.get("one").isReal());
    EXPECT_TRUE(d.get("u").isReal());  // beyond int64: no wrap-around
}

TEST(Json, WritesCompactPrettyAndRefusesWhatItCannotHold) {
    Value::Dictionary d;
    d.set("url", "http://x/y");
    // -9007199254740993 has more digits than a double holds exactly, yet the expected text has it
    // digit for digit.
    d.set("n", int64_t(-9007199254740993));
    d.set("r", 0.1);
    // 0.1f is written as its shortest text, 0.1, not as the longer digits of its double.
    d.set("f", 0.1f);
    d.set("b", true);
    d.set("t", "tab\t\"q\" \xC3\xA9 \x01");
    d.set("list", Value::Array{Value(1), Value(2.0)});
    d.set("empty", Value::Array{});
    EXPECT_EQ(json(Value(d)), R"({"url":"http://x/y","n":-9007199254740993,"r":0.1,"f":0.1,"b":true,)"
                              R"("t":"tab\t\"q\" )"
                              "\xC3\xA9"
                              R"( \u0001","list":[1,2],"empty":[]})");
    // Pretty style indents by two spaces and puts " : " between a key and its value.
    EXPECT_EQ(json(Value(Value::Dictionary{{"a", Value::Array{Value(1)}}}), JSONStyle::Pretty),
              "{\n  \"a\" : [\n    1\n  ]\n}");
    EXPECT_EQ(json(Value(Value::Dictionary())), "{}");
    // Data, a date, an object, NaN and a non-string key have no JSON form. Each fails even when
    // nested in an array, and all fail with the same error code.
    for (const Value& bad : {Value::data("x", 1), Value::date(1), Value(std::make_shared<Object>()), Value(NAN),
                             Value(Value::Dictionary{{1, 2}})}) {
        auto r = toJSON(Value(Value::Array{bad}));
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error().code, 3852);
    }
    // Round trip keeps everything JSON can hold (a float comes back as the double of its shortest text).
    d.remove("f");
    auto back = parseJSON(json(Value(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(d));
}

TEST(Json, MalformedInputIsAnError) {
    // The cases are empty input, an unclosed object, a trailing comma, a missing value, a cut-off
    // literal, trailing text, invalid UTF-8, a missing colon and a leading zero. All share one
    // domain and code, and each has a reason.
    for (const char* bad : {"", "{", "[1,]", "{\"a\":}", "tru", "[1] x", "\"\xFF\"", "{\"a\" 1}", "01"}) {
        auto r = parseJSON(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain");
        EXPECT_EQ(r.error().code, 3840);
        EXPECT_FALSE(r.error().failureReason.empty());
    }
    // Nesting 100000 deep is refused while 500 deep parses, so depth is bounded somewhere in
    // between.
    std::string deep(100000, '[');
    EXPECT_FALSE(parseJSON(deep));
    std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(parseJSON(ok));
    EXPECT_TRUE(parseJSON("\"just a string\""));  // fragments are accepted; callers check the kind
}

TEST_F(TempFolder, WriteReadCopyMoveRemoveList) {
    Error error;
    std::string a = path("a.txt");
    // The third argument chooses an atomic write; files are created with either choice.
    ASSERT_TRUE(f::writeFile(a, "hello", false, &error));
    ASSERT_TRUE(f::writeFile(path("b.bin"), Value::Bytes{1, 2, 3}, true, &error));
    EXPECT_EQ(f::readTextFile(a), std::optional<std::string>("hello"));
    EXPECT_EQ(f::readFile(path("b.bin")), std::optional<Value::Bytes>(Value::Bytes{1, 2, 3}));
    // MappedFile maps the file, and view gives its bytes as text.
    auto mapped = f::MappedFile::open(a);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->view(), "hello");
    ASSERT_TRUE(f::writeFile(path("empty"), "", true));
    // An empty file maps as well, with size 0.
    auto emptyMap = f::MappedFile::open(path("empty"));
    ASSERT_TRUE(emptyMap);
    EXPECT_EQ(emptyMap->size(), 0u);

    // An atomic write replaces the whole file, keeps its mode and leaves no temporary file behind.
    chmod(a.c_str(), 0640);
    // The atomic rewrite must carry over the 0640 mode that chmod just gave the file.
    ASSERT_TRUE(f::writeFile(a, "second", true));
    EXPECT_EQ(f::readTextFile(a), std::optional<std::string>("second"));
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the three names, in name order; the atomic writes left nothing else.
    EXPECT_EQ(f::contentsOfDirectory(dir), (std::optional<std::vector<std::string>>({"a.txt", "b.bin", "empty"})));
    // A new file takes the mode less the process's mask, which is read without being changed.
    const mode_t previousMask = umask(027);
    // fileCreationMask reports the 027 that umask just set. The new file's 0640 is the default
    // mode with 027 taken out.
    EXPECT_EQ(f::fileCreationMask(), mode_t(027));
    ASSERT_TRUE(f::writeFile(path("masked"), "m", true));
    umask(previousMask);
    ASSERT_EQ(stat(path("masked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(f::removeItem(path("masked")));

    // true creates the missing parents. Without it, p/q fails with ENOENT because p does not
    // exist.
    ASSERT_TRUE(f::createDirectory(path("x/y/z"), true, &error));
    EXPECT_FALSE(f::createDirectory(path("p/q"), false, &error));
    EXPECT_EQ(error.code, ENOENT);
    ASSERT_TRUE(f::copyItem(a, path("x/y/z/c.txt")));
    // Copying refuses to overwrite and fails with EEXIST.
    EXPECT_FALSE(f::copyItem(a, path("x/y/z/c.txt"), &error));
    EXPECT_EQ(error.code, EEXIST);
    // Copying a folder copies its whole tree.
    ASSERT_TRUE(f::copyItem(path("x"), path("x2")));
    EXPECT_TRUE(f::fileExists(path("x2/y/z/c.txt")));
    ASSERT_TRUE(f::moveItem(path("x2"), path("x3")));
    EXPECT_FALSE(f::fileExists(path("x2")));
    bool isDir = false;
    EXPECT_TRUE(f::fileExists(path("x3"), &isDir));
    EXPECT_TRUE(isDir);
    ASSERT_TRUE(f::removeItem(path("x3")));
    // Removing something already gone fails with ENOENT.
    EXPECT_FALSE(f::removeItem(path("x3"), &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(f::readFile(path("nothing"), &error));
    // Failures from system calls carry the POSIX error domain.
    EXPECT_EQ(error.domain, errors::kPOSIXDomain);
    // A folder cannot be mapped.
    EXPECT_FALSE(f::MappedFile::open(dir));
}

TEST_F(TempFolder, AnAtomicWriteThroughASymbolicLinkReplacesTheFileItNames) {
    ASSERT_TRUE(f::createDirectory(path("real")));
    ASSERT_TRUE(f::createDirectory(path("links")));
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // (link, what it holds), made in order
        std::string written;                                     // the path the write is given
        std::string target;                                      // the file that must change
    } cases[] = {
        {"absolute", {{"links/abs.fmd", path("real/abs.fmd")}}, "links/abs.fmd", "real/abs.fmd"},
        {"relative", {{"links/rel.fmd", "../real/rel.fmd"}}, "links/rel.fmd", "real/rel.fmd"},
        {"chain",
         {{"real/hop.fmd", "chain.fmd"}, {"links/chain.fmd", "../real/hop.fmd"}},
         "links/chain.fmd",
         "real/chain.fmd"},
        {"dangling", {{"links/new.fmd", "../real/new.fmd"}}, "links/new.fmd", "real/new.fmd"},
    };
    // The target gets "old" unless it is the dangling case, whose target does not exist yet. Then
    // the links are made, and an atomic write through the first one must change the target while
    // every link stays a link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) != "dangling") ASSERT_TRUE(f::writeFile(path(c.target), "old", false));
        // A link's value is stored as given, so a relative one resolves from the link's own
        // folder: ../real/rel.fmd from links.
        for (const auto& [link, value] : c.links) ASSERT_EQ(symlink(value.c_str(), path(link).c_str()), 0);
        Error error;
        ASSERT_TRUE(f::writeFile(path(c.written), "new", true, &error)) << error.message();
        for (const auto& [link, value] : c.links) {
            struct stat st;
            ASSERT_EQ(lstat(path(link).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " was replaced";
        }
        EXPECT_EQ(f::readTextFile(path(c.target)), std::optional<std::string>("new"));
    }
    // Only the links and the files they name: no temporary left in either folder.
    EXPECT_EQ(f::contentsOfDirectory(path("links")),
              (std::optional<std::vector<std::string>>({"abs.fmd", "chain.fmd", "new.fmd", "rel.fmd"})));
    // No temporary is left in real either, the folder where the replaced files were renamed into
    // place.
    EXPECT_EQ(f::contentsOfDirectory(path("real")),
              (std::optional<std::vector<std::string>>({"abs.fmd", "chain.fmd", "hop.fmd", "new.fmd", "rel.fmd"})));
    // The renames are made durable: the folder of the files replaced is flushed.
    struct stat real;
    ASSERT_EQ(stat(path("real").c_str(), &real), 0);
    {
        std::lock_guard<std::mutex> lock(g_syncedLock);
        EXPECT_EQ(g_syncedFolders.count(real.st_ino), 1u);
    }
    // A loop of links is an error that writes nothing.
    ASSERT_EQ(symlink("loop-b", path("links/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", path("links/loop-b").c_str()), 0);
    Error error;
    // Two links naming each other fail with ELOOP. links then holds its six entries: the four
    // links from the cases and the two loop links.
    EXPECT_FALSE(f::writeFile(path("links/loop-a"), "x", true, &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_EQ(f::contentsOfDirectory(path("links"))->size(), 6u);
}

// A write over a file read or written before: it replaces only the file it expects (looked at once the new file is
// written), keeps what it wrote where it is told when the file changed, and follows a link only where the path was
// one when the stamp was taken.
TEST_F(TempFolder, AGuardedWriteReplacesOnlyTheFileItExpectsAndALinkOnlyWhereThereWasOne) {
    ASSERT_TRUE(f::writeFile(path("doc"), "old", true));
    ASSERT_TRUE(f::writeFile(path("other"), "other", true));
    ASSERT_EQ(symlink("other", path("link").c_str()), 0);
    // Stamps taken now: doc is a plain file and link is a symbolic link, and each stamp records
    // which it is.
    const f::FileStamp doc = *f::fileStamp(path("doc")), link = *f::fileStamp(path("link"));
    EXPECT_FALSE(doc.link);
    EXPECT_TRUE(link.link);
    Error error;
    f::FileStamp written;

    // Unchanged: replaced. Through a link the stamp was taken through: the file it names, the link kept.
    ASSERT_TRUE(f::writeFile(path("doc"), "mine", f::WriteGuard{doc, false, {}, {}}, &error, 0644, &written))
        << error.message();
    // The stamp handed back describes the new file and equals a fresh fileStamp, so it can guard
    // the next write.
    EXPECT_EQ(f::fileStamp(path("doc")), written);
    // The stamp was taken through a link, so the write goes to other and link stays a link.
    ASSERT_TRUE(f::writeFile(path("link"), "through", f::WriteGuard{link, false, {}, {}}, &error, 0644, &written));
    EXPECT_EQ(f::fileStamp(path("link")), written);
    EXPECT_TRUE(written.link);
    EXPECT_EQ(f::readTextFile(path("other")), std::optional<std::string>("through"));

    // Changed since (a stale stamp): nothing replaced, what was written kept where asked, else removed.
    EXPECT_FALSE(f::writeFile(path("doc"), "late", f::WriteGuard{doc, false, path("kept"), {}}, &error));
    // doc now holds "mine", not what its stamp saw, so the write is refused with
    // kFileChangedError. The guard's third field names the path where the refused text is kept.
    EXPECT_EQ(error.code, f::kFileChangedError);
    EXPECT_EQ(f::readTextFile(path("doc")), std::optional<std::string>("mine"));
    EXPECT_EQ(f::readTextFile(path("kept")), std::optional<std::string>("late"));
    EXPECT_FALSE(f::writeFile(path("doc"), "late", f::WriteGuard{doc, false, {}, {}}, &error));
    // The stamp the caller's own latest write left is no change either.
    const f::FileStamp mine = *f::fileStamp(path("doc"));
    // The guard's fourth field is the stamp of this caller's last write, so doc is accepted even
    // though it no longer matches the first stamp.
    ASSERT_TRUE(f::writeFile(path("doc"), "mine again", f::WriteGuard{doc, false, {}, mine}, &error))
        << error.message();
    // Nothing at the path is no change: the file is made anew.
    ASSERT_TRUE(f::removeItem(path("kept")));
    ASSERT_TRUE(f::writeFile(path("gone"), "x", true));
    const f::FileStamp gone = *f::fileStamp(path("gone"));
    ASSERT_TRUE(f::removeItem(path("gone")));
    // The file the stamp saw is gone, and the guarded write creates it again.
    EXPECT_TRUE(f::writeFile(path("gone"), "anew", f::WriteGuard{gone, false, {}, {}}, &error)) << error.message();

    // A file replaced by a link: written over all the same, the path itself is replaced, never what the link names.
    ASSERT_TRUE(f::removeItem(path("doc")));
    ASSERT_EQ(symlink("other", path("doc").c_str()), 0);
    // A link in doc's place gives a stamp unequal to the one taken of the file.
    EXPECT_NE(f::fileStamp(path("doc")), doc);
    // With the guard's second field false, a file that has turned into a link is refused; the next
    // write sets it true and replaces the link itself.
    EXPECT_FALSE(f::writeFile(path("doc"), "mine", f::WriteGuard{doc, false, {}, {}}, &error));
    ASSERT_TRUE(f::writeFile(path("doc"), "mine", f::WriteGuard{doc, true, {}, {}}, &error, 0644, &written));
    // The stamp is a plain file's because the link itself was replaced, and other still holds
    // "through".
    EXPECT_FALSE(written.link);
    struct stat st;
    ASSERT_EQ(lstat(path("doc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(f::readTextFile(path("other")), std::optional<std::string>("through"));
    EXPECT_EQ(f::contentsOfDirectory(dir), (std::optional<std::vector<std::string>>({"doc", "gone", "link", "other"})))
        << "no temporary left";
}

TEST_F(TempFolder, StaleTemporariesOfAtomicWritesAreRemovedAndLiveOnesKept) {
    // A name of the form .<target>.fablemark-<six characters> maps back to its target. The list
    // below falls outside it: no leading dot, no mark, no marker word, five characters, a hyphen
    // among the six, an empty target, and an unrelated dotfile.
    EXPECT_EQ(f::temporaryFileTarget(".doc.fmd.fablemark-a1B2c3"), std::optional<std::string>("doc.fmd"));
    // Other programs' names: a copy tool's temporary, a user's backup, a mark without its six characters.
    for (const char* other : {"doc.fmd", ".doc.fmd", ".doc.fmd.a1B2c3", ".Plan.fmd.backup", ".doc.fmd.fablemark-a1B2c",
                              ".doc.fmd.fablemark-a1-2c3", "..fablemark-a1B2c3", ".bashrc"})
        EXPECT_FALSE(f::temporaryFileTarget(other)) << other;
    // A name too long to carry the mark keeps its end, cut where a character starts.
    std::string longName;
    while (longName.size() < 300) longName += "é";
    // 300 bytes of é plus ".fmd" is more than a 255-byte name can hold once the dot and the mark
    // are added.
    longName += ".fmd";
    std::string tmp;
    // Creates and opens the temporary for this target and reports its path in tmp; the descriptor
    // is closed at once.
    const int fd = f::openTemporaryFileFor(path(longName), &tmp);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string name = f::lastPathComponent(tmp);
    // Beyond the 255-byte limit, the target must still end in .fmd and start with 0xC3, the lead
    // byte of é rather than a continuation byte.
    EXPECT_LE(name.size(), 255u);
    const auto cut = f::temporaryFileTarget(name);
    ASSERT_TRUE(cut);
    EXPECT_EQ(f::pathExtension(*cut), "fmd");
    EXPECT_EQ(static_cast<unsigned char>(cut->front()), 0xC3u);  // the first byte of "é"
    ASSERT_EQ(unlink(tmp.c_str()), 0);

    ASSERT_TRUE(f::createDirectory(path("sub")));
    for (const char* name :
         {".doc.fmd.fablemark-AAAAAA", ".live.fmd.fablemark-BBBBBB", ".prefs.json.fablemark-CCCCCC",
          "sub/.deep.fmd.fablemark-DDDDDD", ".notes", "doc.fmd", ".Plan.fmd.backup", ".Plan.fmd.Xy12Zq"})
        ASSERT_TRUE(f::writeFile(path(name), "partial", false));
    // A write still running holds its temporary locked.
    const int live = open(path(".live.fmd.fablemark-BBBBBB").c_str(), O_RDONLY);
    // An exclusive flock on a separate descriptor stands for a writer still at work; removal must
    // skip a locked temporary.
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    // A link named like a temporary is not ours to remove, nor is what it names; nor is a file with a second name.
    ASSERT_EQ(symlink("doc.fmd", path(".link.fmd.fablemark-EEEEEE").c_str()), 0);
    // A hard link gives doc.fmd's file a second name, so its link count is 2.
    ASSERT_EQ(link(path("doc.fmd").c_str(), path(".hard.fmd.fablemark-FFFFFF").c_str()), 0);

    auto fmd = [](const std::string& target) { return f::pathExtension(target) == "fmd"; };
    // With the fmd filter and no recursion, only .doc.fmd.fablemark-AAAAAA goes. The filter keeps
    // prefs.json's temporary, depth keeps sub's, the lock keeps live's, and the symbolic link and
    // the hard link are kept for what they are.
    EXPECT_EQ(f::removeStaleTemporaryFiles(dir, fmd), 1u);
    EXPECT_EQ(f::contentsOfDirectory(dir),
              (std::optional<std::vector<std::string>>(
                  {".Plan.fmd.Xy12Zq", ".Plan.fmd.backup", ".hard.fmd.fablemark-FFFFFF", ".link.fmd.fablemark-EEEEEE",
                   ".live.fmd.fablemark-BBBBBB", ".notes", ".prefs.json.fablemark-CCCCCC", "doc.fmd", "sub"})));
    // Without a filter and with recursion, prefs.json's and sub's temporaries go, 2 in all; live's
    // is still locked.
    EXPECT_EQ(f::removeStaleTemporaryFiles(dir, {}, true), 2u);  // any name, and in subfolders
    EXPECT_FALSE(f::fileExists(path("sub/.deep.fmd.fablemark-DDDDDD")));
    EXPECT_TRUE(f::fileExists(path(".live.fmd.fablemark-BBBBBB")));
    close(live);
    // With the lock released, live's temporary is now stale and is the only one removed.
    EXPECT_EQ(f::removeStaleTemporaryFiles(dir), 1u);  // the write ended without renaming: now stale
    EXPECT_TRUE(f::fileExists(path("doc.fmd")));
    EXPECT_TRUE(f::fileExists(path(".Plan.fmd.backup")));

    // The writer's own temporary is locked while it is written: a cleaner running beside writes takes none.
    std::atomic<bool> stop{false};
    // Removes stale temporaries in a loop while the main thread makes 100 atomic writes; each
    // write must still succeed.
    std::thread cleaner([&] {
        while (!stop) f::removeStaleTemporaryFiles(dir);
    });
    for (int i = 0; i < 100; ++i) {
        Error error;
        ASSERT_TRUE(f::writeFile(path("doc.fmd"), std::string(4096, char('a' + i % 26)), true, &error))
            << error.message();
    }
    stop = true;
    cleaner.join();
}

TEST_F(TempFolder, UniqueFilePathAndPathPieces) {
    f::writeFile(path("a.png"), "", false);
    f::writeFile(path("a 2.png"), "", false);
    // a.png and "a 2.png" exist, so the first free name is "a 3.png". A free name comes back as it
    // is, and a name with no extension gets " 2" at its end.
    EXPECT_EQ(f::uniqueFilePath(path("a.png")), path("a 3.png"));
    EXPECT_EQ(f::uniqueFilePath(path("b.png")), path("b.png"));
    f::writeFile(path("noext"), "", false);
    EXPECT_EQ(f::uniqueFilePath(path("noext")), path("noext 2"));

    EXPECT_EQ(f::lastPathComponent("/a/b/c.png"), "c.png");
    // A trailing slash is ignored. Removing the last part of /a leaves /. The extension is what
    // follows the last dot, a leading dot is no extension, and appending does not double the
    // slash.
    EXPECT_EQ(f::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(f::deletingLastPathComponent("/a/b/c.png"), "/a/b");
    EXPECT_EQ(f::deletingLastPathComponent("/a"), "/");
    EXPECT_EQ(f::pathExtension("/a/b/c.tar.gz"), "gz");
    EXPECT_EQ(f::pathExtension("/a/.hidden"), "");
    EXPECT_EQ(f::deletingPathExtension("/a/b/c.png"), "/a/b/c");
    EXPECT_EQ(f::appendingPathComponent("/a/", "/b"), "/a/b");
}

TEST(Files, FoldersFollowXDGAndUserDirs) {
    std::string base = f::createUniqueTemporaryDirectory();
    std::string home = base + "/home";
    f::createDirectory(home + "/.config");
    f::writeFile(home + "/.config/user-dirs.dirs",
                 "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", false);
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    std::string savedConfig = oldConfig ? oldConfig : "";
    // HOME points at a scratch home that holds user-dirs.dirs, and with XDG_CONFIG_HOME unset,
    // configHome falls back to $HOME/.config.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(f::configHome(), home + "/.config");
    // $HOME in the file's value is expanded, and the trailing slash on the absolute download path
    // is dropped.
    EXPECT_EQ(f::desktopDirectory(), home + "/Schreibtisch");
    EXPECT_EQ(f::downloadsDirectory(), "/srv/dl");
    // A relative XDG_DATA_HOME is ignored in favour of $HOME/.local/share, while an absolute
    // XDG_CACHE_HOME is taken as it is.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(f::dataHome(), home + "/.local/share");
    setenv("XDG_CACHE_HOME", "/c", 1);
    EXPECT_EQ(f::cacheHome(), "/c");
    // When XDG_CONFIG_HOME names a folder with no user-dirs.dirs, the desktop falls back to
    // $HOME/Desktop.
    setenv("XDG_CONFIG_HOME", (base + "/nowhere").c_str(), 1);
    EXPECT_EQ(f::desktopDirectory(), home + "/Desktop");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    // HOME and XDG_CONFIG_HOME are put back, so later tests in this process see them as they were.
    setenv("HOME", oldHome.c_str(), 1);
    if (oldConfig)
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    f::removeItem(base);

    struct stat st;
    // The temporary directory must be a real folder (lstat does not follow a link), with mode
    // 0700, owned by this user.
    ASSERT_EQ(lstat(f::temporaryDirectory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(TempFolder, UserDefaultsStoreReadAndPersist) {
    std::string file = path("conf/defaults.json");
    {
        UserDefaults d(file);
        // A missing key reads as 0, false, null or an empty string, depending on the getter.
        EXPECT_EQ(d.integerForKey("missing"), 0);
        EXPECT_FALSE(d.boolForKey("missing"));
        EXPECT_TRUE(d.objectForKey("missing").isNull());
        EXPECT_EQ(d.stringForKey("missing"), "");
        // Registered defaults answer reads, but the reopened store shows they are never written to
        // the file.
        d.registerDefaults({{"NSApplicationCrashOnExceptions", true}, {"width", 320}});
        EXPECT_TRUE(d.boolForKey("NSApplicationCrashOnExceptions"));
        d.setInteger(640, "width");
        EXPECT_EQ(d.integerForKey("width"), 640);
        d.setObject(Value::data("\x00\xFF\x10", 3), "data");
        d.setObject(Value::date(12.5), "date");
        // A dictionary with an integer key and a key that starts with $; both come back intact
        // after a reload.
        d.setObject(Value(Value::Dictionary{{1, "one"}, {"$odd", "key"}}), "numberKeys");
        // Infinity, a float, false and null together; the reload checks that infinity, the bool
        // and the null keep their kinds.
        d.setObject(Value(Value::Array{Value(INFINITY), Value(0.1f), Value(false), Value()}), "list");
        d.setObject(Value("YES"), "flag");
        d.setObject(Value(" 12.7abc"), "numeric text");
        // An object has no stored form, so setObject returns false and the key is not kept, as
        // allKeys shows.
        EXPECT_FALSE(d.setObject(Value(Value::Array{Value(std::make_shared<Object>())}), "object"));
        d.setDouble(2.5, "gone");
        d.removeObjectForKey("gone");
        EXPECT_TRUE(d.synchronize());
        // allKeys keeps the order of insertion and leaves out registered defaults and the removed
        // key.
        EXPECT_EQ(d.allKeys(),
                  (std::vector<std::string>{"width", "data", "date", "numberKeys", "list", "flag", "numeric text"}));
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file is written with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UserDefaults d(file);
    EXPECT_EQ(d.integerForKey("width"), 640);
    EXPECT_TRUE(d.objectForKey("NSApplicationCrashOnExceptions").isNull());  // registration is not stored
    EXPECT_EQ(d.objectForKey("data"), Value::data("\x00\xFF\x10", 3));
    EXPECT_TRUE(d.objectForKey("date").isDate());
    EXPECT_EQ(d.objectForKey("date").asDate(), 12.5);
    EXPECT_EQ(d.objectForKey("numberKeys").asDictionary().get(1), Value("one"));
    EXPECT_EQ(d.objectForKey("numberKeys").asDictionary().get("$odd"), Value("key"));
    const Value list = d.objectForKey("list");
    EXPECT_TRUE(std::isinf(list.asArray()[0].asReal()));
    EXPECT_TRUE(list[2].isBool());
    EXPECT_TRUE(list[3].isNull());
    EXPECT_TRUE(d.boolForKey("flag"));
    // Text converts from its leading number, so " 12.7abc" reads as integer 12 and double 12.7.
    // "YES" reads as true, and an integer reads as the string "640".
    EXPECT_EQ(d.integerForKey("numeric text"), 12);
    EXPECT_DOUBLE_EQ(d.doubleForKey("numeric text"), 12.7);
    EXPECT_EQ(d.stringForKey("width"), "640");
    EXPECT_TRUE(d.objectForKey("gone").isNull());
}

// Each write of the file replaces it (a new inode): what was written shows in the inode and in a fresh reader.
TEST_F(TempFolder, UserDefaultsWriteOnlyChangesAndCoalescedChangesOnce) {
    const std::string file = path("defaults.json");
    // Gives 0 when the file is missing, so any rewrite shows as a new inode.
    auto inode = [&] {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    UserDefaults d(file);
    d.setBool(true, "flag");
    d.setObject(Value(Value::Dictionary{{"n", 1}}), "nested");
    const ino_t first = inode();
    // The first set has already written the file.
    ASSERT_NE(first, ino_t(0));
    // An equal value is no change; a value that only compares equal (1 for YES, 1.0 for 1) is one.
    d.setBool(true, "flag");
    d.setObject(Value(Value::Dictionary{{"n", 1}}), "nested");
    EXPECT_EQ(inode(), first);
    // 1 compares equal to true but is of another kind, so it counts as a change: the file is
    // rewritten, and a fresh reader sees an integer.
    d.setInteger(1, "flag");
    EXPECT_NE(inode(), first);
    EXPECT_TRUE(UserDefaults(file).objectForKey("flag").isInteger());

    const ino_t before = inode();
    {
        // Holds nest: no write reaches the file until the outermost hold ends.
        UserDefaults::CoalescedWrites outer(d);
        d.setInteger(2, "a");
        {
            UserDefaults::CoalescedWrites inner(d);
            // A set from another thread during the hold is deferred too, but reads in memory see
            // it at once.
            std::thread([&] { d.setInteger(3, "b"); }).join();
            d.removeObjectForKey("flag");
        }
        EXPECT_EQ(inode(), before) << "nothing is written while writes are coalesced";
        EXPECT_EQ(d.integerForKey("b"), 3);
        // A fresh reader of the file does not see a yet.
        EXPECT_TRUE(UserDefaults(file).objectForKey("a").isNull());
    }
    // Releasing the outer hold writes once, with all three changes.
    EXPECT_NE(inode(), before);
    UserDefaults reread(file);
    EXPECT_EQ(reread.integerForKey("a"), 2);
    EXPECT_EQ(reread.integerForKey("b"), 3);
    EXPECT_TRUE(reread.objectForKey("flag").isNull());
    // Nothing changed while held: nothing is written.
    const ino_t after = inode();
    { UserDefaults::CoalescedWrites idle(d); }
    // A hold with no change in it writes nothing.
    EXPECT_EQ(inode(), after);
}

TEST_F(TempFolder, UserDefaultsKeepAnUnreadableFileAndWorkAcrossThreads) {
    std::string file = path("defaults.json");
    f::writeFile(file, "{ not json", false);
    {
        UserDefaults d(file);
        EXPECT_EQ(d.allKeys().size(), 0u);
        // The unparsable text is kept in defaults.json.corrupt, and the store starts empty; the
        // next set writes a fresh file.
        EXPECT_EQ(f::readTextFile(file + ".corrupt"), std::optional<std::string>("{ not json"));
        d.setBool(true, "fresh");
    }
    UserDefaults d(file);
    EXPECT_TRUE(d.boolForKey("fresh"));

    // Four threads each set their own key 20 times while reading k0; the last value each wrote,
    // 19, must be in the file.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                d.setInteger(i, "k" + std::to_string(t));
                d.integerForKey("k0");
            }
        });
    for (auto& th : threads) th.join();
    UserDefaults reread(file);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.integerForKey("k" + std::to_string(t)), 19);
}
