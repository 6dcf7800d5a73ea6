/*
 * Shortens a laid-out line to a width by dropping whole character clusters at its end, start or
 * middle and setting an ellipsis where they were. A greedy fill keeps clusters on the kept side or
 * sides until the room beside the ellipsis is spent. The kept glyphs are then copied into new
 * runs, with those after the cut moved to follow the ellipsis.
 */
#include "platform/text/LineCut.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text/TextFont.h"

namespace fm {

namespace {

// An ellipsis ready to set: the font that has it, and one U+2026 glyph or three full-stop glyphs,
// all of the same advance.
struct Ellipsis {
    TextFontRef font;
    std::vector<uint32_t> glyphs;
    double advance = 0;  // of each glyph
};

Ellipsis ellipsisIn(const TextFontRef& font) {
    constexpr char32_t kEllipsis = 0x2026;
    if (const uint32_t glyph = font->glyphForCodePoint(kEllipsis)) return {font, {glyph}, font->glyphAdvance(glyph)};
    if (TextFontRef fallback = font->fallbackFor(kEllipsis))
        if (const uint32_t glyph = fallback->glyphForCodePoint(kEllipsis))
            return {fallback, {glyph}, fallback->glyphAdvance(glyph)};
    const uint32_t stop = font->glyphForCodePoint('.');
    return {font, {stop, stop, stop}, font->glyphAdvance(stop)};
}

}  // namespace

void cutLineToWidth(TextLine& line, double width, LineCut cut) {
    // A line that already fits, or a NaN width, is left untouched.
    if (!(line.width > width)) return;
    // The line's character clusters in visual order: glyphs of one run that share their first UTF-16 unit.
    struct Cluster {
        size_t run, begin, end;
        double x, advance;
    };
    std::vector<Cluster> clusters;
    for (size_t r = 0; r < line.runs.size(); ++r) {
        const std::vector<LaidOutGlyph>& glyphs = line.runs[r].glyphs;
        for (size_t i = 0; i < glyphs.size(); ++i) {
            // A glyph sharing the previous glyph's UTF-16 index joins its cluster, so a ligature
            // or a combining mark is never split.
            if (i > 0 && glyphs[i].utf16Index == glyphs[i - 1].utf16Index) {
                clusters.back().end = i + 1;
                clusters.back().advance += glyphs[i].advance;
                continue;
            }
            clusters.push_back({r, i, i + 1, glyphs[i].x, glyphs[i].advance});
        }
    }
    // White space hanging past the line's width is not part of it.
    while (!clusters.empty() && clusters.back().x >= line.width - 1e-9) clusters.pop_back();
    const size_t n = clusters.size();
    // leftWidth(k) is where the first k clusters end; rightWidth(k) is the span from the k-th
    // cluster from the end to the line's width.
    const auto leftWidth = [&](size_t k) { return k == 0 ? 0.0 : clusters[k - 1].x + clusters[k - 1].advance; };
    const auto rightWidth = [&](size_t k) { return k == 0 ? 0.0 : line.width - clusters[n - k].x; };

    size_t left = 0, right = 0;
    Ellipsis ellipsis;
    // The ellipsis is set in the face of the run where the text is cut: found with the first (or, cut at the start,
    // the last) run's ellipsis, and measured again when the cut falls in a run of another face.
    size_t atRun = n == 0 ? 0 : cut == LineCut::Start ? clusters[n - 1].run : clusters[0].run;
    // The second pass runs only when the cut lands in a run of another face, with that run's
    // ellipsis; its result is kept whichever face it then cuts in.
    for (int pass = 0; pass < 2 && n > 0; ++pass) {
        ellipsis = ellipsisIn(line.runs[atRun].font);
        // For example, a width of 100 and one U+2026 10 wide leave a room of 90.
        const double room = width - ellipsis.advance * double(ellipsis.glyphs.size());
        left = right = 0;
        if (room < 0) break;
        if (cut == LineCut::End || cut == LineCut::Middle) {
            // In the middle, the left side gets half the room and the right side whatever the left
            // did not use: with room 90 and clusters 20 wide ending at the line's width, two go
            // left (40) and two go right (40).
            const double leftRoom = cut == LineCut::End ? room : room / 2;
            while (left < n && leftWidth(left + 1) <= leftRoom) ++left;
        }
        if (cut == LineCut::Start || cut == LineCut::Middle) {
            const double rightRoom = room - leftWidth(left);
            while (left + right < n && rightWidth(right + 1) <= rightRoom) ++right;
        }
        // The run beside the ellipsis is the first kept cluster on the right for a start cut, else
        // the last kept on the left; with none kept, the last or first cluster.
        const size_t cutRun = cut == LineCut::Start ? clusters[n - std::max<size_t>(right, 1)].run
                                                    : clusters[std::max<size_t>(left, 1) - 1].run;
        if (line.runs[cutRun].font->face() == line.runs[atRun].font->face()) break;
        atRun = cutRun;
    }
    // With no clusters, or a width too narrow for the ellipsis alone, the line is left empty.
    if (n == 0 || width - ellipsis.advance * double(ellipsis.glyphs.size()) < 0) {
        line.runs.clear();
        line.width = 0;
        return;
    }

    std::vector<TextRun> runs;
    // Appends clusters [from, to) moved right by `shift`, run by run.
    const auto append = [&](size_t from, size_t to, double shift) {
        for (size_t c = from; c < to; ++c) {
            const Cluster& cluster = clusters[c];
            const TextRun& source = line.runs[cluster.run];
            // Each span, and each change of source run, starts a new run that keeps its font and
            // direction.
            if (runs.empty() || c == from || clusters[c - 1].run != cluster.run) {
                TextRun run;
                run.font = source.font;
                run.rightToLeft = source.rightToLeft;
                runs.push_back(std::move(run));
            }
            for (size_t i = cluster.begin; i < cluster.end; ++i) {
                LaidOutGlyph glyph = source.glyphs[i];
                glyph.x += shift;
                runs.back().glyphs.push_back(glyph);
            }
        }
    };
    append(0, left, 0);
    const double leftEnd = leftWidth(left);
    TextRun dots;
    dots.font = ellipsis.font;
    // Ellipsis glyphs carry the index of the first removed cluster, or the text's end when nothing
    // was removed on the left.
    const uint32_t cutIndex = left < n ? line.runs[clusters[left].run].glyphs[clusters[left].begin].utf16Index
                                       : line.utf16Start + line.utf16Length;
    for (size_t i = 0; i < ellipsis.glyphs.size(); ++i)
        dots.glyphs.push_back(
            {ellipsis.glyphs[i], leftEnd + double(i) * ellipsis.advance, 0, ellipsis.advance, cutIndex});
    runs.push_back(std::move(dots));
    const double afterDots = leftEnd + ellipsis.advance * double(ellipsis.glyphs.size());
    if (right > 0) append(n - right, n, afterDots - clusters[n - right].x);
    line.runs = std::move(runs);
    // In the middle example, this gives 40 + 10 + 40 = 90.
    line.width = afterDots + rightWidth(right);
}

}  // namespace fm
