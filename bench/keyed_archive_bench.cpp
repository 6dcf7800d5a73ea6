// Keyed archive speed on a document-sized archive (200,000 objects, about 20 MB), beside libplist on the same
// property list: our archiver against plist_to_bin, our full decode into objects against plist_from_bin.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/graphics/GeometryCoding.h"

namespace {

using namespace fm;

// Shaped like a model layer: a name, geometry under dotted keys, a float, flags, a version, children and a
// conditional link to its parent.
class BenchLayer : public Object, public Coding {
public:
    // Layers are kept the same in memory and in the archive: a name, geometry, opacity, flags, a
    // mask, owned children and a back link.
    std::string name;
    CGPoint position;
    CGSize size;
    float opacity = 1;
    bool hidden = false;
    int64_t mask = 0;
    std::vector<std::shared_ptr<BenchLayer>> children;
    // Weak, so a screen and its layers, which own each other through children, do not keep each
    // other alive.
    std::weak_ptr<BenchLayer> parent;

    // The archive records this chain of class names; decoding finds the class under "BenchLayer",
    // which document() registers.
    std::vector<std::string> archiveClassChain() const override { return {"BenchLayer", "NSObject"}; }

    // Default values are left out: opacity only when it is not 1, hidden only when true,
    // subPictures only for a layer with children. This keeps the archive nearer a real document's
    // size.
    void encodeWithCoder(KeyedArchiver& c) const override {
        c.encodeObject(Value(name), "name");
        encodeCGPoint(c, position, "position");
        encodeCGSize(c, size, "size");
        if (opacity != 1) c.encodeFloat(opacity, "opacity");
        if (hidden) c.encodeBool(true, "hidden");
        c.encodeInt64(mask, "optionalsMask");
        c.encodeInt64(2, "FMLayerVersion");
        if (!children.empty()) {
            Value::Array list;
            list.reserve(children.size());
            for (const auto& child : children) list.push_back(Value(child));
            c.encodeObject(Value(std::move(list)), "subPictures");
        }
        // The root's parent is never set, so lock() gives null for it.
        c.encodeConditionalObject(parent.lock(), "superPicture");
    }

    bool initWithCoder(KeyedUnarchiver& c) override {
        // Both the array and its elements have to be allowed for subPictures to decode.
        static const std::set<std::string> childClasses = {"NSArray", "BenchLayer"};
        name = c.decodeObjectOfClass("name", "NSString").asString();
        position = decodeCGPointForKey(c, "position");
        size = decodeCGSizeForKey(c, "size");
        // An absent opacity key means the encoder skipped the default, so 1 is restored here.
        opacity = c.containsValueForKey("opacity") ? c.decodeFloat("opacity") : 1;
        hidden = c.decodeBool("hidden");
        mask = c.decodeInt64("optionalsMask");
        // Any version other than 2 fails the whole decode. The fields read before this check are
        // then left on a layer that is rejected.
        if (c.decodeInt64("FMLayerVersion") != 2) return false;
        Value list = c.decodeObjectOfClasses("subPictures", childClasses);
        children.reserve(list.size());
        for (const Value& v : list.asArray()) children.push_back(v.objectAs<BenchLayer>());
        parent = c.decodeObjectOfClass("superPicture", "BenchLayer").objectAs<BenchLayer>();
        return true;
    }
};

constexpr int kScreens = 2000;
// 2,000 screens × (99 layers + the screen) = 200,000 objects, and the root makes one more.
constexpr int kLayersPerScreen = 99;  // + the screen itself: 200,000 objects

// A fixed seed makes every run build the same tree. The seed is unsigned, so it wraps modulo 2^32.
// Each layer takes its draws from next() in a fixed order, so adding or moving one call changes
// every layer after it.
std::shared_ptr<BenchLayer> makeDocument() {
    auto root = std::make_shared<BenchLayer>();
    root->name = "Document";
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345; };
    for (int s = 0; s < kScreens; ++s) {
        auto screen = std::make_shared<BenchLayer>();
        screen->name = "Artboard " + std::to_string(s + 1);
        screen->size = {375, 667};
        screen->parent = root;
        for (int l = 0; l < kLayersPerScreen; ++l) {
            auto layer = std::make_shared<BenchLayer>();
            // Layers are numbered across screens: the first layer of the second screen is "Layer
            // 99".
            layer->name = "Layer " + std::to_string(s * kLayersPerScreen + l);
            layer->position = {static_cast<double>(next() % 375) + 0.5, static_cast<double>(next() % 667)};
            layer->size = {static_cast<double>(next() % 300), static_cast<double>(next() % 200)};
            // One draw in four gives 0.5, so about a quarter of the layers write an opacity key.
            // About one in ten is hidden. A third get a mask from a second draw, in 0–63.
            layer->opacity = (next() % 4) ? 1.0f : 0.5f;
            layer->hidden = next() % 10 == 0;
            layer->mask = next() % 3 ? 0 : int64_t(next() % 64);
            layer->parent = screen;
            screen->children.push_back(std::move(layer));
        }
        root->children.push_back(std::move(screen));
    }
    return root;
}

