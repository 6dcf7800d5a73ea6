#pragma once
// User-visible texts and text helpers: the localized-strings lookup, a printf-style formatter with %@, UTF-16
// unit counting and cutting, ISO 8601 dates and byte counts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/foundation/Value.h"

namespace fm {

// ---- localized texts ----
// The text for an English key from the one strings table; without an entry the English text: the key itself, or
// the words for a key that is an identifier ("Delete_Layer": "Delete Layer").
std::string localized(std::string_view key);
// Replaces the strings table (English key -> translated text).
void setLocalizedStrings(std::unordered_map<std::string, std::string> table);

// ---- formatting ----
// One argument of format(): a number, a text, a Value (or object) or a pointer.
class FormatArg {
public:
    enum class Type { None, Signed, Unsigned, Real, Text, Value, Pointer };

    FormatArg() : i_(0) {}
    FormatArg(bool v) : type_(Type::Signed), i_(v ? 1 : 0) {}
    FormatArg(char v) : type_(Type::Signed), i_(v) {}
    FormatArg(signed char v) : type_(Type::Signed), i_(v) {}
    FormatArg(short v) : type_(Type::Signed), i_(v) {}
    FormatArg(int v) : type_(Type::Signed), i_(v) {}
    FormatArg(long v) : type_(Type::Signed), i_(v) {}
    FormatArg(long long v) : type_(Type::Signed), i_(v) {}
    FormatArg(unsigned char v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(unsigned short v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(char16_t v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(char32_t v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(unsigned v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(unsigned long v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(unsigned long long v) : type_(Type::Unsigned), u_(v) {}
    FormatArg(float v) : type_(Type::Real), d_(v) {}
    FormatArg(double v) : type_(Type::Real), d_(v) {}
    FormatArg(const char* s) : type_(Type::Text), text_(s ? s : "(null)") {}
    FormatArg(const std::string& s) : type_(Type::Text), text_(s) {}
    FormatArg(std::string_view s) : type_(Type::Text), text_(s) {}
    FormatArg(const Value& v) : type_(Type::Value), value_(&v) {}
    FormatArg(const void* p) : type_(Type::Pointer), p_(p) {}
    // Objects render by their description.
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<Object, T>>>
    FormatArg(const std::shared_ptr<T>& o) : type_(Type::Text), text_(o ? o->description() : "(null)") {}
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<Object, T>>>
    FormatArg(const T* o) : type_(Type::Text), text_(o ? o->description() : "(null)") {}

    Type type() const { return type_; }
    int64_t asSigned() const;
    uint64_t asUnsigned() const;
    double asReal() const;
    // The %@ rendering: texts as they are, Values by their description, numbers as numbers.
    std::string asObjectText() const;
    const void* asPointer() const { return type_ == Type::Pointer ? p_ : nullptr; }

private:
    Type type_ = Type::None;
    union {
        int64_t i_;
        uint64_t u_;
        double d_;
        const void* p_ = nullptr;
    };
    std::string text_;
    const Value* value_ = nullptr;  // the argument itself, alive for the call
};

// printf-style formatting: flags "-+ 0#", width, precision, length modifiers (hh h l ll q z t j L) and the
// conversions d i u o x X f F e E g G a A c C s p %, plus %@ for a Value, object or text. Integers are never
// cut to a narrower type (except for unsigned conversions without a length, which read 32 bits, as the
// platform's do). A missing argument reads as 0 or empty; surplus arguments are ignored.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return formatArgs(fmt, {});
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        return formatArgs(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
    }
}

// ---- UTF-8 and UTF-16 ----
// Invalid UTF-8 bytes count as U+FFFD throughout.
size_t utf16Length(std::string_view utf8);
// The longest prefix of at most `maxUnits` UTF-16 units that does not split a character.
std::string utf16Prefix(std::string_view utf8, size_t maxUnits);
std::u16string toUTF16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view utf16);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizedUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);
// Decodes one code point at `pos` (advancing it); invalid input gives U+FFFD and advances one byte.
char32_t decodeUTF8(std::string_view text, size_t& pos);
void appendUTF8(std::string& out, char32_t c);

// ---- dates ----
// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC for seconds since 2001-01-01 00:00:00 UTC (milliseconds rounded).
std::string iso8601String(double secondsSinceReferenceDate);
// Parses that form (1 to 9 fraction digits); none on anything else, out-of-range fields included.
std::optional<double> parseISO8601(std::string_view text);

// ---- names ----
// 16 lower-case hexadecimal digits of a 64-bit FNV-1a hash of the text: a short, stable stand-in for a long text
// in a name (not a cryptographic hash).
std::string shortHash(std::string_view text);

// ---- byte counts ----
// A byte count in the file style, decimal units: "Zero KB", "1 byte", "999 bytes", "12 KB", "1.2 MB",
// "1.23 GB" (KB whole, MB one decimal, GB and above two, trailing zeros dropped).
std::string byteCountString(int64_t bytes);

}  // namespace fm
