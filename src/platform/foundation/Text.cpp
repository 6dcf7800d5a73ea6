/*
 * Gathers shared text services: a replaceable table of localized strings behind one mutex, UTF-8
 * decoding and encoding that the other routines build on, a printf-style formatter over typed
 * FormatArg values, ISO 8601 time stamps counted from kReferenceDateUnixTime, and short hashes and
 * byte-count texts. decodeUTF8 alone decides what malformed input means: it answers U+FFFD and
 * steps one byte, and length, prefix, conversion, validation and padding all inherit that rule.
 * The formatter hands numbers to snprintf with 64-bit length modifiers and handles strings,
 * objects and padding itself.
 */
#include "platform/foundation/Text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/foundation/Digest.h"

namespace fm {

// ---- localized texts ----

namespace {
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, std::string>& table() {
    static std::unordered_map<std::string, std::string> t;
    return t;
}

// The English texts of the keys that are identifiers rather than words.
std::string_view englishText(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> texts[] = {
        {"Delete_Layer", "Delete Layer"},
        {"Move_Forward", "Move Forward"},
    };
    for (const auto& [k, text] : texts)
        if (k == key) return text;
    return key;
}
}  // namespace

std::string localized(std::string_view key) {
    std::lock_guard<std::mutex> lock(tableMutex());
    auto& t = table();
    // An empty translation counts as missing, and with no table at all every key answers its
    // built-in English text or the key itself.
    if (!t.empty()) {
        auto it = t.find(std::string(key));
        if (it != t.end() && !it->second.empty()) return it->second;
    }
    return std::string(englishText(key));
}

void setLocalizedStrings(std::unordered_map<std::string, std::string> newTable) {
    std::lock_guard<std::mutex> lock(tableMutex());
    table() = std::move(newTable);
}

// ---- UTF-8 and UTF-16 ----

char32_t decodeUTF8(std::string_view s, size_t& pos) {
    // Requires pos < s.size(). On success pos moves past the whole sequence; on any malformed byte
    // it moves by one, so the next call resynchronises at the following byte. Example: C3 A9 gives
    // (0x03 << 6) | 0x29 = U+00E9 and pos + 2.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(pos);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    size_t need;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        need = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        need = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        need = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The last continuation byte sits at pos + need and must lie inside the string; a sequence cut
    // off by the end yields U+FFFD.
    if (pos + need >= s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= need; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values above
    // U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += need + 1;
    return cp;
}

void appendUTF8(std::string& out, char32_t c) {
    // Values UTF-8 cannot carry are written as U+FFFD, so the output is always well-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

size_t utf16Length(std::string_view s) {
    size_t n = 0;
    // Code points from U+10000 need a surrogate pair; each malformed byte counts as one unit
    // because it decodes to U+FFFD.
    for (size_t pos = 0; pos < s.size();) n += decodeUTF8(s, pos) >= 0x10000 ? 2 : 1;
    return n;
}

std::string utf16Prefix(std::string_view s, size_t maxUnits) {
    size_t units = 0, pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        size_t u = decodeUTF8(s, next) >= 0x10000 ? 2 : 1;
        // A character that would not fit whole ends the prefix, so a surrogate pair is never
        // split: "a" then U+1F600 with maxUnits 2 gives "a".
        if (units + u > maxUnits) break;
        units += u;
        pos = next;
    }
    return std::string(s.substr(0, pos));
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        char32_t c = decodeUTF8(s, pos);
        // U+1F600 becomes 0xF600 after the subtraction, giving high unit 0xD83D from the top ten
        // bits and low unit 0xDE00 from the bottom ten.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (c >> 10));
            out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Only a high surrogate directly followed by a low one is combined; the reverse order is
        // two lone surrogates.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendUTF8(out, c);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

bool isValidUTF8(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        // decodeUTF8 answers U+FFFD both for bad input and for a real U+FFFD, so a genuine
        // three-byte EF BF BD is told apart and accepted.
        if (decodeUTF8(s, pos) == 0xFFFD && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string sanitizedUTF8(std::string_view s) {
    // Valid text is copied unchanged; otherwise each malformed byte becomes the three bytes of
    // U+FFFD.
    if (isValidUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) appendUTF8(out, decodeUTF8(s, pos));
    return out;
}

// ---- formatting ----

int64_t FormatArg::asSigned() const {
    switch (type_) {
    case Type::Signed: return i_;
    case Type::Unsigned: return static_cast<int64_t>(u_);
    case Type::Real:
        // Reals outside about ±9.2e18, where the cast to int64_t would be undefined, saturate; NaN
        // fails both comparisons and answers 0.
        if (!(std::fabs(d_) < 9.2e18)) return d_ > 0 ? INT64_MAX : (d_ < 0 ? INT64_MIN : 0);
        return static_cast<int64_t>(d_);
    case Type::Value: return value_->asInteger();
    case Type::Pointer: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p_));
    default: return 0;
    }
}

uint64_t FormatArg::asUnsigned() const {
    switch (type_) {
    case Type::Unsigned: return u_;
    case Type::Real:
        // Negative reals go through asSigned, so -1.5 becomes -1 and then 2^64 - 1; values not
        // below 1.8e19, NaN included, answer UINT64_MAX.
        if (d_ < 0) return static_cast<uint64_t>(asSigned());
        if (!(d_ < 1.8e19)) return UINT64_MAX;
        return static_cast<uint64_t>(d_);
    default: return static_cast<uint64_t>(asSigned());
    }
}

double FormatArg::asReal() const {
    switch (type_) {
    case Type::Signed: return static_cast<double>(i_);
    case Type::Unsigned: return static_cast<double>(u_);
    case Type::Real: return d_;
    case Type::Value: return value_->asReal();
    default: return 0.0;
    }
}

namespace {
std::string shortestReal(double d) {
    char buf[64];
    // Without a format, to_chars writes the shortest text that reads back as the same double, so
    // 0.1 gives "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string pointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}
}  // namespace

std::string FormatArg::asObjectText() const {
    switch (type_) {
    case Type::Text: return text_;
    case Type::Value: return value_->description();
    case Type::Signed: return std::to_string(i_);
    case Type::Unsigned: return std::to_string(u_);
    case Type::Real: return shortestReal(d_);
    case Type::Pointer: return p_ ? pointerText(p_) : "(null)";
    default: return "(null)";
    }
}

namespace {

void pad(std::string& out, const std::string& text, int width, bool left) {
    // Width counts decoded characters, not bytes: "é" pads to width 3 with two blanks; zero,
    // negative or unset widths add nothing.
    size_t len = 0;
    for (size_t pos = 0; pos < text.size();) {
        decodeUTF8(text, pos);
        ++len;
    }
    size_t fill = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
    if (!left) out.append(fill, ' ');
    out += text;
    if (left) out.append(fill, ' ');
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 16);
    size_t next = 0;
    static const FormatArg kMissing;
    // Arguments past the end read as a default-constructed FormatArg instead of running off the
    // span.
    auto take = [&]() -> const FormatArg& { return next < args.size() ? args[next++] : kMissing; };

    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        size_t start = i++;
        std::string flags;
        // The apostrophe (thousands grouping) is accepted and dropped; the other flags go into the
        // snprintf spec.
        while (i < fmt.size() && std::string_view("-+ 0#'").find(fmt[i]) != std::string_view::npos) {
            if (fmt[i] != '\'') flags += fmt[i];
            ++i;
        }
        int width = -1, precision = -1;
        if (i < fmt.size() && fmt[i] == '*') {
            width = static_cast<int>(take().asSigned());
            // As in printf, a negative * width means left alignment with its magnitude.
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++i;
        } else {
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                width = std::max(width, 0) * 10 + (fmt[i] - '0');
                // Width and precision are capped at 4096; snprintf output longer than the
                // 8192-byte buffer is cut off.
                if (width > 4096) width = 4096;
                ++i;
            }
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            precision = 0;
            if (i < fmt.size() && fmt[i] == '*') {
                // A negative * precision stays negative and then counts as no precision, since
                // only values >= 0 enter the spec.
                precision = static_cast<int>(take().asSigned());
                ++i;
            } else {
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                    precision = precision * 10 + (fmt[i] - '0');
                    if (precision > 4096) precision = 4096;
                    ++i;
                }
            }
        }
        int length = 0;  // 0 none, 1 h, 2 hh, 3 l and longer
        // Length modifiers only narrow %u %o %x %X: none keeps 32 bits, h 16, hh 8, and any of l,
        // q, z, t, j or L all 64; %d and %i always print the full 64-bit value.
        while (i < fmt.size() && std::string_view("hlqztjL").find(fmt[i]) != std::string_view::npos) {
            if (fmt[i] == 'h')
                length = length == 1 ? 2 : 1;
            else
                length = 3;
            ++i;
        }
        // A specifier cut off by the end of the format is copied as written.
        if (i >= fmt.size()) {
            out.append(fmt.substr(start));
            break;
        }
        char conv = fmt[i];
        bool left = flags.find('-') != std::string::npos;
        std::string spec = "%" + flags;
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        char buf[8192];
        switch (conv) {
        case '%': out += '%'; break;
        case '@': pad(out, take().asObjectText(), width, left); break;
        case 's': {
            const FormatArg& a = take();
            std::string text = a.type() == FormatArg::Type::Pointer && !a.asPointer() ? "(null)" : a.asObjectText();
            // Precision counts bytes, then backs off to a UTF-8 lead byte so no character is
            // split: "é" with %.1s prints nothing.
            if (precision >= 0 && static_cast<size_t>(precision) < text.size()) {
                size_t cut = static_cast<size_t>(precision);
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
                text.resize(cut);
            }
            pad(out, text, width, left);
            break;
        }
        // %c keeps only the low byte of the argument; %C below encodes the code point, masked to
        // 21 bits, as UTF-8, with invalid values as U+FFFD.
        case 'c': pad(out, std::string(1, static_cast<char>(take().asSigned())), width, left); break;
        case 'C': {
            std::string text;
            appendUTF8(text, static_cast<char32_t>(take().asUnsigned() & 0x1FFFFF));
            pad(out, text, width, left);
            break;
        }
        case 'd':
        case 'i':
            std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), static_cast<long long>(take().asSigned()));
            out += buf;
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v = take().asUnsigned();
            // Example: %x of -1 reads 2^64 - 1 and prints ffffffff, %hhx prints ff, and %lx prints
            // sixteen f.
            if (length == 0)
                v &= 0xFFFFFFFFu;
            else if (length == 1)
                v &= 0xFFFFu;
            else if (length == 2)
                v &= 0xFFu;
            std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), static_cast<unsigned long long>(v));
            out += buf;
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            std::snprintf(buf, sizeof buf, (spec + conv).c_str(), take().asReal());
            out += buf;
            break;
        case 'p': {
            const FormatArg& a = take();
            // A non-pointer argument is printed as an address built from its unsigned value; only
            // width applies.
            const void* p = a.type() == FormatArg::Type::Pointer ? a.asPointer()
                                                                 : reinterpret_cast<const void*>(a.asUnsigned());
            pad(out, pointerText(p), width, left);
            break;
        }
        // An unknown conversion is copied as written and takes no argument.
        default: out.append(fmt.substr(start, i - start + 1)); break;
        }
    }
    return out;
}