const std::shared_ptr<BenchLayer>& document() {
    // The class is registered here, so any benchmark that needs the tree or the archive can decode
    // it, whichever runs first. The tree is built only once.
    static const auto doc = [] {
        KeyedUnarchiver::registerClass("BenchLayer", [] { return std::make_shared<BenchLayer>(); });
        return makeDocument();
    }();
    return doc;
}

const std::vector<uint8_t>& archiveBytes() {
    // The keys are the same as in BM_KeyedArchiverWrite, so decode and parse read what the write
    // benchmark produces.
    static const std::vector<uint8_t> bytes = [] {
        KeyedArchiver a;
        a.encodeObject(Value(document()), "root");
        a.encodeInt64(15, "fablemarkDocumentFormatVersion");
        return a.finishEncoding();
    }();
    return bytes;
}

// The same property list as a libplist tree.
plist_t libplistTree() {
    // Parsed once from our own bytes, so libplist writes exactly the property list our archiver
    // made. The tree is kept for the whole run.
    static plist_t tree = [] {
        plist_t t = nullptr;
        const auto& b = archiveBytes();
        plist_from_bin(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()), &t);
        return t;
    }();
    return tree;
}

void BM_KeyedArchiverWrite(benchmark::State& state) {
    const auto& doc = document();
    size_t size = 0;
    for (auto _ : state) {
        KeyedArchiver a;
        a.encodeObject(Value(doc), "root");
        a.encodeInt64(15, "fablemarkDocumentFormatVersion");
        std::vector<uint8_t> bytes = a.finishEncoding();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["objects"] = kScreens * (kLayersPerScreen + 1);
}

void BM_LibplistWrite(benchmark::State& state) {
    plist_t tree = libplistTree();
    // Declared outside the loop, so the counter reports the last write's length.
    uint32_t length = 0;
    for (auto _ : state) {
        char* out = nullptr;
        plist_to_bin(tree, &out, &length);
        benchmark::DoNotOptimize(out);
        // Freeing is left out of the timing.
        state.PauseTiming();
        plist_to_bin_free(out);
        state.ResumeTiming();
    }
    state.counters["bytes"] = length;
}

void BM_KeyedUnarchiverDecode(benchmark::State& state) {
    const auto& bytes = archiveBytes();
    for (auto _ : state) {
        auto u = KeyedUnarchiver::fromData(bytes);
        Value root = (*u)->decodeObjectOfClass("root", "BenchLayer");
        if (!root.objectAs<BenchLayer>() || (*u)->error()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        // Releasing the unarchiver and the decoded tree happens while timing is paused, so only
        // decoding is measured.
        u = Expected<std::unique_ptr<KeyedUnarchiver>>(std::unique_ptr<KeyedUnarchiver>());
        root = Value();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_LibplistParse(benchmark::State& state) {
    const auto& bytes = archiveBytes();
    for (auto _ : state) {
        plist_t t = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &t);
        if (!t) state.SkipWithError("libplist could not parse the archive");
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        plist_free(t);
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Each pair is measured alike: warmed up for half a second first (libplist's write of this archive takes longer than
// that: one round), then at least two seconds.
BENCHMARK(BM_KeyedArchiverWrite)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
// Both writers are registered alike so their times compare directly.
BENCHMARK(BM_LibplistWrite)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_KeyedUnarchiverDecode)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_LibplistParse)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
