/*
 * Turns RTF or HTML into a RichText: its plain UTF-8 text plus the font family, size, foreground
 * color and alignment of its first character. RTF goes through RTFReader. read walks the bytes,
 * and each '{' pushes a copy of the current GroupState while each '}' pops it. A backslash goes to
 * controlWord or controlSymbol, which change the current group's state or emit characters. Font
 * and color tables are collected as destinations, and every text character passes through put,
 * which pairs UTF-16 surrogates and captures the attributes when the first character is emitted.
 * HTML is parsed by QTextDocument, and a cursor reads the first character's format. Both inputs
 * are cut to kRichTextMaxBytes.
 */
#include "shell/RichText.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "platform/foundation/Text.h"

namespace fm {

namespace {

// Windows-1252 in 0x80..0x9F (0 where the code page has no character); the rest maps as Latin-1.
constexpr std::array<char16_t, 32> kCP1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Where plain characters of the current group go: into the text, nowhere, into the font name being
// collected, or into the color table.
enum class Destination { Text, Skip, FontTable, ColorTable };

// The formatting of one brace group. read copies the enclosing group's state on '{' and drops the
// copy on '}', so a change made inside a group ends with the group.
struct GroupState {
    Destination destination = Destination::Text;
    int font = -1;  // -1: the document's default font
    // RTF font size in half points: the default 24 is reported by takeFirstAttributes as 12.0.
    int halfPoints = 24;
    // Index into colors_ set by \cf; takeFirstAttributes only uses indices above 0, so 0 leaves
    // the color unset.
    int color = 0;
    int unicodeSkip = 1;
    // 0 left, 1 right, 2 center, 3 justified, as set by \ql, \qr, \qc and \qj.
    int64_t alignment = 0;
};

// Destinations whose content is not part of the text.
const std::set<std::string, std::less<>>& skippedDestinations() {
    // std::less<> lets apply look the word up as a string_view without building a std::string.
    static const std::set<std::string, std::less<>> names = {"author",
                                                             "bkmkend",
                                                             "bkmkstart",
                                                             "buptim",
                                                             "colorschememapping",
                                                             "comment",
                                                             "creatim",
                                                             "datastore",
                                                             "doccomm",
                                                             "falt",
                                                             "fldinst",
                                                             "footer",
                                                             "footerf",
                                                             "footerl",
                                                             "footerr",
                                                             "footnote",
                                                             "ftncn",
                                                             "ftnsep",
                                                             "ftnsepc",
                                                             "generator",
                                                             "header",
                                                             "headerf",
                                                             "headerl",
                                                             "headerr",
                                                             "info",
                                                             "keywords",
                                                             "latentstyles",
                                                             "listoverridetable",
                                                             "listtable",
                                                             "nonshppict",
                                                             "object",
                                                             "objdata",
                                                             "operator",
                                                             "panose",
                                                             "pgdsctbl",
                                                             "pict",
                                                             "printim",
                                                             "revtbl",
                                                             "revtim",
                                                             "rsidtbl",
                                                             "shp",
                                                             "shpinst",
                                                             "stylesheet",
                                                             "subject",
                                                             "tc",
                                                             "template",
                                                             "themedata",
                                                             "title",
                                                             "xe",
                                                             "xmlnstbl",
                                                             "filetbl",
                                                             "mmathPr"};
    return names;
}

class RTFReader {
public:
    // Anything past kRichTextMaxBytes is never read.
    explicit RTFReader(std::string_view input) : in_(input.substr(0, kRichTextMaxBytes)) {}

    RichText read() {
        // The bottom group is never popped, because '}' pops only while more than one group
        // remains, so extra closing braces are harmless.
        stack_.push_back(GroupState{});
        while (pos_ < in_.size()) {
            const char c = in_[pos_++];
            if (c == '{') {
                // Nesting past kMaxDepth stops the whole read; the text gathered so far is still
                // returned.
                if (stack_.size() >= kMaxDepth) break;
                stack_.push_back(stack_.back());
                skipChars_ = 0;
            } else if (c == '}') {
                if (stack_.size() > 1) stack_.pop_back();
                skipChars_ = 0;
            } else if (c == '\\') {
                controlWord();
            } else if (c == '\r' || c == '\n') {
                // Line breaks of the file itself are not text.
            } else {
                character(static_cast<unsigned char>(c));
            }
        }
        flushPendingSurrogate();
        // Only one trailing newline goes: "a\par\par" gives "a\n".
        if (!result_.text.empty() && result_.text.back() == '\n') result_.text.pop_back();  // the final \par
        // A newline alone can take the attributes and then be dropped above, as in "{\fs40\par}";
        // with no text left, nothing should be reported.
        if (result_.text.empty()) {
            result_.foregroundColor.reset();
            result_.fontFamily.reset();
            result_.fontSize.reset();
            result_.alignment = 0;
        }
        return result_;
    }

private:
    static constexpr size_t kMaxDepth = 1000;

