#include "platform/text/TextLayout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/text/TextFontInternal.h"

namespace fm {

namespace {

constexpr double kTabInterval = 28;

// Measured when it was set: the main thread's work for a pasted or opened text layer grew with its bytes (bench/
// paste_text_main_thread.py); a text laid out whole (a box fitted to it, measuring) still does.
constexpr uint64_t kMostLaidOutTextBytes = 200'000;

struct Glyph {
    uint32_t id;
    double xOffset, yOffset;  // y down
    double advance;
};

struct Cluster {
    uint32_t run;
    uint32_t glyphStart, glyphEnd;  // in the run's glyphs (logical order)
    double advance;
    uint32_t utf16Start, utf16End;  // in the paragraph
    bool space = false;             // white space that may hang at the end of a line
    bool tab = false;
    bool breakAfter = false;
};

struct ShapedRun {
    TextFontRef font;
    bool rtl = false;
    std::vector<Glyph> glyphs;  // logical order
};

// A paragraph shaped, wherever it stands in a text: its offsets count from its own start, so a text that holds the
// same paragraph (the same bytes, in the same face and size) elsewhere can share it.
struct Paragraph {
    std::vector<ShapedRun> runs;
    std::vector<Cluster> clusters;  // logical order
    uint32_t utf16Length = 0;
};
using ParagraphRef = std::shared_ptr<const Paragraph>;

struct CodePoint {
    char32_t c;
    uint32_t byte;   // offset in the paragraph
    uint32_t utf16;  // offset in the paragraph, UTF-16 units
};

// The code point at byte `i` of `s` and its length in bytes (`*length`); malformed UTF-8 reads as U+FFFD, one byte at
// a time. Only continuation bytes are looked at past `i`, so a text decodes the same whole or cut at a hard break.
char32_t decode_at(std::string_view s, size_t i, size_t* length) {
    const uint8_t b0 = uint8_t(s[i]);
    *length = 1;
    if (b0 < 0x80) return b0;
    auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
        *length = 2;
        return char32_t(b0 & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F);
    }
    if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
        *length = 3;
        const char32_t c = char32_t(b0 & 0x0F) << 12 | char32_t(uint8_t(s[i + 1]) & 0x3F) << 6 |
                           (uint8_t(s[i + 2]) & 0x3F);
        return c < 0x800 || (c >= 0xD800 && c < 0xE000) ? 0xFFFD : c;
    }
    if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
        *length = 4;
        const char32_t c = char32_t(b0 & 0x07) << 18 | char32_t(uint8_t(s[i + 1]) & 0x3F) << 12 |
                           char32_t(uint8_t(s[i + 2]) & 0x3F) << 6 | (uint8_t(s[i + 3]) & 0x3F);
        return c < 0x10000 || c > 0x10FFFF ? 0xFFFD : c;
    }
    return 0xFFFD;
}

// The code points of one paragraph, with their offsets from its start.
std::vector<CodePoint> decode_paragraph(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    uint32_t utf16 = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        const char32_t c = decode_at(s, i, &n);
        out.push_back(CodePoint{c, uint32_t(i), utf16});
        utf16 += c > 0xFFFF ? 2 : 1;
        i += n;
    }
    return out;
}

bool is_hard_break(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_breaking_space(char32_t c) {
    return c == ' ' || c == '\t' || c == 0x1680 || (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200A) ||
           c == 0x205F || c == 0x3000;
}
bool is_ideograph(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}
// Pictographs shown as colour emoji by default, and any character asking for emoji presentation.
bool wants_emoji_presentation(char32_t c, char32_t next) {
    return next == 0xFE0F || (c >= 0x1F000 && c <= 0x1FAFF && !(c >= 0x1F3FB && c <= 0x1F3FF));
}
// Characters that stay in the font of the character before them (marks, joiners, selectors).
bool joins_previous(char32_t c) {
    if (c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0020 && c <= 0xE007F) ||
        (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0x20E3)
        return true;
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default: return false;
    }
}

