/*
 * Wraps libcurl's URL parser in a value type and adds percent-encoding over per-set byte tables.
 * parse first requires a scheme by syntax alone (schemeOf) and, when strict, screens the
 * characters. It then lets curl_url_set accept the text and copies each part out of a handle that
 * is freed on return, lowering scheme and host. Decoding goes through curl_easy_unescape, and
 * percentDecode first rejects any stray "%". withQuery edits the stored text through a fresh
 * handle and then parses the result again, so every cached part stays in step.
 */
#include "platform/net/URL.h"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace fm {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// These characters are added on top of the unreserved ones. The final return covers a value
// outside the listed cases.
std::string_view extraCharacters(URLCharacters set) {
    switch (set) {
    case URLCharacters::Unreserved: return "";
    case URLCharacters::QueryAllowed: return "!$&'()*+,;=:@/?";
    case URLCharacters::PathAllowed: return "!$&'()*+,;=:@/";
    case URLCharacters::SQLiteFileURI: return "/";
    case URLCharacters::URLText: return ":/?#[]@!$&'()*+,;=";
    }
    return "";
}

// Indexed by byte value and rebuilt on each call. Any byte that is neither unreserved nor listed
// stays false, so NUL and bytes over 0x7F are always escaped.
std::array<bool, 256> allowedTable(URLCharacters set) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[size_t(c)] = isUnreserved(static_cast<unsigned char>(c));
    for (char c : extraCharacters(set)) table[static_cast<unsigned char>(c)] = true;
    return table;
}

// True only when two hex digits follow inside the text. "%2F" at index 0 passes because 2 < 3,
// while a trailing "%2" fails.
bool isEscapeAt(std::string_view text, size_t i) {
    return text[i] == '%' && i + 2 < text.size() && isHex(static_cast<unsigned char>(text[i + 1])) &&
           isHex(static_cast<unsigned char>(text[i + 2]));
}

// Lowers ASCII letters only; every other byte passes unchanged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

struct HandleDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// One part of a parsed URL; none when the URL has no such part.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
    // Yields none both for a missing part and for any other parser error. libcurl owns the
    // returned buffer, so it is copied and then released with curl_free.
    char* text = nullptr;
    if (curl_url_get(h, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Any scheme, dot segments as written; spaces taken as they stand unless the caller is strict.
unsigned parseFlags(bool strictText) {
    // The strict path never sets CURLU_ALLOW_SPACE, so the parser refuses spaces there as well.
    return CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | (strictText ? 0u : unsigned(CURLU_ALLOW_SPACE));
}

}  // namespace

std::string percentEncode(std::string_view text, URLCharacters allowed, bool keepEscapes) {
    static const char hex[] = "0123456789ABCDEF";
    const std::array<bool, 256> table = allowedTable(allowed);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // "%" is in no table, so without keepEscapes "%41" becomes "%2541"; with it, "%41" is
        // copied unchanged.
        if (table[c] || (keepEscapes && isEscapeAt(text, i))) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            // High nibble first, then the low one. Byte 0x20 gives "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string percentDecodeLenient(std::string_view text) {
    if (text.empty()) return {};  // a length of 0 would make the decoder measure the text itself
    int length = 0;
    // Passing no easy handle is allowed here. If decoding fails, the input text is returned
    // unchanged.
    char* decoded = curl_easy_unescape(nullptr, text.data(), int(text.size()), &length);
    if (!decoded) return std::string(text);
    std::string out(decoded, size_t(length));
    curl_free(decoded);
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    // "%41" decodes to "A", while "%zz" or a trailing "%" makes the whole result none.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && !isEscapeAt(text, i)) return std::nullopt;
    return percentDecodeLenient(text);
}

std::string URL::schemeOf(std::string_view text) {
    if (text.empty() || !isAlpha(static_cast<unsigned char>(text[0]))) return {};
    size_t i = 1;
    while (i < text.size() &&
           (isAlpha(static_cast<unsigned char>(text[i])) || isDigit(static_cast<unsigned char>(text[i])) ||
            text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i >= text.size() || text[i] != ':') return {};
    return lower(std::string(text.substr(0, i)));
}

std::optional<URL> URL::parse(std::string_view text, bool strictText) {
    if (schemeOf(text).empty()) return std::nullopt;  // a plain path, even one the parser could take
    if (strictText) {
        const std::array<bool, 256> table = allowedTable(URLCharacters::URLText);
        // "%" is let through on its own; a space or any control byte refuses the text.
        for (char c : text)
            if (!table[static_cast<unsigned char>(c)] && c != '%') return std::nullopt;
    }
    Handle h(curl_url());
    if (!h) return std::nullopt;
    const std::string copy(text);  // the parser reads a NUL-terminated text
    // An embedded NUL would cut the copy short at c_str(), so such text is refused rather than
    // parsed only up to the NUL.
    if (copy.size() != std::string(copy.c_str()).size()) return std::nullopt;
    if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), parseFlags(strictText)) != CURLUE_OK) return std::nullopt;
    URL url;
    // The parser's rewritten form is kept, not the caller's text.
    url.text_ = part(h.get(), CURLUPART_URL).value_or("");
    url.scheme_ = lower(part(h.get(), CURLUPART_SCHEME).value_or(""));
    url.host_ = lower(part(h.get(), CURLUPART_HOST).value_or(""));
    url.port_ = part(h.get(), CURLUPART_PORT).value_or("");
    url.user_ = part(h.get(), CURLUPART_USER).value_or("");
    url.password_ = part(h.get(), CURLUPART_PASSWORD).value_or("");
    url.path_ = part(h.get(), CURLUPART_PATH).value_or("");
    // Query and fragment stay none when libcurl reports no such part, which keeps "no ?" apart
    // from an actual value.
    url.query_ = part(h.get(), CURLUPART_QUERY);
    url.fragment_ = part(h.get(), CURLUPART_FRAGMENT);
    return url;
}

