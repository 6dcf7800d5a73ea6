#pragma once
// String helpers: numbered names, small pattern matches and URL encoding.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

// The next name of a numbered series: a name ending in white space and a number gets the number plus one
// after a single blank ("Layer 2" -> "Layer 3", "Layer\t4" -> "Layer 5"); any other name gets " 2"
// ("Layer" -> "Layer 2", "Layer9" -> "Layer9 2", "" -> " 2"). Of a run of white space before the number only
// the last character is replaced by the blank. The number may have any length.
std::string increment(std::string_view name);

// The number in the first "<digits><postfix>" of the text (postfix compared case-insensitively), 0 when none.
int64_t numberWithPostfix(std::string_view text, std::string_view postfix);

// The first capture group of the first match of the pattern (ECMAScript syntax, case-insensitive), or none
// when there is no match, no group, or the pattern is invalid. Texts longer than 10000 bytes are not searched.
std::optional<std::string> regex(std::string_view text, std::string_view pattern);

// Typographic quotes made plain, then everything but Unicode letters, marks and digits percent-encoded as
// UTF-8; the empty string for text that is not valid UTF-8.
std::string urlEncoded(std::string_view text);

// The name, incremented with increment() until `taken` no longer answers true for it.
std::string uniqueString(std::string name, const std::function<bool(const std::string&)>& taken);
template <typename Set>
requires requires(const Set& s, const std::string& n) { s.count(n); }
std::string uniqueString(std::string name, const Set& names) {
    return uniqueString(std::move(name), [&](const std::string& n) { return names.count(n) > 0; });
}

}  // namespace fm