    GroupState& state() { return stack_.back(); }

    void character(unsigned char byte) {
        GroupState& s = state();
        // Plain bytes build the font name until ';', which stores it under the current \f number:
        // "{\f0 Arial;}" gives fonts_[0] = "Arial".
        if (s.destination == Destination::FontTable) {
            if (byte == ';') {
                fonts_[s.font] = trimmed(fontName_);
                fontName_.clear();
            } else {
                fontName_ += static_cast<char>(byte);
            }
            return;
        }
        // Each ';' ends an entry. An entry with no \red, \green or \blue is stored as nullopt, so
        // the indices still match the \cf numbers.
        if (s.destination == Destination::ColorTable) {
            if (byte == ';') {
                colors_.push_back(colorSet_ ? std::optional<FMColor>(makeFMColor(red_, green_, blue_, 255))
                                            : std::nullopt);
                red_ = green_ = blue_ = 0;
                colorSet_ = false;
            }
            return;
        }
        if (skipChars_ > 0) {
            --skipChars_;
            return;
        }
        // Bytes of the file are UTF-8 where they form it (some writers emit raw UTF-8), else Windows-1252.
        if (byte >= 0x80) {
            const size_t start = pos_ - 1;
            // Sequence length from the lead byte: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 or above
            // gives 4. A stray continuation byte (0x80..0xBF) gives 0 and is read through the code
            // page.
            size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
            bool utf8 = length > 0 && start + length <= in_.size();
            for (size_t i = 1; utf8 && i < length; ++i)
                utf8 = (static_cast<unsigned char>(in_[start + i]) & 0xC0) == 0x80;
            if (utf8) {
                // The mask keeps the lead byte's payload bits: for length 2 it is 0xFF >> 3 =
                // 0x1F, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
                char32_t c = byte & (0xFF >> (length + 1));
                for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(in_[start + i]) & 0x3F);
                // read has already moved past the lead byte; this also moves past the continuation
                // bytes that were used.
                pos_ = start + length;
                put(c);
                return;
            }
            put(fromCodePage(byte));
            return;
        }
        put(byte);
    }

    static char32_t fromCodePage(unsigned char byte) {
        // Bytes in 0x80..0x9F with no character in the table give U+FFFD; all other bytes keep
        // their value as the code point.
        if (byte >= 0x80 && byte < 0xA0) return kCP1252High[byte - 0x80] ? kCP1252High[byte - 0x80] : U'\uFFFD';
        return byte;
    }