// ---- dates ----

namespace {
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last in the year. Trace for 1970-01-01: y
    // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // The inverse of daysFromCivil, each era covering 400 years of 146097 days: 0 gives 1970-01-01
    // and -1 gives 1969-12-31.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 86400000) is -1, so a time just before 1970 falls
// on the previous day with a remainder just under a full day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

std::string iso8601String(double seconds) {
    double unixMs = std::round((seconds + kReferenceDateUnixTime) * 1000.0);
    // Non-finite times, or those beyond 2.5e17 milliseconds either side, give an empty string.
    if (!std::isfinite(unixMs) || std::fabs(unixMs) > 2.5e17) return "";
    int64_t ms = static_cast<int64_t>(unixMs);
    int64_t days = floorDiv(ms, 86400000);
    int64_t rest = ms - days * 86400000;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    // The remainder is milliseconds into the day: 3723004 gives 01:02:03.004.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                  static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    return buf;
}

std::optional<double> parseISO8601(std::string_view t) {
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > t.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    // The shortest accepted text is 22 bytes, "YYYY-MM-DDTHH:MM:SS." plus one fraction digit and
    // "Z", which also keeps the fixed-position reads below inside the text.
    if (t.size() < 22) return std::nullopt;
    if (!digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) || t[10] != 'T' ||
        !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s) || t[19] != '.')
        return std::nullopt;
    size_t pos = 20;
    double fraction = 0, scale = 0.1;
    size_t count = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        fraction += (t[pos] - '0') * scale;
        scale /= 10;
        ++pos;
        ++count;
    }
    // Between one and nine fraction digits, then exactly one trailing Z; any other zone suffix is
    // rejected.
    if (count < 1 || count > 9 || pos + 1 != t.size() || t[pos] != 'Z') return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Seconds stop at 59, and February gets 29 days only in leap years, so "2023-02-29" is
    // rejected.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    int dim = kDays[mo - 1] + (mo == 2 && isLeap(y) ? 1 : 0);
    if (d > dim) return std::nullopt;
    int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    double unixSeconds = static_cast<double>(days) * 86400.0 + h * 3600 + mi * 60 + s;
    return unixSeconds - kReferenceDateUnixTime + fraction;
}

