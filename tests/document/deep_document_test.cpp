// Documents nested as deeply as the program lets them in. Every walk over a tree that runs after a read (saving
// with its thumbnail, reading, the runtime conversion, step lists drawn on both routes with the highlight, playing
// a tap through a transition, copying and comparing layers, the model's walks) recurses once a level; each must fit
// the stack the admitted depth is reckoned for, on the thread it runs on. One level more is refused at read.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "document/DocumentFile.h"
#include "document/FMDocument.h"
#include "engine/Conversion.h"
#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "engine/Simulation.h"
#include "model/FMEvent.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/gl/GLContext.h"
#include "rasterizer/LayerRasterizer.h"
#include "support/prototype_fixtures.h"
#include "support/thread_stack.h"

namespace fm {
namespace {

// What `ulimit -s 1024` gives the main thread and every thread made without a size of its own.
constexpr size_t kSmallStack = size_t(1) << 20;

LayerTexture noTexture(void*, Layer*, float, float) { return LayerTexture{0, 0, {1, 1}}; }

// The runtime document of a prototype, converted on the calling thread.
struct Runtime {
    RuntimeDocument doc{};
    DocumentMappings mappings;
    bool converted = false;
    explicit Runtime(const FMPrototypePtr& prototype) {
        document_init(&doc);
        Error error;
        converted = createDocumentFromFMDocument(prototype, &doc, &mappings, &error);
    }
    ~Runtime() {
        pushFablemarkGLContext();
        document_destroy(&doc);
        mappings_destroy(&mappings);
        popFablemarkGLContext();
    }
    Layer* design(const FMLayerPtr& model) { return map_get_ptr<Layer>(&mappings.FMLayerToLayer, model.get()); }
};

// Draws the first screen by the route into a target of its own, with the interactive-area highlight on GL.
void draw(const FMPrototypePtr& prototype, RenderRoute route) {
    Runtime runtime(prototype);
    ASSERT_TRUE(runtime.converted);
    pushFablemarkGLContext();
    RenderContext ctx{};
    OffscreenBuffer frame{};
    ctx.route = route;
    contextSetSize(&ctx, 320, 480);
    OffscreenBuffer_init(&frame, 320, 480);
    ctx.modelView = kMat23Identity;
    ctx.fbo = frame.framebuffer;
    Layer* root = runtime.design(prototype->screens().front());
    drawHierarchy(&ctx, root, &runtime.doc, nullptr, nullptr, &noTexture, 0);
    if (route == RenderRoute::GL) drawHierarchy(&ctx, root, &runtime.doc, nullptr, nullptr, &noTexture, 128);
    context_destroy(&ctx);
    OffscreenBuffer_destroy(&frame);
    popFablemarkGLContext();
}

// Taps the deepest layer (over the whole chain's top-left corner) and plays the transition to its end, then once more
// on a copy of the simulation.
void play(const FMPrototypePtr& prototype) {
    Runtime runtime(prototype);
    ASSERT_TRUE(runtime.converted);
    Simulation sim{};
    sim_init(&sim, &runtime.doc, MediaInterface{});
    sim_transition_to(&sim, sim.runtime_root, runtime.design(prototype->screens().front()), false);
    const Vec2 at{50 - 160, 50 - 240};  // from the screen's centre
    InputEvent tap[2] = {{0, at, {0, 0}, INPUT_DOWN}, {0, at, {0, 0}, INPUT_UP}};
    for (auto& e : tap) e.time = sim.timestamp + 1.0f / 60;
    sim_step(&sim, 2, tap, 1.0f / 60);
    for (int i = 0; i < 120; ++i) sim_step(&sim, 0, nullptr, 1.0f / 60);
    const Layer* shown = sim_design_layer(&sim, sim.runtime_root);
    EXPECT_EQ(map_get_ptr<const FMScreen>(&runtime.mappings.root_layers_to_FMScreen_map, shown),
              prototype->screens().back().get())
        << "the tap did not lead to the second screen";
    Simulation copy{};
    sim_copy(&copy, &sim);
    sim_step(&copy, 0, nullptr, 1.0f / 60);
    sim_destroy(&copy);
    sim_destroy(&sim);
}

// The file of a prototype, saved once on the calling thread.
const std::vector<uint8_t>& savedBytes(const FMPrototypePtr& prototype) {
    static std::map<FMPrototypePtr, std::vector<uint8_t>> saved;  // the prototypes kept, so no address is reused
    auto& bytes = saved[prototype];
    if (bytes.empty()) {
        Error error;
        bytes = dataFromPrototype(prototype, &error).value_or(std::vector<uint8_t>());
    }
    return bytes;
}

struct Walk {
    const char* name;
    std::function<void(const FMPrototypePtr&)> run;
};

const std::vector<Walk>& walks() {
    static const std::vector<Walk> all = {
        {"saving",
         [](const FMPrototypePtr& p) {
             Error error;
             EXPECT_TRUE(dataFromPrototype(p, &error)) << error.failureReason;
         }},
        {"reading",
         [](const FMPrototypePtr& p) {
             Error error;
             EXPECT_TRUE(prototypeFromData(savedBytes(p), &error)) << error.failureReason;
         }},
        {"thumbnail", [](const FMPrototypePtr& p) { EXPECT_TRUE(createCGImage(*p->screens().front())); }},
        {"converting", [](const FMPrototypePtr& p) { EXPECT_TRUE(Runtime(p).converted); }},
        {"drawing by GL", [](const FMPrototypePtr& p) { draw(p, RenderRoute::GL); }},
        {"drawing by cairo", [](const FMPrototypePtr& p) { draw(p, RenderRoute::Software); }},
        {"playing", [](const FMPrototypePtr& p) { play(p); }},
        {"copying and comparing layers",
         [](const FMPrototypePtr& p) {
             auto screen = p->screens().front();
             auto copy = screen->copy();
             EXPECT_TRUE(copy->isApproximatlyEqualToLayerHierarchy(*screen));
         }},
        {"walking the model",
         [](const FMPrototypePtr& p) {
             const auto list = p->screens();
             const FMLayerList screens(list.begin(), list.end());
             size_t visited = 0;
             FMLayerPtr deepest;
             enumerateLayerTrees(screens, [&](const FMLayerPtr& layer, int64_t* directive) {
                 ++visited;
                 if (layer->name() == std::optional<std::string>("Deep")) deepest = layer;
                 if (layer->isComponentInstance()) *directive = LayerTreeDirective::DescendIntoComponent;
             });
             ASSERT_TRUE(deepest);
             EXPECT_TRUE(deepest->screen());
             EXPECT_FALSE(deepest->indexPath().empty());
             EXPECT_GT(prototypeLayerDepth(*p), 1u);
         }},
    };
    return all;
}

TEST(DeepDocument, EveryWalkOfTheDeepestAdmittedDocumentFitsTheSmallStack) {
    const size_t admitted = admittedLayerDepthForStack(kSmallStack);
    const size_t budget = kSmallStack - kLayerWalkStackReserve;
    for (bool component : {false, true}) {
        const FMPrototypePtr prototype = testing::makeDeepPrototype(admitted, component);
        ASSERT_EQ(prototypeLayerDepth(*prototype), admitted);
        // The same at a tenth of the depth, for what a level costs.
        const FMPrototypePtr shallow = testing::makeDeepPrototype(admitted / 10, component);
        savedBytes(prototype), savedBytes(shallow);
        for (const Walk& walk : walks()) {
            SCOPED_TRACE(std::string(walk.name) + (component ? ", through a component" : ""));
            const size_t big = 8 * kSmallStack;  // room to see by how much a walk passes the budget
            const size_t used = testing::stackUsedOnThread(big, [&] { walk.run(prototype); });
            const size_t few = testing::stackUsedOnThread(big, [&] { walk.run(shallow); });
            ASSERT_GT(used, 0u);
            std::printf("%-30s %-18s %4zu levels: %7zu bytes of stack, %5zu a level\n", walk.name,
                        component ? "(component)" : "", admitted, used,
                        (used - std::min(used, few)) / (admitted - admitted / 10));
            EXPECT_LE(used, budget) << admitted << " levels take " << used << " bytes";
        }
    }
}

// The document's archive as it is, also when deeper than dataFromPrototype writes (another program's, or an older
// build's).
std::vector<uint8_t> archived(const FMPrototypePtr& prototype) {
    registerModelArchiveClasses();
    KeyedArchiver archiver;
    archiver.encodeObject(Value(prototype), "root");
    archiver.encodeInt64(kFablemarkDocumentFormatVersion, kFablemarkDocumentFormatVersionKey);
    return archiver.finishEncoding();
}

TEST(DeepDocument, ReadingRefusesOneLevelMoreThanAdmittedHintingAtTheStackOnlyWhereALargerOneHelps) {
    const std::string largerStack =
        "A larger stack limit (ulimit -s) lets Fablemark open more deeply nested documents.";
    const std::string noStack =
        "Fablemark opens no document nested more than 2400 levels deep, whatever the stack limit.";
    // Under `ulimit -s 1024`, and with this process's own stacks (which admit the most, unless it was started with a
    // small stack limit).
    for (const size_t stack : {kSmallStack, size_t(0)}) {
        std::optional<testing::ScopedDefaultThreadStack> small;
        if (stack) small.emplace(stack);
        const size_t admitted = admittedLayerDepth();
        for (bool component : {false, true}) {
            SCOPED_TRACE(std::to_string(admitted) + " admitted" + (component ? ", through a component" : ""));
            Error error;
            EXPECT_TRUE(prototypeFromData(archived(testing::makeDeepPrototype(admitted, component)), &error))
                << error.failureReason;
            EXPECT_FALSE(prototypeFromData(archived(testing::makeDeepPrototype(admitted + 1, component)), &error));
            EXPECT_EQ(error.failureReason,
                      "Its layers are nested more than " + std::to_string(admitted) + " levels deep.");
            EXPECT_EQ(error.recoverySuggestion, admitted < kMostLayerDepth ? largerStack : noStack);
        }
    }
}

TEST(DeepDocument, WhatNoStackWouldOpenIsNotSavedAndTheFileIsKept) {
    Error error;
    ASSERT_TRUE(dataFromPrototype(testing::makeDeepPrototype(kMostLayerDepth, false), &error)) << error.failureReason;
    EXPECT_FALSE(dataFromPrototype(testing::makeDeepPrototype(kMostLayerDepth + 1, false), &error));
    EXPECT_EQ(error.code, -2);
    EXPECT_EQ(error.failureReason, "Its layers are nested more than 2400 levels deep.");
    EXPECT_EQ(error.recoverySuggestion,
              "Fablemark opens no document nested more than 2400 levels deep, whatever the stack limit.");

    // A document grown too deep keeps its file as it was.
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string path = files::appendingPathComponent(folder, "Deep.fmd");
    FMDocument document;
    document.setPrototype(testing::makeDeepPrototype(3, false));
    ASSERT_TRUE(document.writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
    const auto saved = files::readFile(path);
    document.setPrototype(testing::makeDeepPrototype(kMostLayerDepth + 1, false));
    EXPECT_FALSE(document.writeToURL(path, kFablemarkDocumentType, &error));
    EXPECT_EQ(error.failureReason, "Its layers are nested more than 2400 levels deep.");
    EXPECT_EQ(files::readFile(path), saved);
    EXPECT_EQ(files::contentsOfDirectory(folder)->size(), 1u) << "no temporary is left";
    files::removeItem(folder);
}

}  // namespace
}  // namespace fm