std::string URL::fileURLWithPath(std::string_view path) {
    return "file://" + percentEncode(path, URLCharacters::PathAllowed);
}

std::string URL::filePathOf(std::string_view text) {
    // Without a scheme, only an absolute path passes: "/a" is returned as is, "a/b" gives empty.
    if (schemeOf(text).empty()) return !text.empty() && text[0] == '/' ? std::string(text) : std::string();
    auto parsed = parse(text);
    return parsed ? parsed->filePath() : std::string();
}

std::vector<std::pair<std::string, std::string>> URL::queryItems() const {
    std::vector<std::pair<std::string, std::string>> items;
    if (!query_) return items;
    std::string_view query = *query_;
    // Example: "a=1&b&=x&c=%zz" yields (a,1) and (b,""). "=x" is dropped for its empty name, and
    // "c=%zz" for its malformed escape.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const size_t eq = item.find('=');
        auto name = percentDecode(item.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecode(item.substr(eq + 1));
        if (name && value && !name->empty()) items.emplace_back(std::move(*name), std::move(*value));
        if (amp == std::string_view::npos) break;
        // A trailing "&" empties the view and ends the loop without adding an item.
        query.remove_prefix(amp + 1);
    }
    return items;
}

std::optional<std::string> URL::queryValue(std::string_view name) const {
    // With duplicate names, the first pair wins.
    for (auto& [key, value] : queryItems())
        if (key == name) return value;
    return std::nullopt;
}

std::string URL::filePath() const {
    if (scheme_ != "file") return {};
    std::string path = decodedPath();
    // The check runs after decoding, so a path holding "%00" decodes to a NUL and gives empty.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return {};
    return path;
}

URL URL::withQuery(const std::optional<std::string>& query) const {
    Handle h(curl_url());
    // If the stored text cannot be loaded into a handle, the URL comes back unchanged.
    if (!h || curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), parseFlags(false)) != CURLUE_OK) return *this;
    // A null query removes the part, and the fragment is always cleared.
    curl_url_set(h.get(), CURLUPART_QUERY, query ? query->c_str() : nullptr, 0);
    curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
    // The result is parsed again so all fields refresh. If that fails, the original URL is
    // returned.
    return parse(part(h.get(), CURLUPART_URL).value_or(text_)).value_or(*this);
}

}  // namespace fm