    static std::string trimmed(const std::string& text) {
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return {};
        // Strips spaces and tabs at both ends; a name made only of blanks becomes empty.
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

    void put(char32_t c) {
        // Characters are dropped outside Text, including the newline of a \par inside a skipped or
        // table group.
        if (state().destination != Destination::Text) return;
        if (c >= 0xD800 && c <= 0xDBFF) {
            flushPendingSurrogate();
            pendingHigh_ = c;
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (pendingHigh_) {
                // For example D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low
                // surrogate with nothing held becomes U+FFFD.
                c = 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (c - 0xDC00);
                pendingHigh_ = 0;
            } else {
                c = U'\uFFFD';
            }
        } else {
            // Any other character first writes U+FFFD for a high surrogate left unpaired.
            flushPendingSurrogate();
        }
        // The attributes come from the group state in force at the first character that reaches
        // the text.
        if (!firstTaken_) takeFirstAttributes();
        appendUTF8(result_.text, c);
    }

    // Turns a held, unpaired high surrogate into U+FFFD; read calls this at the end so a trailing
    // one is not lost.
    void flushPendingSurrogate() {
        if (!pendingHigh_) return;
        pendingHigh_ = 0;
        if (!firstTaken_) takeFirstAttributes();
        appendUTF8(result_.text, U'\uFFFD');
    }

    void takeFirstAttributes() {
        firstTaken_ = true;
        const GroupState& s = state();
        // Font -1 (none given, or after \plain) falls back to the \deff number.
        const int font = s.font >= 0 ? s.font : defaultFont_;
        // An unknown font number or an empty name leaves fontFamily unset.
        if (auto it = fonts_.find(font); it != fonts_.end() && !it->second.empty()) result_.fontFamily = it->second;
        result_.fontSize = s.halfPoints / 2.0;
        // Index 0 and indices past the table leave the color unset; an entry stored as nullopt
        // assigns nothing either.
        if (s.color > 0 && static_cast<size_t>(s.color) < colors_.size()) result_.foregroundColor = colors_[s.color];
        result_.alignment = s.alignment;
    }

    void controlWord() {
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        // A non-letter after the backslash is a one-character control symbol.
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            ++pos_;
            controlSymbol(c);
            return;
        }
        const size_t start = pos_;
        while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_])) && pos_ - start < 32) ++pos_;
        const std::string_view word = in_.substr(start, pos_ - start);
        std::optional<long> param;
        bool negative = false;
        if (pos_ < in_.size() && in_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        long value = 0;
        size_t digits = 0;
        while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) {
            // Digits beyond the tenth are consumed without changing the value.
            if (digits++ < 10) value = value * 10 + (in_[pos_] - '0');
            ++pos_;
        }
        if (digits) param = negative ? -value : value;
        // One space after a control word only delimits it and is not text.
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        apply(word, param);
    }

    void controlSymbol(char c) {
        switch (c) {
        case '\\':
        case '{':
        case '}': character(static_cast<unsigned char>(c)); break;
        case '~': put(U'\u00A0'); break;
        case '_': put(U'\u2011'); break;
        case '\n':
        case '\r': put(U'\n'); break;
        // The group's content is skipped, unless a later control word in it, such as \fonttbl,
        // sets another destination.
        case '*': state().destination = Destination::Skip; break;
        case '\'': {
            // An escape cut off at the end adds nothing; one without two valid hex digits consumes
            // its two characters and adds nothing.
            if (pos_ + 2 > in_.size()) return;
            const std::string hex(in_.substr(pos_, 2));
            pos_ += 2;
            char* end = nullptr;
            const long byte = std::strtol(hex.c_str(), &end, 16);
            if (end != hex.c_str() + 2) return;
            // In the font table an escaped byte is mapped through the code page and appended to
            // the name as UTF-8.
            if (state().destination == Destination::FontTable) {
                appendUTF8(fontName_, fromCodePage(static_cast<unsigned char>(byte)));
                return;
            }
            if (skipChars_ > 0) {
                --skipChars_;
                return;
            }
            put(fromCodePage(static_cast<unsigned char>(byte)));
            break;
        }
        default: break;  // \- (optional hyphen) and unknown symbols add nothing
        }
    }

    void apply(std::string_view word, std::optional<long> param) {
        GroupState& s = state();
        const long n = param.value_or(0);
        if (word == "u") {
            put(static_cast<char32_t>(static_cast<uint16_t>(static_cast<int16_t>(n))));
            skipChars_ = s.unicodeSkip;
            return;
        }
        // Any other control word ends the fallback count.
        skipChars_ = 0;
        if (word == "bin") {
            // \binN skips N raw bytes; a negative N skips nothing and the skip stops at the end of
            // the input.
            pos_ = std::min(in_.size(), pos_ + static_cast<size_t>(std::max(0L, n)));
        } else if (word == "fonttbl") {
            s.destination = Destination::FontTable;
        } else if (word == "colortbl") {
            s.destination = Destination::ColorTable;
        } else if (skippedDestinations().count(word)) {
            s.destination = Destination::Skip;
        } else if (word == "f") {
            s.font = static_cast<int>(n);
            // An \f inside the font table starts the name of a new entry.
            if (s.destination == Destination::FontTable) fontName_.clear();
        } else if (word == "deff") {
            defaultFont_ = static_cast<int>(n);
        } else if (word == "fs") {
            // Sizes outside 1..9999 half points are ignored.
            if (n > 0 && n < 10000) s.halfPoints = static_cast<int>(n);
        } else if (word == "cf") {
            s.color = static_cast<int>(n);
        } else if (word == "red" || word == "green" || word == "blue") {
            // Components are clamped to 0..255, and colorSet_ marks the entry as having a color.
            const unsigned component = static_cast<unsigned>(std::clamp(n, 0L, 255L));
            (word == "red" ? red_ : word == "green" ? green_ : blue_) = component;
            colorSet_ = true;
        } else if (word == "uc") {
            s.unicodeSkip = static_cast<int>(std::clamp(n, 0L, 10L));
        } else if (word == "plain") {
            // \plain resets character formatting only; the paragraph alignment stays.
            s.font = -1;
            s.halfPoints = 24;
            s.color = 0;
        } else if (word == "pard") {
            s.alignment = 0;
        } else if (word == "ql") {
            s.alignment = 0;
        } else if (word == "qr") {
            s.alignment = 1;
        } else if (word == "qc") {
            s.alignment = 2;
        } else if (word == "qj") {
            s.alignment = 3;
        } else if (word == "par" || word == "line" || word == "sect" || word == "page") {
            put(U'\n');
        } else if (word == "tab") {
            put(U'\t');
        } else if (word == "emdash") {
            put(U'\u2014');
        } else if (word == "endash") {
            put(U'\u2013');
        } else if (word == "lquote") {
            put(U'\u2018');
        } else if (word == "rquote") {
            put(U'\u2019');
        } else if (word == "ldblquote") {
            put(U'\u201C');
        } else if (word == "rdblquote") {
            put(U'\u201D');
        } else if (word == "bullet") {
            put(U'\u2022');
        }
    }

    // A view of the caller's bytes, so the reader must not outlive them; richTextFromRTF uses the
    // reader only within the call.
    std::string_view in_;
    size_t pos_ = 0;
    std::vector<GroupState> stack_;
    std::map<int, std::string> fonts_;
    std::string fontName_;
    std::vector<std::optional<FMColor>> colors_;
    // Components of the color table entry being built, reset at each ';'.
    unsigned red_ = 0, green_ = 0, blue_ = 0;
    bool colorSet_ = false;
    int defaultFont_ = 0;
    int skipChars_ = 0;
    // The held high surrogate; 0 means none is held.
    char32_t pendingHigh_ = 0;
    bool firstTaken_ = false;
    RichText result_;
};

}  // namespace

