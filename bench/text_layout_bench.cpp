// A long text shown by the canvas and the preview, as a paste of 200 KB of plain text shows it (the most a text layer
// lays out; bench/paste_text_main_thread.py measures the whole paste in the running program): the canvas paints its
// text layer (200 x 100, the box a pasted plain text gets; it lays out the lines it can reach below the box and draws
// them, clipped to the box) and the preview lays the text out in the same box (the box and 500 below it), beside
// QTextLayout doing the same work in the same iteration: the paragraphs the lines come from, each in a QTextLayout
// (QTextLayout breaks no line at a line feed), laid out in the same width to the same height (the preview's), the lines
// the canvas reaches drawn into an image of the canvas's size, clipped to the box. Each benchmark first checks that
// the peer makes ours' lines in every iteration (the same characters on each), and stops with an error where it does
// not. One after the other on this thread (which goes first alternates). Both are measured in this thread's CPU time;
// the time is ours, "qtextlayout_shown_ms" the peer's median and "ratio" ours over it. Both run on one thread: run
// under `taskset -c <cpu>` for the one-core figures. (Until the peer was corrected it laid the whole text out as
// one paragraph, itemising all of it, and broke no line at its line feeds.)
//   BM_NewTextOnCanvasAndPreview: a text never shown before (each iteration one of its own, sharing no paragraph with
//   the others), after three such texts shown by both (fonts open, memory taken): ours shapes it as far as it shows,
//   the peer makes new QTextLayouts of the paragraphs it reaches.
//   BM_WiderBoxOnCanvasAndPreview: the same text in a box 1 point wider each iteration: ours lays out again from what
//   it shaped, the peer lays out again the QTextLayouts it made (which shape their text again).
#include <benchmark/benchmark.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "alternating_peer.h"
#include "engine/GlyphCache.h"
#include "engine/RuntimeDocument.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/PresentationLayer.h"

namespace {

using namespace fm;

constexpr double kWidth = 200, kHeight = 100, kFontSize = 17;

using bench::alternateWithPeer;

// About 200 KB of English-like prose in paragraphs of a few sentences (as the paste benchmark's), one text for each
// seed. The benchmarks take texts where the peer's lines are ours: Qt adds advances rounded to 1/64 pixel, ours as
// the face gives them, so a line within a fraction of a pixel of the box's width may end a word apart.
std::string prose(size_t size, unsigned seed) {
    static const char* const words[] = {"the",      "quick",      "brown",   "fox",     "jumps",     "over",
                                        "a",        "lazy",       "dog",     "while",   "designers", "build",
                                        "animated", "prototypes", "of",      "screens", "and",       "layers",
                                        "that",     "move",       "between", "states",  "with",      "eased",
                                        "spring",   "transitions"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        const int count = 6 + int(random() % 13);
        for (int i = 0; i < count; ++i) {
            text += words[random() % std::size(words)];
            text += i + 1 < count ? " " : ". ";
        }
        if (random() % 100 < 15) text += "\n";
    }
    text.resize(size);
    return text;
}

// What the canvas and the preview do for a text layer showing `text` in a box `width` wide: the canvas paints its text
// layer (which shares the text it is given), the preview lays the text out (from the bytes its document holds, in one
// place from frame to frame).
struct Shown {
    QImage canvas{int(kWidth) + 40, int(kHeight) + 40, QImage::Format_ARGB32_Premultiplied};
    std::string fontName = "Helvetica";
    Font font{};
    Shown() { font.name = fontName.data(); }

