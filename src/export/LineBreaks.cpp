// The line-break normalisation of texts written into the viewer binary. It behaves as the regular expression
// `\b(\r\n)|\x0B|\x0C|\r|\x85\b` replaced by "\n", with `\b` the Unicode word boundary of regular expressions:
// between a word character and anything else (the ends of the text count as non-word).
#include <hb.h>

#include <vector>

#include "export/ViewerBinary.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// Word characters: \p{Alphabetic}, \p{Mark}, \p{Decimal_Number}, \p{Connector_Punctuation}, ZWNJ and ZWJ.
// Alphabetic is the letters and letter numbers plus Other_Alphabetic, whose members outside the marks are the
// circled and squared Latin letters.
bool isWordCharacter(char32_t c) {
    if (c == 0x200C || c == 0x200D) return true;
    if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
        (c >= 0x1F170 && c <= 0x1F189))
        return true;
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_UPPERCASE_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_LOWERCASE_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_TITLECASE_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_MODIFIER_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_OTHER_LETTER:
    case HB_UNICODE_GENERAL_CATEGORY_LETTER_NUMBER:
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER:
    case HB_UNICODE_GENERAL_CATEGORY_CONNECT_PUNCTUATION: return true;
    default: return false;
    }
}

}  // namespace

std::string normalizeLineBreaks(std::string_view text) {
    struct CodePoint {
        char32_t c;
        size_t begin, end;  // bytes
    };
    std::vector<CodePoint> cps;
    cps.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t begin = pos;
        const char32_t c = decodeUTF8(text, pos);
        cps.push_back({c, begin, pos});
    }
    auto word = [&](size_t i) { return i < cps.size() && isWordCharacter(cps[i].c); };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i].c;
        // The first alternative: a boundary before CR (a word character precedes it), then CR LF.
        if (c == '\r' && i > 0 && word(i - 1) && i + 1 < cps.size() && cps[i + 1].c == '\n') {
            out.push_back('\n');
            ++i;
            continue;
        }
        if (c == 0x0B || c == 0x0C || c == '\r' || (c == 0x85 && word(i + 1))) {
            out.push_back('\n');
            continue;
        }
        out.append(text.substr(cps[i].begin, cps[i].end - cps[i].begin));
    }
    return out;
}

}  // namespace fm
