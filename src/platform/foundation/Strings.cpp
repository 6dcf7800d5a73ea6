/*
 * Derives new names and small values from text. increment finds a trailing decimal number after
 * one white-space character and adds one in text with plusOne, so numbers of any length never
 * overflow; uniqueString repeats it until the caller's test passes. regex compiles each pattern
 * once into a shared cache under a mutex, and urlEncoded keeps letters and digits as their
 * original bytes, using a UTF-8 C locale to judge non-ASCII characters.
 */
#include "platform/foundation/Strings.h"

#include <locale.h>
#include <clocale>
#include <cwctype>
#include <map>
#include <mutex>
#include <regex>

#include "platform/foundation/Text.h"

namespace fm {

namespace {

// The Unicode White_Space property (what the platform's \s matches).
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decimal text plus one, without leading zeros ("007" -> "8", "99" -> "100").
std::string plusOne(std::string_view digits) {
    size_t first = digits.find_first_not_of('0');
    // All zeros reduce to "0", so "000" gives "1".
    std::string n = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
    size_t i = n.size();
    while (i > 0) {
        if (n[i - 1] != '9') {
            ++n[i - 1];
            return n;
        }
        n[i - 1] = '0';
        --i;
    }
    // Every digit was 9 and has become 0, so a carry digit goes in front: "99" -> "00" -> "100".
    return "1" + n;
}

locale_t unicodeLocale() {
    // Made once per process; when neither locale name exists it stays null, and every non-ASCII
    // character then counts as neither letter nor digit.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
        return l;
    }();
    return loc;
}

bool isLetterOrDigit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    locale_t loc = unicodeLocale();
    if (!loc) return false;
    return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string increment(std::string_view name) {
    size_t end = name.size();
    size_t digits = end;
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // An all-digit name such as "42" fails digits > 0 and gets " 2". Otherwise the step back over
    // UTF-8 continuation bytes finds the lead byte before the digits, so a multi-byte space
    // decodes whole; the decode must end exactly at the digits.
    if (digits < end && digits > 0) {
        // The character just before the digits, which must be white space.
        size_t start = digits - 1;
        while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
        size_t pos = start;
        char32_t c = decodeUTF8(name, pos);
        if (pos == digits && isWhiteSpace(c))
            return std::string(name.substr(0, start)) + " " + plusOne(name.substr(digits));
    }
    return std::string(name) + " 2";
}

int64_t numberWithPostfix(std::string_view text, std::string_view postfix) {
    auto postfixAt = [&](size_t j) {
        if (j + postfix.size() > text.size()) return false;
        for (size_t k = 0; k < postfix.size(); ++k)
            if (lowerASCII(text[j + k]) != lowerASCII(postfix[k])) return false;
        return true;
    };
    // Every start index is tried, including ones inside a run, so in "123 45px" with postfix "px"
    // the runs from 0, 1 and 2 fail before "45" answers 45; an empty postfix matches the first
    // number at once.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') continue;
        size_t runEnd = i;
        while (runEnd < text.size() && text[runEnd] >= '0' && text[runEnd] <= '9') ++runEnd;
        // Longest digit run first, as a greedy match would try.
        for (size_t j = runEnd; j > i; --j) {
            if (!postfixAt(j)) continue;
            int64_t n = 0;
            for (size_t k = i; k < j; ++k) {
                int d = text[k] - '0';
                if (n > (INT64_MAX - d) / 10) return INT64_MAX;  // saturates, as the platform's reading does
                n = n * 10 + d;
            }
            return n;
        }
    }
    return 0;
}

std::optional<std::string> regex(std::string_view text, std::string_view pattern) {
    if (text.size() > 10000) return std::nullopt;
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::regex>, std::less<>> cache;
    std::shared_ptr<const std::regex> re;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(pattern);
        if (it != cache.end()) re = it->second;
    }
    if (!re) {
        try {
            re = std::make_shared<const std::regex>(std::string(pattern), std::regex::ECMAScript | std::regex::icase);
        } catch (const std::regex_error&) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Compilation happens outside the lock, so two threads may compile the same pattern and
        // emplace keeps the first. Once 256 patterns are cached, new ones are compiled on every
        // call.
        if (cache.size() < 256) cache.emplace(std::string(pattern), re);
    }
    if (re->mark_count() == 0) return std::nullopt;
    std::match_results<std::string_view::const_iterator> m;
    try {
        // regex_search can itself throw regex_error while matching; that also answers nothing.
        if (!std::regex_search(text.begin(), text.end(), m, *re)) return std::nullopt;
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
    // An optional group that took no part, as "(x)?y" against "y", answers nothing rather than an
    // empty string.
    if (!m[1].matched) return std::nullopt;
    return m[1].str();
}

std::string urlEncoded(std::string_view text) {
    if (!isValidUTF8(text)) return "";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = decodeUTF8(text, pos);
        if (c == 0x201C || c == 0x201D)
            c = '"';
        else if (c == 0x2018 || c == 0x2019)
            c = '\'';
        if (isLetterOrDigit(c)) {
            // Letters and digits keep their original bytes; everything else, such as the space in
            // "a b" -> "a%20b", is re-encoded from the code point.
            out.append(text.substr(start, pos - start));
            continue;
        }
        std::string bytes;
        appendUTF8(bytes, c);
        for (unsigned char b : bytes) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// Stops only once taken answers false: "Layer" with "Layer" and "Layer 2" taken gives "Layer 3".
std::string uniqueString(std::string name, const std::function<bool(const std::string&)>& taken) {
    while (taken(name)) name = increment(name);
    return name;
}

}  // namespace fm
