/*
 * Checks the URL parser and the percent-encoding helpers with tables of inputs and expected
 * results: the parts a parsed URL reports and how it prints back, texts refused in normal and
 * strict mode, query-item decoding, round trips between file paths and file URLs, query
 * replacement, and which characters each named set leaves unescaped. Each table row runs under
 * SCOPED_TRACE or a streamed label, so a failure names its input.
 */
#include "platform/net/URL.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// The rows show scheme and host lowered, an empty path printed as "/", an IPv6 host kept in
// brackets, the "localhost" file host dropped, and dot segments and a raw space left as given.
TEST(URL, PartsOfParsedTexts) {
    const struct {
        const char* text;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
        // nullopt means no "?" at all, which is not the same as an empty query.
        std::optional<std::string> query;
        const char* whole;
    } cases[] = {
        {"http://user:pw@other.example:8443/base/logs?api-version=1.0.0", "http", "other.example", "8443", "/base/logs",
         "api-version=1.0.0", "http://user:pw@other.example:8443/base/logs?api-version=1.0.0"},
        {"FABLEMARK://OAuth?code=a%20b", "fablemark", "oauth", "", "/", "code=a%20b", "fablemark://OAuth/?code=a%20b"},
        {"https://h/a/../b/./c#f", "https", "h", "", "/a/../b/./c", std::nullopt, "https://h/a/../b/./c#f"},
        {"http://[::1]:80/x", "http", "[::1]", "80", "/x", std::nullopt, "http://[::1]:80/x"},
        {"file://localhost/a%20b", "file", "", "", "/a%20b", std::nullopt, "file:///a%20b"},
        {"https://h/a b.mp4", "https", "h", "", "/a b.mp4", std::nullopt, "https://h/a b.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->string(), c.whole);
    }
    // User and password are not in the table, so they are checked on a separate parse.
    auto withUser = URL::parse("http://user:pw@h/p");
    EXPECT_EQ(withUser->user(), "user");
    EXPECT_EQ(withUser->password(), "pw");
    EXPECT_EQ(URL::parse("https://h/x#top")->fragment(), "top");
}

TEST(URL, TextsThatAreNoURL) {
    // Refused: no scheme, an empty authority, a port above 65535, a file host other than
    // localhost, a scheme without "//", and empty text.
    for (const char* text : {"/plain/path", "relative/x", "not a url", "fablemark://", "https://h:99999/",
                             "file://otherhost/x", "fablemark:no-slashes", ""})
        EXPECT_FALSE(URL::parse(text)) << text;
    // Strict text takes only what a URL may hold as it stands.
    for (const char* text : {"https://h/a b", "https://h/{x}", "https://h/\xC3\xA9", "https://h/a\"b"})
        EXPECT_FALSE(URL::parse(text, true)) << text;
    // Strict mode still takes percent escapes, and brackets in the query.
    EXPECT_TRUE(URL::parse("https://h/a%20b?q=1&r=[2]#f", true));
    // schemeOf reads only up to the first colon and needs a letter first, so "/a:b" and "1x:y"
    // give no scheme.
    EXPECT_EQ(URL::schemeOf("fablemark:http//host/x"), "fablemark");
    EXPECT_EQ(URL::schemeOf("/a:b"), "");
    EXPECT_EQ(URL::schemeOf("1x:y"), "");
}

TEST(URL, QueryItemsAreDecodedAndBadOnesSkipped) {
    auto url = URL::parse("fablemark://oauth?code=a%20b%2Bc&empty&=novalue&bad=%zz&state=s+1&code=second");
    ASSERT_TRUE(url);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"code", "a b+c"}, {"empty", ""}, {"state", "s+1"}, {"code", "second"}};
    // "=novalue" (empty name) and "bad=%zz" (broken escape) are dropped; "+" stays a plus;
    // repeated names are both kept, in order.
    EXPECT_EQ(url->queryItems(), expected);
    // The first of the repeated "code" items wins.
    EXPECT_EQ(url->queryValue("code"), "a b+c");
    // An item with a broken escape gives no value at all, not its raw text.
    EXPECT_EQ(url->queryValue("bad"), std::nullopt);
}

