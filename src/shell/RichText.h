#pragma once
// Rich text from the clipboard, reduced to what a pasted text layer takes: the plain text and the attributes
// of its first character (colour, font family, point size, paragraph alignment).
//
// RTF is read by our own reader (the subset word processors write: font and colour tables, \f, \fs, \cf,
// \ql/\qc/\qr/\qj, \plain, \pard, \par, \line, \tab, \'hh in Windows-1252, \uN with \ucN fallback skipping,
// ignorable destinations); HTML goes through QTextDocument. Neither ever fails: unreadable input gives the text
// that could be read, possibly empty. Input is capped at kRichTextMaxBytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/FMColor.h"

namespace fm {

inline constexpr size_t kRichTextMaxBytes = 16 * 1024 * 1024;

struct RichText {
    std::string text;  // UTF-8; paragraphs separated by "\n"
    // The first character's attributes; absent when the text is empty or the source did not set them.
    std::optional<FMColor> foregroundColor;
    std::optional<std::string> fontFamily;
    std::optional<double> fontSize;  // points
    // The platform's paragraph alignment: 0 left, 1 right, 2 centre, 3 justified.
    int64_t alignment = 0;
};

RichText richTextFromRTF(std::string_view rtf);
RichText richTextFromHTML(std::string_view html);

}  // namespace fm
