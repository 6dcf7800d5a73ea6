// A long text shown by the canvas and the preview, as a paste of 200 KB of plain text shows it (the most a text layer
// lays out; bench/paste_text_main_thread.py measures the whole paste in the running program): the canvas paints its
// text layer (200 x 100, the box a pasted plain text gets; it lays out the lines it can reach below the box and draws
// them, clipped to the box) and the preview lays the text out in the same box (the box and 500 below it), beside
// QTextLayout doing the same work in the same iteration: the text laid out in the same width to the same height (the
// preview's), the lines the canvas reaches drawn into an image of the canvas's size, clipped to the box. One after
// the other on this thread (which goes first alternates). Both are measured in this thread's CPU time; the time is
// ours, "qtextlayout_shown_ms" the peer's median and "ratio" ours over it. Both run on one thread: run under
// `taskset -c <cpu>` for the one-core figures. (Until the peer was corrected it laid out the whole text, all 8,503
// lines, and drew nothing, under "qtextlayout_ms".)
//   BM_NewTextOnCanvasAndPreview: a text never shown before (each iteration numbers its first word), after three such
//   texts shown by both (fonts open, memory taken): ours shapes it as far as it shows, the peer lays out a new
//   QTextLayout of it.
//   BM_WiderBoxOnCanvasAndPreview: the same text in a box 1 point wider each iteration: ours lays out again from what
//   it shaped, the peer lays its own shaped text out again.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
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

// About 200 KB of English-like prose in paragraphs of a few sentences (as the paste benchmark's).
std::string prose(size_t size) {
    static const char* const words[] = {"the",      "quick",      "brown",   "fox",     "jumps",     "over",
                                        "a",        "lazy",       "dog",     "while",   "designers", "build",
                                        "animated", "prototypes", "of",      "screens", "and",       "layers",
                                        "that",     "move",       "between", "states",  "with",      "eased",
                                        "spring",   "transitions"};
    std::mt19937 random(1);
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
// layer, the preview lays the text out.
struct Shown {
    QImage canvas{int(kWidth) + 40, int(kHeight) + 40, QImage::Format_ARGB32_Premultiplied};
    std::string fontName = "Helvetica";
    Font font{};
    Shown() { font.name = fontName.data(); }

    void show(const std::string& text, double width) {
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
        benchmark::DoNotOptimize(text_layout(text.c_str(), 0, &font, float(kFontSize), float(width), float(kHeight)));
    }
};

QFont peerFont() {
    QFont font(QString::fromStdString(TextFont::withName("Helvetica", kFontSize)->familyName()));
    font.setPixelSize(int(kFontSize));
    return font;
}

// How far below the top of the box the canvas's text layer lays lines out: twice as far as a line can show (the box
// and four times the font size), in steps of powers of two (platform/ui's TextLayer::layout).
double canvasReach(double height) {
    return std::exp2(std::ceil(std::log2(std::max(64.0, 2 * (height + 4 * kFontSize)))));
}

// The peer: the text in a QTextLayout that wraps at words, laid out in lines `width` wide as far down as the preview
// lays it out (the box and 500 below it: the canvas reaches less far), and the lines the canvas reaches drawn as the
// canvas draws them.
struct Peer {
    QTextLayout layout;
    QImage canvas{int(kWidth) + 40, int(kHeight) + 40, QImage::Format_ARGB32_Premultiplied};
    explicit Peer(const std::string& text) : layout(QString::fromStdString(text), peerFont()) {
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
    }
    void show(double width) {
        layout.beginLayout();
        double y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            if (y + line.height() > kHeight + 500) break;  // made, and left out, as ours makes and leaves out one
            line.setPosition({0, y});
            y += line.height();
        }
        layout.endLayout();
        QPainter painter(&canvas);
        painter.setPen(Qt::black);
        painter.setClipRect(QRectF(20, 20, width, kHeight));
        const double reach = canvasReach(kHeight);
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            if (line.y() + line.height() > reach) break;
            line.draw(&painter, {20, 20});
        }
        benchmark::DoNotOptimize(y);
    }
};

void BM_NewTextOnCanvasAndPreview(benchmark::State& state) {
    const std::string base = prose(size_t(mostLaidOutTextBytes()) - 16);
    Shown shown;
    // Fonts opened and memory taken by both once before the first iteration.
    for (int i = 0; i < 3; ++i) {
        const std::string text = "Warm" + std::to_string(i) + " " + base;
        shown.show(text, kWidth);
        Peer(text).show(kWidth);
    }
    int n = 0;
    std::string text;
    alternateWithPeer(
        state, [&] { text = "Text" + std::to_string(n++) + " " + base; }, [&] { shown.show(text, kWidth); },
        [&] { Peer(text).show(kWidth); }, "qtextlayout_shown_ms");
}
BENCHMARK(BM_NewTextOnCanvasAndPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void BM_WiderBoxOnCanvasAndPreview(benchmark::State& state) {
    const std::string text = prose(size_t(mostLaidOutTextBytes()));
    Shown shown;
    Peer peer(text);
    shown.show(text, kWidth);  // both shaped before the first iteration
    peer.show(kWidth);
    double width = kWidth;
    alternateWithPeer(
        state, [&] { width += 1; }, [&] { shown.show(text, width); }, [&] { peer.show(width); },
        "qtextlayout_shown_ms");
}
BENCHMARK(BM_WiderBoxOnCanvasAndPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
