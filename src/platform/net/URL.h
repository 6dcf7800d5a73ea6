#pragma once
// The one URL type of the application, on libcurl's URL parser, and percent-encoding with named character sets.
//
// A URL here is absolute: a scheme, ":" and what that scheme puts after it. A plain path ("/a/b", "a/b") is no
// URL. Any scheme is accepted (fablemark:, file:, https:), dot segments ("/a/../b") stay as written, and the
// parts are handed out still percent-encoded unless a name says "decoded".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm {

// The characters percentEncode keeps as they are; every other byte (NUL and bytes over 0x7F included) becomes
// "%XX" with upper-case hex digits.
enum class URLCharacters {
    Unreserved,     // letters, digits and "-._~": a path segment, a query name or value
    QueryAllowed,   // Unreserved and "!$&'()*+,;=:@/?": a whole query
    PathAllowed,    // Unreserved and "!$&'()*+,;=:@/": a whole path
    SQLiteFileURI,  // Unreserved and "/": a path in an SQLite "file:" URI, where "?" "#" "%" and "&" mean something
    URLText,        // Unreserved and the reserved ":/?#[]@!$&'()*+,;=": a whole URL whose syntax must survive
};

// `keepEscapes`: a "%" followed by two hex digits stays as it is (text that is partly encoded already).
std::string percentEncode(std::string_view text, URLCharacters allowed, bool keepEscapes = false);
// Decodes every "%XX"; none when a "%" is not followed by two hex digits. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);
// Decodes every "%XX"; a "%" without two hex digits after it stays as it is.
std::string percentDecodeLenient(std::string_view text);

class URL {
public:
    // None for a plain path or for text the parser refuses (no host after "//", a bad port, control characters,
    // a file URL naming another host). Spaces are accepted unless `strictText`, which takes only the characters
    // a URL may hold as they stand: ASCII letters, digits, "%" and URLCharacters::URLText.
    static std::optional<URL> parse(std::string_view text, bool strictText = false);
    // "file://" and the path encoded with URLCharacters::PathAllowed: "/a b" -> "file:///a%20b".
    static std::string fileURLWithPath(std::string_view path);
    // The path of a file URL on this host (percent escapes decoded, as filePath() gives it), or the text itself
    // when it is a plain absolute path; empty for anything else.
    static std::string filePathOf(std::string_view text);
    // The scheme a text starts with, lower case ("https", "fablemark"), or empty: looks only at the syntax
    // "letter *(letter / digit / + - .) :", so it also answers for texts parse refuses.
    static std::string schemeOf(std::string_view text);

    // The whole URL as the parser writes it back: scheme in lower case, "/" for an empty path after a host,
    // an empty query or fragment dropped, "file://localhost/" as "file:///".
    const std::string& string() const { return text_; }
    const std::string& scheme() const { return scheme_; }  // lower case
    const std::string& host() const { return host_; }      // lower case; IPv6 in brackets; empty for file URLs
    const std::string& port() const { return port_; }      // digits, empty when none is written
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& path() const { return path_; }  // percent-encoded
    std::string decodedPath() const { return percentDecodeLenient(path_); }
    const std::optional<std::string>& query() const { return query_; }  // percent-encoded, none without "?"
    const std::optional<std::string>& fragment() const { return fragment_; }
    // The "name=value" pairs of the query split at "&", decoded; pairs with an empty name or a malformed escape
    // are left out, a pair without "=" has the value "".
    std::vector<std::pair<std::string, std::string>> queryItems() const;
    std::optional<std::string> queryValue(std::string_view name) const;
    // The decoded path of a file URL; empty for any other URL or a path holding NUL.
    std::string filePath() const;
    // This URL with its query replaced by `query` (percent-encoded already; none removes it) and no fragment.
    URL withQuery(const std::optional<std::string>& query) const;

private:
    URL() = default;
    std::string text_, scheme_, host_, port_, user_, password_, path_;
    std::optional<std::string> query_, fragment_;
};

}  // namespace fm