TEST(URL, FileURLsRoundTrip) {
    const struct {
        const char* path;
        const char* url;
    } cases[] = {
        {"/a/b.png", "file:///a/b.png"},
        {"/a b/c#1?.png", "file:///a%20b/c%231%3F.png"},
        {"/\xC3\xA9t\xC3\xA9.png", "file:///%C3%A9t%C3%A9.png"},
        {"/100%.png", "file:///100%25.png"},
        {"/x/../y", "file:///x/../y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(URL::fileURLWithPath(c.path), c.url);
        auto url = URL::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->filePath(), c.path);
        EXPECT_EQ(URL::filePathOf(c.url), c.path);
    }
    // One slash after "file:" is accepted; an encoded NUL or a scheme other than file gives an
    // empty path.
    EXPECT_EQ(URL::parse("file:/x")->filePath(), "/x");
    EXPECT_EQ(URL::parse("file:///a%00b")->filePath(), "");
    EXPECT_EQ(URL::parse("https://h/x")->filePath(), "");

    // filePathOf also takes a plain absolute path, as it is; anything else gives no path.
    const struct {
        const char* text;
        const char* path;
    } texts[] = {
        {"/a%20b/c.png", "/a%20b/c.png"},
        {"file:/x", "/x"},
        {"FILE:///x", "/x"},
        {"a/b.png", ""},
        {"", ""},
        {"https://h/x", ""},
        {"file://elsewhere/x", ""},
        {"file:///a%00b", ""},
    };
    // Only plain absolute paths and file URLs on the local host give a path.
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(URL::filePathOf(t.text), t.path);
    }
}

TEST(URL, WithQueryKeepsEverythingButQueryAndFragment) {
    auto url = URL::parse("http://u:p@h:8443/base/logs?old=1#f");
    // The user, password, port and path stay; the old query and the fragment are both gone.
    EXPECT_EQ(url->withQuery("api-version=1.0.0").string(), "http://u:p@h:8443/base/logs?api-version=1.0.0");
    // nullopt removes the query and its "?" entirely.
    EXPECT_EQ(url->withQuery(std::nullopt).string(), "http://u:p@h:8443/base/logs");
}

TEST(PercentEncoding, NamedSets) {
    // The NUL is appended on its own because a string literal would end there; the last two bytes
    // are above 0x7F and are always escaped.
    const std::string all = std::string("aZ09-._~ !$&'()*+,;=:@/?#[]%\"<>{}") + '\0' + "\xC3\xA9";
    const struct {
        URLCharacters set;
        const char* expected;
    } cases[] = {
        {URLCharacters::Unreserved,
         "aZ09-._~%20%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%25%22%3C%3E%7B%7D%00%C3%A9"},
        {URLCharacters::QueryAllowed, "aZ09-._~%20!$&'()*+,;=:@/?%23%5B%5D%25%22%3C%3E%7B%7D%00%C3%A9"},
        {URLCharacters::PathAllowed, "aZ09-._~%20!$&'()*+,;=:@/%3F%23%5B%5D%25%22%3C%3E%7B%7D%00%C3%A9"},
        {URLCharacters::SQLiteFileURI,
         "aZ09-._~%20%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40/%3F%23%5B%5D%25%22%3C%3E%7B%7D%00%C3%A9"},
        {URLCharacters::URLText, "aZ09-._~%20!$&'()*+,;=:@/?#[]%25%22%3C%3E%7B%7D%00%C3%A9"},
    };
    for (const auto& c : cases) {
        // Every named set must decode back to exactly the same input.
        EXPECT_EQ(percentEncode(all, c.set), c.expected) << int(c.set);
        EXPECT_EQ(percentDecode(c.expected), all) << int(c.set);
    }
    // Escapes already in the text stay; a lone "%" is encoded.
    EXPECT_EQ(percentEncode("a%20b c%zz%4", URLCharacters::QueryAllowed, true), "a%20b%20c%25zz%254");
}

TEST(PercentEncoding, StrictAndLenientDecoding) {
    const struct {
        const char* text;
        std::optional<std::string> strict;
        const char* lenient;
    } cases[] = {
        {"a%20b+c", "a b+c", "a b+c"}, {"%41%6a", "Aj", "Aj"},           {"100%", std::nullopt, "100%"},
        {"%4", std::nullopt, "%4"},    {"%zz%41", std::nullopt, "%zzA"}, {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentDecode(c.text), c.strict) << c.text;
        EXPECT_EQ(percentDecodeLenient(c.text), c.lenient) << c.text;
    }
}

}  // namespace
}  // namespace fm
