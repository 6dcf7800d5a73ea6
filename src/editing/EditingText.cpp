/*
 * Strips white space from the ends of UTF-8 text and counts its characters, both by walking the
 * text one decoded character at a time with decodeUTF8, which moves the byte position past each
 * character it reads.
 */
#include "editing/EditingText.h"

#include "platform/foundation/Text.h"

namespace fm {

namespace {

// Unicode white space and line breaks.
bool isWhiteSpaceOrNewline(char32_t c) {
    // Tab through carriage return, space, and the wider Unicode spaces and line and paragraph
    // separators.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trimmedWhiteSpace(std::string_view text) {
    // begin stays at text.size() until a non-white character is found, and end marks the byte
    // after the last one found. For "  ab " this gives begin 2 and end 4, so "ab"; all-white or
    // empty text leaves begin >= end and gives "".
    size_t begin = text.size(), end = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = decodeUTF8(text, pos);
        if (isWhiteSpaceOrNewline(c)) continue;
        if (begin == text.size()) begin = start;
        end = pos;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

size_t characterCount(std::string_view text) {
    size_t count = 0;
    // Each decodeUTF8 call advances pos past one character, so count ends as the number of decoded
    // characters.
    for (size_t pos = 0; pos < text.size(); ++count) decodeUTF8(text, pos);
    return count;
}

}  // namespace fm