// Shapes one paragraph, `text` (no hard breaks inside), whose code points are `cps` (decode_paragraph) and which is
// `utf16End` UTF-16 units long. `buffer`: HarfBuzz's buffer, kept from run to run (null for an empty paragraph).
Paragraph shape_paragraph(std::string_view text, const std::vector<CodePoint>& cps, uint32_t utf16End,
                          const TextFontRef& font, hb_buffer_t* buffer) {
    Paragraph p;
    p.utf16Length = utf16End;
    if (cps.empty()) return p;
    const size_t begin = 0, end = cps.size();
    const uint32_t paraBytes = uint32_t(text.size());
    const char* paraText = text.data();

    // Font of every code point.
    std::vector<TextFontRef> fonts(end - begin);
    for (size_t i = begin; i < end; ++i) {
        const char32_t c = cps[i].c;
        TextFontRef chosen;
        if (i > begin && joins_previous(c))
            chosen = fonts[i - 1 - begin];
        else if (c < 0x20 || is_breaking_space(c))
            chosen = font;
        else if (wants_emoji_presentation(c, i + 1 < end ? cps[i + 1].c : 0) && !font->hasColorGlyphs())
            chosen = font->fallbackFor(c, true);
        else if (font->glyphForCodePoint(c))
            chosen = font;
        else
            chosen = font->fallbackFor(c);
        fonts[i - begin] = chosen ? chosen : font;
    }

    // Byte offset (in the paragraph) -> index of the code point, for mapping clusters back: the first code point
    // at or past it. Clusters come in increasing order, so the search goes on from the last answer; an earlier
    // byte is searched for from the start.
    size_t lastCp = begin;
    auto cp_at_byte = [&](uint32_t target) {
        if (lastCp > begin && cps[lastCp - 1].byte >= target)
            lastCp = size_t(std::lower_bound(cps.begin() + ptrdiff_t(begin), cps.begin() + ptrdiff_t(lastCp), target,
                                             [](const CodePoint& cp, uint32_t b) { return cp.byte < b; }) -
                            cps.begin());
        while (lastCp < end && cps[lastCp].byte < target) ++lastCp;
        return lastCp;
    };
    auto utf16_at_cp = [&](size_t i) { return i < end ? cps[i].utf16 : utf16End; };

    size_t itemStart = begin;
    while (itemStart < end) {
        size_t itemEnd = itemStart + 1;
        while (itemEnd < end && fonts[itemEnd - begin]->face() == fonts[itemStart - begin]->face()) ++itemEnd;
        const TextFontRef& runFont = fonts[itemStart - begin];
        const uint32_t itemByte = cps[itemStart].byte;
        const uint32_t itemBytes = (itemEnd < end ? cps[itemEnd].byte : paraBytes) - itemByte;

        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf8(buffer, paraText, int(paraBytes), itemByte, int(itemBytes));
        hb_buffer_guess_segment_properties(buffer);
        hb_buffer_set_cluster_level(buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
        hb_shape(fontHarfBuzz(*runFont), buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        const double scale = runFont->pointSize() / runFont->unitsPerEm();

        ShapedRun run;
        run.font = runFont;
        run.rtl = hb_buffer_get_direction(buffer) == HB_DIRECTION_RTL;
        run.glyphs.reserve(count);
        if (p.clusters.capacity() < p.clusters.size() + count)
            p.clusters.reserve(std::max(2 * p.clusters.capacity(), p.clusters.size() + count));
        std::vector<uint32_t> clusterOf(count);
        for (unsigned k = 0; k < count; ++k) {
            const unsigned g = run.rtl ? count - 1 - k : k;  // logical order
            run.glyphs.push_back(Glyph{infos[g].codepoint, positions[g].x_offset * scale,
                                       -positions[g].y_offset * scale, positions[g].x_advance * scale});
            clusterOf[k] = infos[g].cluster;
        }
        const uint32_t runIndex = uint32_t(p.runs.size());
        for (unsigned k = 0; k < count;) {
            unsigned k2 = k + 1;
            while (k2 < count && clusterOf[k2] == clusterOf[k]) ++k2;
            const size_t firstCp = cp_at_byte(clusterOf[k]);
            const size_t endCp = k2 < count ? cp_at_byte(clusterOf[k2]) : itemEnd;
            Cluster cl{runIndex, k, k2, 0, utf16_at_cp(firstCp), utf16_at_cp(endCp)};
            for (unsigned g = k; g < k2; ++g) cl.advance += run.glyphs[g].advance;
            bool allSpace = endCp > firstCp;
            for (size_t c = firstCp; c < endCp; ++c) allSpace = allSpace && is_breaking_space(cps[c].c);
            const char32_t last = endCp > firstCp ? cps[endCp - 1].c : 0;
            const char32_t next = endCp < end ? cps[endCp].c : 0;
            cl.space = allSpace;
            cl.tab = allSpace && last == '\t';
            cl.breakAfter = allSpace || last == 0x200B || (last == '-' && next && !is_breaking_space(next)) ||
                            (is_ideograph(last) && next) || (next && is_ideograph(next));
            if (cl.tab) {
                const uint32_t space = runFont->glyphForCodePoint(' ');
                for (unsigned g = k; g < k2; ++g) run.glyphs[g].id = space;
            }
            p.clusters.push_back(cl);
            k = k2;
        }
        p.runs.push_back(std::move(run));
        itemStart = itemEnd;
    }
    return p;
}

// The lengths of the bytes `a` and `b` begin with alike and of those they end with alike (each at most as long as the
// shorter of the two: the two may overlap).
std::pair<size_t, size_t> common_ends(std::string_view a, std::string_view b) {
    const size_t most = std::min(a.size(), b.size());
    const size_t prefix = size_t(std::mismatch(a.begin(), a.begin() + ptrdiff_t(most), b.begin()).first - a.begin());
    const size_t suffix = size_t(std::mismatch(a.rbegin(), a.rbegin() + ptrdiff_t(most), b.rbegin()).first -
                                 a.rbegin());
    return {prefix, suffix};
}

size_t paragraph_footprint(const Paragraph& p) {
    size_t bytes = sizeof(Paragraph) + p.clusters.capacity() * sizeof(Cluster) + p.runs.capacity() * sizeof(ShapedRun);
    for (const ShapedRun& run : p.runs) bytes += run.glyphs.capacity() * sizeof(Glyph);
    return bytes;
}

}  // namespace

// A text in a font, its paragraphs shaped as a layout first reaches them: a box that shows a text's first lines shapes
// only the paragraphs they come from. Shared between threads: a paragraph is shaped once, by the first thread that
// needs it (the others needing it meanwhile wait for it), and is never changed after. A text made from another one in
// the same face and size (the text before an edit) takes over the paragraphs it shaped that the edit left as they
// were: a changed text costs the shaping of what changed.
class ShapedText {
public:
    ShapedText(SharedText text, TextFontRef font, const ShapedText* before = nullptr)
        : font_(std::move(font)), text_(std::move(text)) {
        // The paragraphs: the text between hard breaks (CR LF is one); a break at the very end starts none.
        std::vector<Range> ranges;
        const std::string_view s = text_.view();
        size_t start = 0;
        uint32_t utf16 = 0, startUtf16 = 0;
        bool broken = false;  // the text ended with a break
        for (size_t i = 0; i < s.size();) {
            size_t n = 1;
            const char32_t c = uint8_t(s[i]) < 0x80 ? char32_t(s[i]) : decode_at(s, i, &n);
            if (!is_hard_break(c)) {
                utf16 += c > 0xFFFF ? 2 : 1;
                i += n;
                continue;
            }
            ranges.push_back(Range{uint32_t(start), uint32_t(i), startUtf16, utf16});
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') n = 2;
            i += n;
            utf16 += uint32_t(n == 2 && c == '\r' ? 2 : 1);
            start = i;
            startUtf16 = utf16;
            broken = i == s.size();
        }
        if (!s.empty() && !broken) ranges.push_back(Range{uint32_t(start), uint32_t(s.size()), startUtf16, utf16});
        utf16Length_ = utf16;
        count_ = ranges.size();
        slots_ = std::make_unique<Slot[]>(count_);
        for (size_t i = 0; i < count_; ++i) slots_[i].range = ranges[i];
        footprint_ = sizeof(ShapedText) + text_.size() + count_ * sizeof(Slot);
        if (before) takeOverFrom(*before);
    }
    ShapedText(const ShapedText&) = delete;
    ShapedText& operator=(const ShapedText&) = delete;

    const TextFontRef& font() const { return font_; }
    std::string_view text() const { return text_.view(); }
    const SharedText& sharedText() const { return text_; }
    uint32_t utf16Length() const { return utf16Length_; }
    size_t paragraphCount() const { return count_; }
    size_t shapedParagraphCount() const { return shapedCount_.load(std::memory_order_relaxed); }

    // Paragraph `i`, shaped on first use, and the UTF-16 offset in the text where it starts.
    const Paragraph& paragraph(size_t i) const {
        if (const Paragraph* p = slots_[i].shaped.load(std::memory_order_acquire)) return *p;
        return shape(i);
    }
    uint32_t paragraphStart(size_t i) const { return slots_[i].range.utf16Start; }

    // The bytes it holds: its text, its paragraphs' places and the paragraphs shaped so far (those it shares with
    // another text counted in both).
    size_t footprint() const { return footprint_.load(std::memory_order_relaxed); }

    // From now on the bytes its paragraphs add as they are shaped are added to `total` as well (the footprint so far
    // at once); null: no longer. For the cache of the texts shaped last, which counts what it keeps.
    void countInto(std::atomic<size_t>* total) const {
        std::lock_guard<std::mutex> lock(accounting_);
        if (account_) account_->fetch_sub(footprint(), std::memory_order_relaxed);
        account_ = total;
        if (account_) account_->fetch_add(footprint(), std::memory_order_relaxed);
    }

private:
    struct Range {
        uint32_t byteStart, byteEnd;    // the paragraph's bytes, its break left out
        uint32_t utf16Start, utf16End;  // the same in UTF-16 units
    };
    struct Slot {
        Range range{};
        std::atomic<const Paragraph*> shaped{nullptr};
        ParagraphRef owner;  // set, once, before `shaped`
    };

    const Paragraph& shape(size_t i) const;
    // Keeps the paragraph shaped for slot `i` (with the shaping lock held, or before the text is shared).
    void keep(size_t i, ParagraphRef paragraph, size_t bytes) const;

    // Takes over the paragraphs `before` (a text in the same face and size) shaped that stand in this text as they
    // stand there: those that, with the first character of the break ending them, lie in the bytes both begin with,
    // and those that, with the last character of the break before them, lie in the bytes both end with. A break's
    // first byte is never a continuation byte, so it starts a character in both texts, and a paragraph ends at the
    // first break in it: the paragraphs around such a break are cut alike in both. Each one taken over is checked to
    // stand at the same place in `before`, as long as it is here.
    void takeOverFrom(const ShapedText& before) {
        const std::string_view s = text_.view(), old = before.text_.view();
        const auto [prefix, suffix] = common_ends(s, old);
        if (prefix + suffix == 0) return;
        const size_t sameFrom = s.size() - suffix;  // the bytes both end with begin here in this text
        const auto adopt = [&](size_t i, size_t j) {
            const Range &mine = slots_[i].range, &theirs = before.slots_[j].range;
            if (theirs.byteEnd - theirs.byteStart != mine.byteEnd - mine.byteStart) return;
            if (!before.slots_[j].shaped.load(std::memory_order_acquire)) return;
            const ParagraphRef& paragraph = before.slots_[j].owner;
            keep(i, paragraph, paragraph_footprint(*paragraph));
        };
        for (size_t i = 0; i < count_; ++i) {
            const Range& r = slots_[i].range;
            // The break after the paragraph (none for the last one but at the very end), and the one before it: one
            // character but CR LF, whose first character is CR and last LF.
            const size_t next = i + 1 < count_ ? slots_[i + 1].range.byteStart : s.size();
            const size_t firstOfNext = next > r.byteEnd && s[r.byteEnd] == '\r' ? 1 : next - r.byteEnd;
            const size_t previous = i > 0 ? slots_[i - 1].range.byteEnd : 0;
            const size_t lastOfPrevious = r.byteStart - previous == 2 && s[previous] == '\r' ? 1
                                                                                             : r.byteStart - previous;
            if (next > r.byteEnd && r.byteEnd + firstOfNext <= prefix) {
                if (i < before.count_ && before.slots_[i].range.byteStart == r.byteStart) adopt(i, i);
            } else if (i > 0 && r.byteStart - lastOfPrevious >= sameFrom) {
                const uint32_t at = uint32_t(r.byteStart - s.size() + old.size());
                const Slot* const first = before.slots_.get();
                const Slot* const found = std::lower_bound(first, first + before.count_, at,
                                                           [](const Slot& slot, uint32_t b) {
                                                               return slot.range.byteStart < b;
                                                           });
                if (found != first + before.count_ && found->range.byteStart == at) adopt(i, size_t(found - first));
            }
        }
    }

    TextFontRef font_;
    SharedText text_;
    uint32_t utf16Length_ = 0;
    size_t count_ = 0;
    std::unique_ptr<Slot[]> slots_;
    mutable std::mutex shaping_;     // one paragraph shaped at a time
    mutable std::mutex accounting_;  // account_, and the footprint's growth told to it
    mutable std::atomic<size_t>* account_ = nullptr;
    mutable std::atomic<size_t> footprint_{0};
    mutable std::atomic<size_t> shapedCount_{0};
};

uint64_t mostLaidOutTextBytes() { return kMostLaidOutTextBytes; }

std::string_view laidOutPart(std::string_view utf8) {
    if (utf8.size() <= kMostLaidOutTextBytes) return utf8;
    size_t end = kMostLaidOutTextBytes;
    // Back over the continuation bytes of the character the cut falls in (at most three).
    for (int i = 0; i < 3 && end > 0 && (static_cast<uint8_t>(utf8[end]) & 0xC0) == 0x80; ++i) --end;
    return utf8.substr(0, end);
}

namespace {

// The texts shaped last, by face, size and text, most recently used first: the canvas, the preview, the thumbnail
// and the fitting of a box to its text each lay out the same text, and shaping is most of a layout's work. Entries
// go, least recently used first, past 2,048 of them or 48 MiB of texts and their paragraphs shaped so far (which grow
// as layouts reach further into them); a text no one holds is shaped again.
class RecentlyShaped {
public:
    // The texts in the face and size used last, up to `most` of them, looked for among the 64 used last: those a new
    // text may be an edit of.
    std::vector<ShapedTextRef> lastUsed(const FontFace* face, double size, size_t most) {
        std::vector<ShapedTextRef> found;
        std::lock_guard<std::mutex> lock(mutex_);
        size_t looked = 0;
        for (auto it = entries_.begin(); it != entries_.end() && looked < 64 && found.size() < most; ++it, ++looked)
            if (it->face == face && it->size == size) found.push_back(it->shaped);
        return found;
    }
    // The text kept for `text` (whose hash is `hash`), compared with `shared` when given (at once when they share
    // their bytes).
    ShapedTextRef find(const FontFace* face, double size, std::string_view text, size_t hash,
                       const SharedText* shared = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [first, last] = index_.equal_range(hashOf(face, size, hash));
        for (auto it = first; it != last; ++it) {
            const Entry& entry = *it->second;
            if (entry.face == face && entry.size == size &&
                (shared ? entry.shaped->sharedText() == *shared : entry.shaped->text() == text)) {
                entries_.splice(entries_.begin(), entries_, it->second);
                return entry.shaped;
            }
        }
        return nullptr;
    }
    // Keeps `shaped`, or answers the one kept meanwhile for the same face, size and text (made on another thread).
    ShapedTextRef add(const FontFace* face, double size, const ShapedTextRef& shaped) {
        const SharedText& text = shaped->sharedText();
        const size_t hash = hashOf(face, size, text.hash());
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [first, last] = index_.equal_range(hash);
        for (auto it = first; it != last; ++it)
            if (it->second->face == face && it->second->size == size && it->second->shaped->sharedText() == text)
                return it->second->shaped;
        entries_.push_front(Entry{face, size, shaped, hash});
        index_.emplace(hash, entries_.begin());
        shaped->countInto(&bytes_);
        trimLocked();
        return shaped;
    }
    // Lets the least recently used go while there are too many or they hold too much.
    void trim() {
        if (bytes_.load(std::memory_order_relaxed) <= kMostBytes) return;
        std::lock_guard<std::mutex> lock(mutex_);
        trimLocked();
    }
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kMostEntries = kMostShapedTextsKept;
    static constexpr size_t kMostBytes = kMostShapedTextBytesKept;
    struct Entry {
        const FontFace* face;
        double size;
        ShapedTextRef shaped;  // holds the text
        size_t hash;
    };
    void trimLocked() {
        while (entries_.size() > 1 &&
               (entries_.size() > kMostEntries || bytes_.load(std::memory_order_relaxed) > kMostBytes)) {
            const Entry& oldest = entries_.back();
            const auto [from, to] = index_.equal_range(oldest.hash);
            for (auto it = from; it != to; ++it)
                if (it->second == std::prev(entries_.end())) {
                    index_.erase(it);
                    break;
                }
            oldest.shaped->countInto(nullptr);
            entries_.pop_back();
        }
    }
    static size_t hashOf(const FontFace* face, double size, size_t textHash) {
        size_t h = textHash;
        h ^= std::hash<const void*>()(face) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<double>()(size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
    std::mutex mutex_;
    std::list<Entry> entries_;
    std::unordered_multimap<size_t, std::list<Entry>::iterator> index_;
    std::atomic<size_t> bytes_{0};  // of the texts kept: grows as their paragraphs are shaped
};

RecentlyShaped& recentlyShaped() {
    static auto* shaped = new RecentlyShaped();  // never destroyed: threads may shape while the process exits
    return *shaped;
}

}  // namespace

const Paragraph& ShapedText::shape(size_t i) const {
    bool counted = false;
    const Paragraph* made = nullptr;
    {
        std::lock_guard<std::mutex> lock(shaping_);
        if (const Paragraph* p = slots_[i].shaped.load(std::memory_order_acquire)) return *p;
        const Range& r = slots_[i].range;
        const std::string_view text = text_.view().substr(r.byteStart, r.byteEnd - r.byteStart);
        hb_buffer_t* buffer = text.empty() ? nullptr : hb_buffer_create();  // none for an empty paragraph
        auto paragraph = std::make_shared<const Paragraph>(
            shape_paragraph(text, decode_paragraph(text), r.utf16End - r.utf16Start, font_, buffer));
        if (buffer) hb_buffer_destroy(buffer);
        made = paragraph.get();
        std::lock_guard<std::mutex> accounting(accounting_);
        keep(i, std::move(paragraph), paragraph_footprint(*made));
        counted = account_ != nullptr;
    }
    if (counted) recentlyShaped().trim();  // no lock of this text held: the cache takes its own, then the texts'
    return *made;
}

void ShapedText::keep(size_t i, ParagraphRef paragraph, size_t bytes) const {
    const Paragraph* kept = paragraph.get();
    slots_[i].owner = std::move(paragraph);
    slots_[i].shaped.store(kept, std::memory_order_release);
    shapedCount_.fetch_add(1, std::memory_order_relaxed);
    footprint_.fetch_add(bytes, std::memory_order_relaxed);
    if (account_) account_->fetch_add(bytes, std::memory_order_relaxed);
}

namespace {

// `text` (no longer than is laid out) shaped in `font`, kept with the texts shaped last.
ShapedTextRef newlyShaped(SharedText text, const TextFontRef& font) {
    RecentlyShaped& recent = recentlyShaped();
    const FontFace* face = font->face();
    const std::string_view utf8 = text.view();
    // A new text is often an edit of one shaped lately in the same face and size: of those, the one it has the most
    // bytes in common with lends it the paragraphs the edit left alone.
    ShapedTextRef before;
    size_t most = 0;
    for (const ShapedTextRef& candidate : recent.lastUsed(face, font->pointSize(), 8)) {
        const auto [prefix, suffix] = common_ends(utf8, candidate->text());
        if (prefix + suffix > most) {
            most = prefix + suffix;
            before = candidate;
        }
    }
    return recent.add(face, font->pointSize(), std::make_shared<const ShapedText>(std::move(text), font, before.get()));
}

}  // namespace

ShapedTextRef shapeText(std::string_view utf8, const TextFontRef& font) {
    utf8 = laidOutPart(utf8);
    if (ShapedTextRef found = recentlyShaped().find(font->face(), font->pointSize(), utf8, textHash(utf8)))
        return found;
    return newlyShaped(SharedText(std::string(utf8)), font);
}

ShapedTextRef shapeText(const SharedText& text, const TextFontRef& font) {
    if (text.size() > kMostLaidOutTextBytes) return shapeText(text.view(), font);  // its first part, copied
    if (ShapedTextRef found = recentlyShaped().find(font->face(), font->pointSize(), text.view(), text.hash(), &text))
        return found;
    return newlyShaped(text, font);
}

size_t shapedTextLength(const ShapedText& shaped) { return shaped.utf16Length(); }
std::string_view shapedTextUTF8(const ShapedText& shaped) { return shaped.text(); }
const SharedText& shapedTextShared(const ShapedText& shaped) { return shaped.sharedText(); }
size_t shapedTextFootprint(const ShapedText& shaped) { return shaped.footprint(); }
size_t shapedTextParagraphCount(const ShapedText& shaped) { return shaped.paragraphCount(); }
size_t shapedTextShapedParagraphCount(const ShapedText& shaped) { return shaped.shapedParagraphCount(); }
size_t shapedTextsKeptBytes() { return recentlyShaped().bytes(); }

namespace {

double cluster_advance(const Cluster& c, double penX) {
    if (!c.tab) return c.advance;
    return (std::floor(penX / kTabInterval) + 1) * kTabInterval - penX;
}

// The line of clusters [begin, end) of `p`, which starts at the UTF-16 offset `base` of the text; with `glyphs` false
// only its extent and metrics (for measuring).
TextLine make_line(const ShapedText& shaped, const Paragraph& p, uint32_t base, size_t begin, size_t end,
                   bool lastOfParagraph, double width, TextAlignment alignment, bool glyphs) {
    TextLine line;
    // Width without trailing white space; justification space for the spaces inside.
    size_t contentEnd = end;
    while (contentEnd > begin && p.clusters[contentEnd - 1].space) --contentEnd;
    double pen = 0;
    size_t innerSpaces = 0;
    for (size_t i = begin; i < contentEnd; ++i) {
        pen += cluster_advance(p.clusters[i], pen);
        innerSpaces += p.clusters[i].space && !p.clusters[i].tab;
    }
    line.width = pen;
    const bool bounded = std::isfinite(width) && width > 0 && width < kUnlimitedTextSize;
    double extraPerSpace = 0;
    if (bounded && alignment == TextAlignment::Justified && !lastOfParagraph && innerSpaces > 0 && width > pen)
        extraPerSpace = (width - pen) / double(innerSpaces);
    if (extraPerSpace > 0) line.width = width;
    if (bounded) {
        if (alignment == TextAlignment::Right)
            line.x = width - line.width;
        else if (alignment == TextAlignment::Centre)
            line.x = (width - line.width) / 2;
    }

    // Runs: consecutive clusters of one shaped run; an RTL segment is placed in reverse.
    pen = 0;
    FontMetrics m{};
    bool anyRun = false;
    for (size_t i = begin; i < end;) {
        size_t j = i + 1;
        while (j < end && p.clusters[j].run == p.clusters[i].run) ++j;
        const ShapedRun& source = p.runs[p.clusters[i].run];
        const FontMetrics fm = source.font->metrics();
        m.ascent = std::max(m.ascent, fm.ascent);
        m.descent = std::max(m.descent, fm.descent);
        m.leading = std::max(m.leading, fm.leading);
        anyRun = true;
        if (!glyphs) {
            i = j;
            continue;
        }
        TextRun run;
        run.font = source.font;
        run.rightToLeft = source.rtl;
        run.utf16Start = p.clusters[i].utf16Start;
        uint32_t utf16End = p.clusters[i].utf16End;
        size_t glyphCount = 0;
        for (size_t k = i; k < j; ++k) {
            run.utf16Start = std::min(run.utf16Start, p.clusters[k].utf16Start);
            utf16End = std::max(utf16End, p.clusters[k].utf16End);
            glyphCount += p.clusters[k].glyphEnd - p.clusters[k].glyphStart;
        }
        run.utf16Length = utf16End - run.utf16Start;
        run.utf16Start += base;
        run.glyphs.reserve(glyphCount);
        for (size_t n = 0; n < j - i; ++n) {
            const size_t ci = source.rtl ? j - 1 - n : i + n;
            const Cluster& c = p.clusters[ci];
            double extra = c.space && !c.tab && ci < contentEnd ? extraPerSpace : 0;
            if (c.tab) extra = cluster_advance(c, pen) - c.advance;  // the tab stop's distance
            const uint32_t count = c.glyphEnd - c.glyphStart;
            for (uint32_t k = 0; k < count; ++k) {
                const Glyph& glyph = source.glyphs[source.rtl ? c.glyphEnd - 1 - k : c.glyphStart + k];
                const double advance = glyph.advance + (k + 1 == count ? extra : 0);
                run.glyphs.push_back(
                    LaidOutGlyph{glyph.id, pen + glyph.xOffset, glyph.yOffset, advance, base + c.utf16Start});
                pen += advance;
            }
        }
        line.runs.push_back(std::move(run));
        i = j;
    }
    if (!anyRun) m = shaped.font()->metrics();
    line.ascent = m.ascent;
    line.descent = m.descent;
    line.leading = m.leading;
    uint32_t first = 0, last = 0;
    if (begin < end) {
        first = UINT32_MAX;
        last = 0;
        for (size_t k = begin; k < end; ++k) {
            first = std::min(first, p.clusters[k].utf16Start);
            last = std::max(last, p.clusters[k].utf16End);
        }
    }
    line.utf16Start = base + first;
    line.utf16Length = last - first;
    return line;
}

// Lays `shaped` out (see layoutText), paragraph by paragraph, shaping each as it is reached; with `glyphs` false the
// lines are measured and not kept.
TextLayout lay_out(const ShapedText& shaped, double width, TextAlignment alignment, double maxHeight, bool glyphs) {
    TextLayout layout;
    const bool bounded = std::isfinite(width) && width > 0 && width < kUnlimitedTextSize;
    // Each line is placed as it is made; the first that does not fit ends the layout (the lines after it would
    // not fit either, and their paragraphs are not shaped).
    double bottom = 0;
    const auto placed = [&](TextLine line) {
        line.baseline = bottom + line.ascent;
        if (line.baseline + line.descent > maxHeight + 1e-9) return false;
        bottom = line.baseline + line.descent + line.leading;
        layout.width = std::max(layout.width, line.width);
        if (glyphs) layout.lines.push_back(std::move(line));
        return true;
    };
    for (size_t pi = 0; pi < shaped.paragraphCount(); ++pi) {
        const Paragraph& p = shaped.paragraph(pi);
        const uint32_t base = shaped.paragraphStart(pi);
        const size_t n = p.clusters.size();
        if (n == 0) {
            if (!placed(make_line(shaped, p, base, 0, 0, true, width, alignment, glyphs))) break;
            continue;
        }
        size_t i = 0;
        bool fits = true;
        while (i < n && fits) {
            double x = 0;
            size_t j = i;
            size_t lastBreak = SIZE_MAX;
            for (; j < n; ++j) {
                const Cluster& c = p.clusters[j];
                const double advance = cluster_advance(c, x);
                if (bounded && !c.space && j > i && x + advance > width + 1e-9) break;
                x += advance;
                if (c.breakAfter) lastBreak = j;
            }
            size_t lineEnd = n;
            if (j < n) {
                lineEnd = lastBreak != SIZE_MAX && lastBreak >= i ? lastBreak + 1 : j;
                while (lineEnd < n && p.clusters[lineEnd].space) ++lineEnd;  // white space hangs
            }
            fits = placed(make_line(shaped, p, base, i, lineEnd, lineEnd == n, width, alignment, glyphs));
            i = lineEnd;
        }
        if (!fits) break;
    }
    layout.height = bottom;
    return layout;
}

}  // namespace

TextLayout layoutText(const ShapedText& shaped, double width, TextAlignment alignment, double maxHeight) {
    return lay_out(shaped, width, alignment, maxHeight, true);
}

TextLayout layoutText(std::string_view utf8, const TextFontRef& font, double width, TextAlignment alignment,
                      double maxHeight) {
    return layoutText(*shapeText(utf8, font), width, alignment, maxHeight);
}

TextSize measureText(const ShapedText& shaped, double width) {
    const TextLayout layout = lay_out(shaped, width, TextAlignment::Left, kUnlimitedTextSize, false);
    return TextSize{layout.width, layout.height};
}

TextSize measureText(std::string_view utf8, const TextFontRef& font, double width) {
    return measureText(*shapeText(utf8, font), width);
}

bool wrapsInWidth(const ShapedText& shaped, double width) {
    if (width < 0) return true;  // narrower than any text, the empty one (0 wide) too
    for (size_t i = 0; i < shaped.paragraphCount(); ++i) {
        const Paragraph& p = shaped.paragraph(i);
        const TextLine line = make_line(shaped, p, 0, 0, p.clusters.size(), true, kUnlimitedTextSize,
                                        TextAlignment::Left, false);
        if (line.width > width) return true;
    }
    return false;
}

size_t textLayoutFootprint(const TextLayout& layout) {
    size_t bytes = sizeof(TextLayout) + layout.lines.capacity() * sizeof(TextLine);
    for (const TextLine& line : layout.lines) {
        bytes += line.runs.capacity() * sizeof(TextRun);
        for (const TextRun& run : line.runs) bytes += run.glyphs.capacity() * sizeof(LaidOutGlyph);
    }
    return bytes;
}

}  // namespace fm
