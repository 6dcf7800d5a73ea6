#pragma once
// Text rules of the editing operations: names and messages are trimmed of white space, and lengths count
// characters, a character outside the Basic Multilingual Plane (a UTF-16 surrogate pair) being one.
#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

// The text without Unicode white space and line breaks at both ends.
std::string trimmedWhiteSpace(std::string_view text);
// The number of characters: UTF-16 units, a surrogate pair counting once (so it is never split).
size_t characterCount(std::string_view text);

}  // namespace fm