RichText richTextFromRTF(std::string_view rtf) { return RTFReader(rtf).read(); }

RichText richTextFromHTML(std::string_view html) {
    RichText result;
    QTextDocument document;
    document.setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(std::min(html.size(), kRichTextMaxBytes))));
    QString text = document.toPlainText();
    // Qt's plain text marks breaks with U+2029 and U+2028 and keeps non-breaking spaces; these
    // become newlines and ordinary spaces.
    text.replace(QChar::ParagraphSeparator, '\n').replace(QChar::LineSeparator, '\n').replace(QChar::Nbsp, ' ');
    result.text = text.toStdString();
    // With no text, the attributes stay unset, just as for RTF.
    if (result.text.empty()) return result;

    // The first character's format: a cursor after it reports the format of the character before it.
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextCharacter);
    const QTextCharFormat format = cursor.charFormat();
    // Only a brush that is set and not NoBrush counts as a color; its alpha is kept.
    if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().style() != Qt::NoBrush) {
        const QColor color = format.foreground().color();
        result.foregroundColor = makeFMColor(color.red(), color.green(), color.blue(), color.alpha());
    }
    // Only the first listed family is reported.
    const QStringList families = format.fontFamilies().toStringList();
    if (!families.isEmpty() && !families.first().isEmpty()) result.fontFamily = families.first().toStdString();
    if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > 0) {
        result.fontSize = format.fontPointSize();
    } else if (format.hasProperty(QTextFormat::FontPixelSize) && format.intProperty(QTextFormat::FontPixelSize) > 0) {
        result.fontSize = format.intProperty(QTextFormat::FontPixelSize);  // a CSS pixel is a point here
    }
    // Only the first block's alignment counts; left or unset leaves 0.
    const Qt::Alignment alignment = document.begin().blockFormat().alignment() & Qt::AlignHorizontal_Mask;
    if (alignment & Qt::AlignRight) {
        result.alignment = 1;
    } else if (alignment & Qt::AlignHCenter) {
        result.alignment = 2;
    } else if (alignment & Qt::AlignJustify) {
        result.alignment = 3;
    }
    return result;
}

}  // namespace fm