    void show(const SharedText& text, double width) {
        TextLayer layer;
        layer.setAnchorPoint({0, 0});
        layer.setBounds({{0, 0}, {width, kHeight}});
        layer.setPosition({20, 20});
        layer.setWrapped(true);
        layer.setFontName(fontName);
        layer.setFontSize(kFontSize);
        layer.setForegroundColor(Qt::black);
        layer.setString(text);
        QPainter painter(&canvas);
        layer.paint(painter);
        benchmark::DoNotOptimize(
            text_layout(text.string().c_str(), 0, &font, float(kFontSize), float(width), float(kHeight)));
    }
};

// Qt's font of the face ours draws "Helvetica" in: of the faces Qt lists under that family (one a foundry), the one
// made from the same file (Qt also lists the family's Type 1 files, without the OpenType face's kerning), at the same
// size, its advances as the face gives them (no hinting), as ours takes them.
QFont peerFont() {
    const TextFontRef ours = textLayerTextFont("Helvetica", kFontSize);
    const QString family = QString::fromStdString(ours->familyName());
    const QByteArray head = QRawFont(QString::fromStdString(ours->filePath()), kFontSize).fontTable("head");
    QStringList candidates{family};
    for (const QString& listed : QFontDatabase::families())
        if (listed.startsWith(family + " [")) candidates.push_back(listed);
    QFont font(family);
    for (const QString& candidate : candidates) {
        QFont tried(candidate);
        tried.setPixelSize(int(kFontSize));
        if (!head.isEmpty() && QRawFont::fromFont(tried).fontTable("head") == head) {
            font = tried;
            break;
        }
    }
    font.setPixelSize(int(kFontSize));
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// How far below the top of the box the canvas's text layer lays lines out: twice as far as a line can show (the box
// and four times the font size), in steps of powers of two (platform/ui's TextLayer::layout).
double canvasReach(double height) {
    return std::exp2(std::ceil(std::log2(std::max(64.0, 2 * (height + 4 * kFontSize)))));
}

// The peer: the text's paragraphs (between its line feeds) each in a QTextLayout that wraps at words, made as the
// lines reach them, laid out in lines `width` wide as far down as the preview lays the text out (the box and 500
// below it: the canvas reaches less far), and the lines the canvas reaches drawn as the canvas draws them. The lines
// are placed at ours' pitch (Qt reads the face's vertical metrics from other tables), and one whose bottom passes the
// preview's depth is made and left out, as ours makes and leaves out one.
struct Peer {
    struct Paragraph {
        int start;  // UTF-16 offset in the text
        std::unique_ptr<QTextLayout> layout;
        std::vector<QTextLine> lines;  // those laid out, placed
    };
    QString text;
    QFont font = peerFont();
    FontMetrics pitch = textLayerTextFont("Helvetica", kFontSize)->metrics();
    std::vector<Paragraph> paragraphs;  // as far as the last layout reached
    QImage canvas{int(kWidth) + 40, int(kHeight) + 40, QImage::Format_ARGB32_Premultiplied};
    explicit Peer(const std::string& utf8) : text(QString::fromStdString(utf8)) {}

    Paragraph& paragraph(size_t i) {
        while (paragraphs.size() <= i) {
            const int start = paragraphs.empty()
                                  ? 0
                                  : paragraphs.back().start + paragraphs.back().layout->text().size() + 1;
            const qsizetype end = text.indexOf(u'\n', start);
            auto layout = std::make_unique<QTextLayout>(text.mid(start, end < 0 ? -1 : end - start), font);
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            option.setUseDesignMetrics(true);
            layout->setTextOption(option);
            paragraphs.push_back(Paragraph{start, std::move(layout), {}});
        }
        return paragraphs[i];
    }
    bool past(size_t i) const {
        return i > 0 && paragraphs[i - 1].start + paragraphs[i - 1].layout->text().size() >= text.size();
    }

    // Lays the shown paragraphs out; answers how many were reached.
    size_t layOut(double width) {
        double y = 0;
        size_t i = 0;
        bool full = false;
        for (; !full && (i == 0 || !past(i)); ++i) {
            Paragraph& p = paragraph(i);
            p.lines.clear();
            p.layout->beginLayout();
            for (QTextLine line = p.layout->createLine(); line.isValid(); line = p.layout->createLine()) {
                line.setLineWidth(width);
                if (y + pitch.ascent + pitch.descent > kHeight + 500) {
                    full = true;
                    break;
                }
                line.setPosition({0, y});
                y += pitch.ascent + pitch.descent + pitch.leading;
                p.lines.push_back(line);
            }
            p.layout->endLayout();
        }
        return i;
    }
    void show(double width) {
        const size_t reached = layOut(width);
        QPainter painter(&canvas);
        painter.setPen(Qt::black);
        painter.setClipRect(QRectF(20, 20, width, kHeight));
        const double reach = canvasReach(kHeight);
        for (size_t i = 0; i < reached; ++i)
            for (const QTextLine& line : paragraphs[i].lines) {
                if (line.y() + pitch.ascent + pitch.descent > reach) return;
                line.draw(&painter, {20, 20});
            }
    }
    // The lines laid out, as (UTF-16 start in the text, length) pairs.
    std::vector<std::pair<int, int>> lines(double width) {
        std::vector<std::pair<int, int>> out;
        const size_t reached = layOut(width);
        for (size_t i = 0; i < reached; ++i)
            for (const QTextLine& line : paragraphs[i].lines)
                out.emplace_back(paragraphs[i].start + line.textStart(), line.textLength());
        return out;
    }
};

// Ours' lines of `text` in the preview's frame, as the peer gives its own.
std::vector<std::pair<int, int>> ourLines(const std::string& text, double width) {
    std::vector<std::pair<int, int>> out;
    for (const TextLine& line :
         layoutText(text, textLayerTextFont("Helvetica", kFontSize), width, TextAlignment::Left, kHeight + 500).lines)
        out.emplace_back(int(line.utf16Start), int(line.utf16Length));
    return out;
}

// False, with the benchmark skipped and told why, unless the peer lays `text` out in the same lines as ours.
bool sameLines(benchmark::State& state, const std::string& text, double width) {
    const auto ours = ourLines(text, width), peers = Peer(text).lines(width);
    for (size_t i = 0; i < std::max(ours.size(), peers.size()); ++i) {
        if (i < ours.size() && i < peers.size() && ours[i] == peers[i]) continue;
        const auto shown = [](const std::vector<std::pair<int, int>>& lines, size_t k) {
            return k < lines.size() ? std::to_string(lines[k].first) + "+" + std::to_string(lines[k].second)
                                    : std::string("none");
        };
        state.SkipWithError(("the peer's line " + std::to_string(i) + " is " + shown(peers, i) + ", ours " +
                             shown(ours, i) + " (" + std::to_string(peers.size()) + " and " +
                             std::to_string(ours.size()) + " lines)")
                                .c_str());
        return false;
    }
    return true;
}

constexpr int kIterations = 15;

// Lets go of what platform/text keeps of the texts it shaped (it keeps 2,048 texts at the most).
void forgetShapedTexts() {
    const TextFontRef font = TextFont::withName("Helvetica", 3);
    for (size_t i = 0; i <= kMostShapedTextsKept; ++i) shapeText("forget " + std::to_string(i), font);
}

void BM_NewTextOnCanvasAndPreview(benchmark::State& state) {
    // Texts of their own seeds (each shares no paragraph with another), three to warm up and one an iteration, of
    // those the peer lays out in ours' lines; then what ours shaped of them while checking is let go.
    std::vector<std::string> texts;
    for (unsigned seed = 1000; texts.size() < 3 + kIterations && seed < 1200; ++seed) {
        std::string text = prose(size_t(mostLaidOutTextBytes()), seed);
        if (ourLines(text, kWidth) == Peer(text).lines(kWidth)) texts.push_back(std::move(text));
    }
    if (texts.size() < 3 + kIterations) return state.SkipWithError("too few texts the peer lays out in ours' lines");
    forgetShapedTexts();
    Shown shown;
    // Fonts opened and memory taken by both once before the first iteration.
    for (int i = 0; i < 3; ++i) {
        shown.show(SharedText(texts[size_t(i)]), kWidth);
        Peer(texts[size_t(i)]).show(kWidth);
    }
    size_t n = 3;
    std::string text;
    // Ours takes the new text in (the layer's copy of it) as the canvas does when its text changes.
    alternateWithPeer(
        state, [&] { text = texts[n++]; }, [&] { shown.show(SharedText(text), kWidth); },
        [&] { Peer(text).show(kWidth); }, "qtextlayout_shown_ms");
}
BENCHMARK(BM_NewTextOnCanvasAndPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);

void BM_WiderBoxOnCanvasAndPreview(benchmark::State& state) {
    const std::string text = prose(size_t(mostLaidOutTextBytes()), 39);  // the peer makes ours' lines at every width
    for (int n = 0; n <= kIterations; ++n)
        if (!sameLines(state, text, kWidth + n)) return;
    Shown shown;
    Peer peer(text);
    const SharedText shared(text);  // the layer's text, as it holds it
    shown.show(shared, kWidth);     // both shaped before the first iteration
    peer.show(kWidth);
    double width = kWidth;
    alternateWithPeer(
        state, [&] { width += 1; }, [&] { shown.show(shared, width); }, [&] { peer.show(width); },
        "qtextlayout_shown_ms");
}
BENCHMARK(BM_WiderBoxOnCanvasAndPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
