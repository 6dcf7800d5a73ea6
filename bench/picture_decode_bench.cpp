// One photo-like picture of a phone's screen (1125 x 2436 pixels, about 1.5 MB of PNG; photo_like.h) made ready to
// draw from its PNG bytes, beside QImageReader decoding the same bytes in the same iteration, one after the other on
// this thread (which goes first alternates). Both are measured in this thread's CPU time (a busy machine moves it
// little): the time is the picture's, "qimagereader_ms" QImageReader's median and "ratio" the picture's median over
// it. The picture cache is emptied before each, so every iteration decodes.
//   BM_PhotoToLevel/<n>: the level n of the picture's chain (what a layer drawn 1125 / 2^n pixels wide shows): 0 the
//   picture whole (a preview on a large screen), 1 and 2 what one screen zoomed in shows, 5 a screen among 200 fitted
//   into a window.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <vector>

#include "alternating_peer.h"
#include "model/FMImage.h"
#include "photo_like.h"
#include "platform/graphics/PictureCache.h"

namespace {

using namespace fm;

const std::vector<uint8_t>& photo() {
    static const std::vector<uint8_t> png = bench::photoLikePNG(1125, 2436, 7);
    return png;
}

void BM_PhotoToLevel(benchmark::State& state) {
    const int level = int(state.range(0));
    const std::vector<uint8_t>& png = photo();
    const FMImagePtr image = FMImage::imageWithData(png);
    if (!image) {
        state.SkipWithError("the picture was not made");
        return;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(png.data()), qsizetype(png.size()));
    const auto decodeOurs = [&] {
        picture_cache::clear();
        benchmark::DoNotOptimize(image->pictureAtLevel(level));
    };
    const auto decodePeer = [&] {
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer, "png");
        benchmark::DoNotOptimize(reader.read().constBits());
    };
    bench::alternateWithPeer(state, nullptr, decodeOurs, decodePeer, "qimagereader_ms");
}
BENCHMARK(BM_PhotoToLevel)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
