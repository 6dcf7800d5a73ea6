// The fmd document: saving and opening a document of 50 screens, 10,000 layers and about 20 MB of pictures, beside
// libplist's bare write and parse of the same archive; the conversion of that document into the runtime document;
// saving pictures just added from PNG files, the first time and again; and the rasterizer's image of one
// phone-sized screen of 200 layers, 50 of them text.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <random>
#include <span>
#include <string>

#include "document/DocumentFile.h"
#include "document/DocumentSnapshot.h"
#include "engine/Conversion.h"
#include "large_document.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UninitialisedBytes.h"
#include "platform/graphics/Png.h"
#include "rasterizer/LayerRasterizer.h"

namespace {

using namespace fm;

using bench::kPictures;
using bench::noisePicture;

// The large prototype of the model benchmarks with seven pictures of noise spread over its screens.
FMPrototypePtr makeDocument() { return bench::makeLargeDocumentWithPictures(); }

// The saved document's bytes and libplist's tree of them.
struct Fixture {
    std::vector<uint8_t> bytes;
    plist_t tree = nullptr;
    Fixture() {
        bytes = *dataFromPrototype(makeDocument(), nullptr);
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &tree);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The documents benchmarks keep alive between their runs. Opening lets them go first, so that the pictures it
// reads are not shared with live ones, and whoever needs one after that makes it again: every benchmark measures
// the same work whichever ran before it.
struct LiveDocuments {
    FMPrototypePtr saved;      // made in memory and saved once
    FMPrototypePtr converted;  // read from the fixture's bytes
};

LiveDocuments& liveDocuments() {
    static LiveDocuments live;
    return live;
}

// The document the save benchmarks save. Its first save encodes the pictures as PNG once; every later save reuses
// that, as an open document does.
const FMPrototypePtr& savedDocument() {
    FMPrototypePtr& saved = liveDocuments().saved;
    if (!saved) {
        saved = makeDocument();
        dataFromPrototype(saved, nullptr);
    }
    return saved;
}

void BM_SaveDocument(benchmark::State& state) {
    const FMPrototypePtr& prototype = savedDocument();
    size_t size = 0;
    for (auto _ : state) {
        auto data = dataFromPrototype(prototype, nullptr);
        size = data->size();
        benchmark::DoNotOptimize(data->data());
    }
    state.counters["MB"] = double(size) / 1e6;
}

// The two parts of a save: the archive alone, and the thumbnail (the entry screen drawn and encoded as PNG).
void BM_SaveArchiveOnly(benchmark::State& state) {
    const FMPrototypePtr& prototype = savedDocument();
    for (auto _ : state) {
        auto data = testing::archivePrototype(prototype);
        benchmark::DoNotOptimize(data.data());
    }
}

// What the main thread spends on the snapshot a document keeps after each edit (the walk into an archive left
// unfinished, no thumbnail), beside the whole archive above.
void BM_SnapshotWalkOnly(benchmark::State& state) {
    const FMPrototypePtr& prototype = savedDocument();
    for (auto _ : state) {
        auto snapshot = DocumentSnapshot::take(prototype, false, nullptr);
        benchmark::DoNotOptimize(snapshot.get());
        state.PauseTiming();
        snapshot.reset();
        state.ResumeTiming();
    }
}

void BM_SaveThumbnailOnly(benchmark::State& state) {
    const FMPrototypePtr& prototype = savedDocument();
    for (auto _ : state) {
        auto png = CGImageConvertToPNGData(createCGImage(*prototype->entryScreen()));
        benchmark::DoNotOptimize(png->data());
    }
}

void BM_LibplistWrite(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(f.tree, &out, &length);
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        plist_to_bin_free(out);
        state.ResumeTiming();
    }
}

// The same document without its pictures: what opening costs beyond decoding them.
const std::vector<uint8_t>& bytesWithoutPictures() {
    static const std::vector<uint8_t> bytes = *dataFromPrototype(testing::makeLargePrototype(50, 10000), nullptr);
    return bytes;
}

// Opening (argument 1: with the pictures, which decode as they do when a file is opened; 0: without them), from
// bytes in memory or (argument 2) from a file. The documents other benchmarks keep are let go first, so that the
// pictures read are not shared with live ones.
void BM_OpenDocument(benchmark::State& state) {
    auto& f = fixture();
    liveDocuments() = {};
    const auto& bytes = state.range(0) ? f.bytes : bytesWithoutPictures();
    const std::string path = files::temporaryDirectory() + "/bench-document.fmd";
    if (state.range(1)) files::writeFile(path, bytes, false);
    for (auto _ : state) {
        auto read = state.range(1) ? prototypeFromURL(path, nullptr) : prototypeFromData(bytes, nullptr);
        if (!read) state.SkipWithError("the document could not be read");
        benchmark::DoNotOptimize(read.get());
        state.PauseTiming();
        read.reset();
        state.ResumeTiming();
    }
    if (state.range(1)) std::remove(path.c_str());
    state.counters["MB"] = double(bytes.size()) / 1e6;
}

void BM_LibplistParse(benchmark::State& state) {
    const auto& bytes = state.range(0) ? fixture().bytes : bytesWithoutPictures();
    for (auto _ : state) {
        plist_t t = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &t);
        if (!t) state.SkipWithError("libplist could not parse the archive");
        state.PauseTiming();
        plist_free(t);
        state.ResumeTiming();
    }
}