// ---- byte counts ----

std::string shortHash(std::string_view text) {
    // The 64-bit digest value printed as 16 lowercase hex digits, zero-padded.
    const uint64_t hash = Digest().addBytes(text).value();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

std::string byteCountString(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    bool negative = bytes < 0;
    // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN representable.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    std::string sign = negative ? "-" : "";
    if (magnitude == 1) return sign + "1 byte";
    if (magnitude < 1000) return sign + std::to_string(magnitude) + " bytes";
    static const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(magnitude) / 1000.0;
    size_t unit = 0;
    // Rounds at the current unit's precision (KB none, MB one decimal, larger units two) and moves
    // up when that reaches 1000: 999600 bytes rounds to 1000 KB, so 0.9996 MB rounds to 1.0 and
    // prints "1 MB"; 1234567 bytes prints "1.2 MB".
    while (true) {
        int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
        double factor = std::pow(10.0, decimals);
        double rounded = std::nearbyint(value * factor) / factor;
        if (rounded >= 1000.0 && unit + 1 < std::size(kUnits)) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
        std::string text = buf;
        // Trailing zeros of a decimal text go, then a bare point: "2.50" becomes "2.5", "3.00"
        // becomes "3".
        if (text.find('.') != std::string::npos) {
            while (text.back() == '0') text.pop_back();
            if (text.back() == '.') text.pop_back();
        }
        return sign + text + " " + kUnits[unit];
    }
}

}  // namespace fm