// The conversion only records the pictures' sizes; decoding and upload come later, from the renderer.
void BM_ConvertDocument(benchmark::State& state) {
    FMPrototypePtr& prototype = liveDocuments().converted;
    if (!prototype) prototype = prototypeFromData(fixture().bytes, nullptr);
    RuntimeDocument doc{};
    document_init(&doc);
    DocumentMappings mappings;
    for (auto _ : state) {
        if (!createDocumentFromFMDocument(prototype, &doc, &mappings)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(doc.layer_pool);
    }
    state.counters["assets"] = double(mappings.retained_FMImages_sb.size());
    document_destroy(&doc);
    mappings_destroy(&mappings);
}

// Saving a document whose pictures were just added from PNG files, the first time and again: the first save
// should not cost much more than the next one (the files' own PNG bytes need no encoding).
const std::vector<std::string>& pictureFiles() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        const std::string dir = files::createUniqueTemporaryDirectory();
        std::mt19937 random(7);
        for (int i = 0; i < kPictures; ++i) {
            const Bitmap bitmap = noisePicture(random);
            out.push_back(dir + "/picture" + std::to_string(i) + ".png");
            files::writeFile(out.back(), *encodePNG(bitmap), false);
        }
        return out;
    }();
    return paths;
}

FMPrototypePtr prototypeWithAddedPictures() {
    auto prototype = testing::makeLargePrototype(2, 20);
    for (const std::string& path : pictureFiles()) {
        auto layer = FMLayer::layerWithImage(FMImage::imageWithURL(path));
        layer->setSize({300, 300});
        prototype->screens()[0]->addSublayer(layer);
    }
    return prototype;
}

void BM_FirstSaveOfAddedPictures(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        FMPrototypePtr prototype = prototypeWithAddedPictures();
        state.ResumeTiming();
        benchmark::DoNotOptimize(dataFromPrototype(prototype, nullptr)->data());
        state.PauseTiming();
        prototype.reset();  // the next round's assets are new ones, not these shared again
        state.ResumeTiming();
    }
}

void BM_SaveAgainWithAddedPictures(benchmark::State& state) {
    FMPrototypePtr prototype = prototypeWithAddedPictures();
    dataFromPrototype(prototype, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(dataFromPrototype(prototype, nullptr)->data());
}

// A 375 x 812 screen of 200 layers: fills, radii, borders, a few shadows and translucent groups, and 50 text layers.
FMScreenPtr makePhoneScreen() {
    auto screen = std::make_shared<FMScreen>("Phone", CGSize{375, 812});
    for (int i = 0; i < 200; ++i) {
        FMLayerPtr layer;
        if (i % 4 == 3) {
            layer = FMLayer::textLayer();
            layer->setText("Row " + std::to_string(i) + ": a line of text that wraps in its box");
            layer->setFontSize(14);
            layer->setBackgroundColor(makeFMColor(20, 20, 20, 255));
            layer->setSize({160, 36});
        } else {
            layer = testing::makeLayer("Shape " + std::to_string(i), {}, {90, 40});
            layer->setBackgroundColor(makeFMColor(uint8_t(i * 37), uint8_t(i * 11), uint8_t(i * 5), 255));
            layer->setRadius(float(i % 12));
            if (i % 5 == 0) {
                layer->setBorderWidth(2);
                layer->setBorderColor(makeFMColor(0, 0, 0, 255));
            }
            if (i % 25 == 0) layer->setShadowColor(makeFMColor(0, 0, 0, 90));
            if (i % 20 == 1) layer->setOpacity(0.6f);
        }
        layer->setPosition({double(20 + (i * 53) % 335), double(20 + (i * 97) % 772)});
        screen->addSublayer(layer);
    }
    return screen;
}

void BM_CreateCGImageScreen(benchmark::State& state) {
    auto screen = makePhoneScreen();
    for (auto _ : state) {
        CGImageRef image = createCGImage(*screen);
        benchmark::DoNotOptimize(image.get());
    }
}

// The pairs (our save and libplist's write, our open and libplist's parse) are measured alike: warmed up for half a
// second first (a libplist write of this archive takes longer than that: one round), then at least two seconds.
BENCHMARK(BM_SaveDocument)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_SaveArchiveOnly)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_SnapshotWalkOnly)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_SaveThumbnailOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibplistWrite)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_LibplistParse)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_OpenDocument)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0.5)
    ->MinTime(2.0);
BENCHMARK(BM_ConvertDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstSaveOfAddedPictures)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveAgainWithAddedPictures)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CreateCGImageScreen)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // The heap set up as the program sets up its own (src/app/main.cpp): freed pictures and objects are reused by
    // the next open instead of being given back and faulted in afresh, which some runs did and others did not.
    fm::placeHeapOnHugePages(size_t(64) << 20);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
