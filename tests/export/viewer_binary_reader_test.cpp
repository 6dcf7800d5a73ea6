// The reader of the viewer binary against the conversion from the model: what the writer writes, the reader reads
// back to the runtime document the conversion makes of the same prototype. And hostile files: refused, never a
// crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "engine/Conversion.h"
#include "engine/Simulation.h"
#include "engine/ViewerBinaryReader.h"
#include "export/ViewerBinary.h"
#include "export_support.h"
#include "model/FMScreen.h"
#include "platform/gl/GLContext.h"
#include "platform/text/TextFont.h"
#include "support/prototype_media.h"
#include "support/thread_stack.h"
#include "util/StretchyBuffer.h"

namespace fm {
namespace {

using namespace fm::testing;

// Index 0 stands for "no string", as does an index past the table or a null entry; each of these
// gives an empty string, so a nameless read layer compares equal to a model layer whose name() is
// absent once that is turned into "" with value_or.
std::string nameOf(const RuntimeDocument& doc, uint32_t index) {
    if (index == 0 || index >= uint32_t(sb_count(doc.strings_sb)) || !doc.strings_sb[index]) return {};
    return doc.strings_sb[index];
}

// The conversion's runtime document and the reader's, side by side, with the layers of one paired with the other.
struct RoundTrip {
    FMPrototypePtr prototype;
    // Value-initialised here, filled by document_init in the constructor and released by
    // document_destroy in the destructor, so a RoundTrip whose run() stops early still tears down
    // a valid document.
    RuntimeDocument converted{};
    // The conversion's mappings; run() reads FMLayerToLayer (model layer as key, converted layer
    // as value, both stored as uint64_t) to build `model`, and the rich test reads
    // retained_FMImages_sb.
    DocumentMappings mappings;
    ViewerDocument read;
    // Filled only by pairTrees, so it holds every layer reachable from a screen root; to() looks
    // layers up here and throws for any converted layer left unpaired.
    std::map<const Layer*, const Layer*> pair;     // converted layer -> read layer
    // The inverse of mappings.FMLayerToLayer, built in run(); expectSameLayers calls at() on it,
    // so every paired converted layer needs a model layer.
    std::map<const Layer*, const FMLayer*> model;  // converted layer -> model layer

    explicit RoundTrip(FMPrototypePtr p) : prototype(std::move(p)) { document_init(&converted); }
    ~RoundTrip() {
        // Both destroy calls run between this push and the pop, with the mappings destroyed before
        // the document.
        pushFablemarkGLContext();
        mappings_destroy(&mappings);
        document_destroy(&converted);
        popFablemarkGLContext();
    }

    // Converts the model, exports the same prototype, reads the file back, pairs the two layer
    // trees and checks the entry screen. A failed ASSERT returns from run() only, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE before comparing.
    void run() {
        Error error;
        ASSERT_TRUE(createDocumentFromFMDocument(prototype, &converted, &mappings, &error)) << error.message();
        const ExportResult written = exportPrototype(prototype);
        ASSERT_TRUE(written.ok) << written.error.message();
        const auto bytes = readFileBytes(written.path);
        std::string reason;
        ASSERT_TRUE(readViewerBinary(bytes.data(), bytes.size(), &read, &reason)) << reason;
        map_for_each(&mappings.FMLayerToLayer, [&](uint64_t key, uint64_t value) {
            // Keys and values come back as integers; casting them to pointers turns the
            // model-to-converted map around into converted-to-model.
            model[reinterpret_cast<const Layer*>(uintptr_t(value))] = reinterpret_cast<const FMLayer*>(uintptr_t(key));
        });
        // Screens pair up by name (the fixtures name every screen differently), their trees child by child.
        std::map<std::string, const Layer*> readRoots;
        for (int32_t i = 0; i < sb_count(read.doc.artboards_sb); ++i) {
            const Layer* root = read.doc.artboards_sb[i];
            // emplace reports false for a name already present, so two read screens sharing a name
            // fail here instead of one replacing the other in the map.
            ASSERT_TRUE(readRoots.emplace(nameOf(read.doc, root->name_index), root).second);
        }
        // With equal counts, unique read names and every converted screen found by name, each read
        // screen is paired exactly once.
        ASSERT_EQ(sb_count(converted.artboards_sb), sb_count(read.doc.artboards_sb));
        for (int32_t i = 0; i < sb_count(converted.artboards_sb); ++i) {
            const Layer* root = converted.artboards_sb[i];
            // A converted screen whose model layer has no name is looked up as "", which matches a
            // read screen whose name index is 0.
            const auto found = readRoots.find(model.at(root)->name().value_or(""));
            ASSERT_NE(found, readRoots.end()) << model.at(root)->name().value_or("");
            pairTrees(root, found->second);
        }
        // The entry screen must be the read counterpart of the converted layer made from the
        // model's first screen; pair.at throws if that layer was never paired.
        EXPECT_EQ(read.entryScreen,
                  pair.at(map_get_ptr<Layer>(&mappings.FMLayerToLayer, prototype->screens()[0].get())));
    }

    // Walks both trees in lockstep, children through `next`. Only basic layers have their children
    // walked; other kinds are paired and compared by kind alone. Example: converted children A, B
    // against read A', B', C' pair A with A' and B with B', then leave rc at C' and fail on "more
    // children".
    void pairTrees(const Layer* c, const Layer* r) {
        pair[c] = r;
        ASSERT_EQ(c->kind, r->kind);
        if (c->kind != LAYER_BASIC) return;
        const Layer* rc = r->basic.first_child;
        for (const Layer* cc = c->basic.first_child; cc; cc = cc->next, rc = rc->next) {
            // Returning here on a null rc keeps the loop from reading rc->next through a null
            // pointer.
            ASSERT_NE(rc, nullptr) << "fewer children";
            pairTrees(cc, rc);
        }
        ASSERT_EQ(rc, nullptr) << "more children";
    }

    // A null layer maps to null, so a root's missing parent or a missing component compares equal
    // on both sides.
    const Layer* to(const Layer* c) const { return c ? pair.at(c) : nullptr; }
};

void expectSameInfo(const AnimationInfo* c, const AnimationInfo* r, const std::string& where) {
    // The shared default info is compared by address: if either side points at it, both must, and
    // no fields are compared.
    if (c == &kDefaultAnimationInfo || r == &kDefaultAnimationInfo) {
        EXPECT_EQ(c == &kDefaultAnimationInfo, r == &kDefaultAnimationInfo) << where;
        return;
    }
    EXPECT_EQ(c->kind, r->kind) << where;
    EXPECT_EQ(c->delay, r->delay) << where;
    if (c->kind == ANIMATION_SPRING) {
        EXPECT_EQ(c->stiffness, r->stiffness) << where;
        EXPECT_EQ(c->damping, r->damping) << where;
    } else {
        // Non-spring kinds are compared by duration and the four x1, y1, x2, y2 values; spring
        // kinds only by stiffness and damping, with delay compared for every kind.
        EXPECT_EQ(std::make_tuple(c->duration, c->x1, c->y1, c->x2, c->y2),
                  std::make_tuple(r->duration, r->x1, r->y1, r->x2, r->y2))
            << where;
    }
}

void expectSameLayers(RoundTrip& t) {
    for (const auto& [c, r] : t.pair) {
        const FMLayer* m = t.model.at(c);
        // Tags each failure with the model name, so a failing layer can be found in the fixture.
        const std::string where = "layer " + m->name().value_or("(no name)");
        EXPECT_EQ(std::make_tuple(c->x, c->y, c->scale, c->angle, c->opacity),
                  std::make_tuple(r->x, r->y, r->scale, r->angle, r->opacity))
            << where;
        EXPECT_EQ(c->flags, r->flags) << where;
        EXPECT_EQ(t.to(c->parent), r->parent) << where;
        EXPECT_EQ(m->name().value_or(""), nameOf(t.read.doc, r->name_index)) << where;
        // A component layer's target is compared through the pairing. Every other kind compares
        // size, shadow and colours instead.
        if (c->kind == LAYER_COMPONENT) {
            EXPECT_EQ(t.to(c->component), r->component) << where;
        } else {
            // A shadow without colour is written without radius: it draws nothing either way.
            const float shadowRadius = (c->shadow_color >> 24) ? c->shadow_radius : 0.0f;
            EXPECT_EQ(std::make_tuple(c->width, c->height, c->shadow_offset_x, c->shadow_offset_y, shadowRadius,
                                      c->background_color, c->shadow_color),
                      std::make_tuple(r->width, r->height, r->shadow_offset_x, r->shadow_offset_y, r->shadow_radius,
                                      r->background_color, r->shadow_color))
                << where;
        }
        if (c->kind == LAYER_BASIC) {
            const LayerBasic& a = c->basic;
            const LayerBasic& b = r->basic;
            EXPECT_EQ(std::make_tuple(a.content_offset_x, a.content_offset_y, a.media_time, a.media_volume,
                                      a.corner_radius, a.border_width, a.border_color, a.asset_index),
                      std::make_tuple(b.content_offset_x, b.content_offset_y, b.media_time, b.media_volume,
                                      b.corner_radius, b.border_width, b.border_color, b.asset_index))
                << where;
        }
        if (c->kind == LAYER_TEXT) {
            // The converted text has its line breaks normalised before comparison; the read text
            // is taken as it is stored.
            EXPECT_EQ(normalizeLineBreaks(nameOf(t.converted, c->text.text_index)),
                      nameOf(t.read.doc, r->text.text_index))
                << where;
            EXPECT_EQ(c->text.font_size, r->text.font_size) << where;
            EXPECT_EQ(c->text.alignment, r->text.alignment) << where;
            // The file names the font the model's family resolved to.
            const auto font = TextFont::withName(t.converted.fonts_sb[c->text.font_index].name, 12);
            EXPECT_EQ(font->postScriptName(), t.read.doc.fonts_sb[r->text.font_index].name) << where;
        }
        const auto* ct = map_get_ptr<AnimationTable>(&t.converted.layer_to_animation_table_map, c);
        const auto* rt = map_get_ptr<AnimationTable>(&t.read.doc.layer_to_animation_table_map, r);
        // Every paired layer needs an animation table in both documents; this ASSERT ends the
        // whole comparison at the first layer that lacks one.
        ASSERT_TRUE(ct && rt) << where;
        EXPECT_EQ(ct->frozen_mask, rt->frozen_mask) << where;
        // Slots are reported 1-based in the failure text.
        for (int s = 0; s < kAnimationTableSlots; ++s)
            expectSameInfo(ct->infos[s], rt->infos[s], where + " slot " + std::to_string(s + 1));
    }
}

// The transitions pair up one to one: the same mapped source, destination and built-in trigger, and message string
// indexes that correspond one to one (the conversion keeps no text for messages, so their indexes are compared).
void expectSameTransitions(RoundTrip& t) {
    using Shape = std::tuple<const Layer*, const Layer*, int32_t>;
    // Read transitions wait here until claimed. std::min(trigger, 0) leaves a non-positive trigger
    // as it is and folds every positive one into 0, so transitions triggered by different message
    // indexes share a key and are told apart by `fits`.
    std::multimap<Shape, const Transition*> unmatched;
    for (int32_t i = 0; i < sb_count(t.read.doc.all_transitions_sb); ++i) {
        const Transition* r = t.read.doc.all_transitions_sb[i];
        unmatched.emplace(Shape(r->source, r->destination, std::min(r->trigger_message, 0)), r);
    }
    std::map<uint32_t, uint32_t> forward, backward;  // converted message index <-> read message index
    // c and r fit when c is already bound to r, or when neither is bound yet. Example: with
    // forward {3: 5} and backward {5: 3}, fits(3, 5) and fits(4, 6) hold, while fits(3, 6) and
    // fits(4, 5) fail.
    auto fits = [&](uint32_t c, uint32_t r) {
        auto f = forward.find(c);
        auto b = backward.find(r);
        return f != forward.end() ? f->second == r : b == backward.end();
    };
    for (int32_t i = 0; i < sb_count(t.converted.all_transitions_sb); ++i) {
        const Transition* c = t.converted.all_transitions_sb[i];
        // A non-positive trigger becomes 0 here, so every built-in trigger binds the index 0 to 0
        // in the maps.
        const uint32_t cTrigger = uint32_t(std::max(c->trigger_message, 0));
        auto [it, end] = unmatched.equal_range(
            Shape(t.to(c->source), t.to(c->destination), std::min(c->trigger_message, 0)));
        // Takes the first candidate whose trigger and sent-message indexes both fit; a candidate
        // is never given back once chosen.
        for (; it != end; ++it) {
            const uint32_t rTrigger = uint32_t(std::max(it->second->trigger_message, 0));
            if (fits(cTrigger, rTrigger) && fits(c->sent_message, it->second->sent_message)) break;
        }
        ASSERT_NE(it, end) << "transition " << i << " of the conversion has no counterpart";
        const uint32_t rTrigger = uint32_t(std::max(it->second->trigger_message, 0));
        // Both directions are recorded, so later transitions must keep this correspondence one to
        // one.
        forward[cTrigger] = rTrigger, backward[rTrigger] = cTrigger;
        forward[c->sent_message] = it->second->sent_message, backward[it->second->sent_message] = c->sent_message;
        // Erasing the claimed transition means each read transition pairs at most once, and
        // anything left over at the end is an extra read transition.
        unmatched.erase(it);
    }
    EXPECT_TRUE(unmatched.empty());
}

using DriverKey = std::tuple<const Layer*, const Layer*, uint8_t, uint8_t, std::vector<float>, std::vector<uint32_t>>;
// Each driver becomes a key of mapped input and output layers, property offsets, input keyframes
// and output values taken through `.u`, so floats are compared bit for bit. The multiset makes
// driver order irrelevant but keeps duplicate counts.
std::multiset<DriverKey> driversOf(const RuntimeDocument& doc, const std::function<const Layer*(const Layer*)>& to) {
    std::multiset<DriverKey> keys;
    for (int32_t i = 0; i < sb_count(doc.drivers_sb); ++i) {
        const Driver* d = doc.drivers_sb[i];
        std::vector<uint32_t> outputs;
        // Only the first num_keyframes outputs count, matching the input keyframes copied below.
        for (uint64_t k = 0; k < d->num_keyframes; ++k) outputs.push_back(d->output_values[k].u);
        keys.emplace(to(d->input_layer), to(d->output_layer), d->input_property_offset, d->output_property_offset,
                     std::vector<float>(d->input_keyframes, d->input_keyframes + d->num_keyframes), outputs);
    }
    return keys;
}

void expectSameDocument(RoundTrip& t) {
    expectSameLayers(t);
    // The read document's layers are already read layers, so they map to themselves, while
    // converted layers go through the pairing.
    auto same = [](const Layer* l) { return l; };
    auto mapped = [&](const Layer* l) { return t.to(l); };
    expectSameTransitions(t);
    EXPECT_EQ(driversOf(t.converted, mapped), driversOf(t.read.doc, same));
    // Every trigger map and the hover and message lists hold the same transitions.
    for (int32_t code = TRIGGER_LONG_PRESS; code <= TRIGGER_TAP; ++code) {
        // Codes are walked from TRIGGER_LONG_PRESS through TRIGGER_TAP. Counts are compared only
        // where both documents have a map for the code; a map missing on one side is not checked.
        Map* c = document_trigger_map(&t.converted, code);
        Map* r = document_trigger_map(&t.read.doc, code);
        if (c && r) EXPECT_EQ(map_count(c), map_count(r)) << "trigger " << code;
    }
    EXPECT_EQ(sb_count(t.converted.hover_transitions_sb), sb_count(t.read.doc.hover_transitions_sb));
    EXPECT_EQ(sb_count(t.converted.message_transitions_sb), sb_count(t.read.doc.message_transitions_sb));
    // Screens of one component share an identity, and only they.
    for (const auto& [c1, r1] : t.pair)
        for (const auto& [c2, r2] : t.pair) {
            // Only roots take part, meaning screens and component screens.
            if (c1->parent || c2->parent) continue;
            // Two converted screens share a component id exactly when their read counterparts do.
            // Example: converted roots both mapped to one id require read roots that map to one id
            // too; if only one of them has an id, the read pair must differ as well.
            EXPECT_EQ(map_get(&t.converted.artboard_to_component_id_map, c1) ==
                          map_get(&t.converted.artboard_to_component_id_map, c2),
                      map_get(&t.read.doc.artboard_to_component_id_map, r1) ==
                          map_get(&t.read.doc.artboard_to_component_id_map, r2));
        }
    // Assets are compared index by index, so the reader must keep the conversion's asset order.
    ASSERT_EQ(sb_count(t.converted.assets_sb), sb_count(t.read.doc.assets_sb));
    for (int32_t i = 0; i < sb_count(t.converted.assets_sb); ++i) {
        const Asset& c = t.converted.assets_sb[i];
        const Asset& r = t.read.doc.assets_sb[i];
        EXPECT_EQ(std::make_tuple(c.kind, c.image.pixel_width, c.image.pixel_height),
                  std::make_tuple(r.kind, r.image.pixel_width, r.image.pixel_height))
            << "asset " << i + 1;
        // Durations agree to a thousandth of a second rather than exactly.
        EXPECT_NEAR(c.duration, r.duration, 1e-3) << "asset " << i + 1;
    }
}

TEST(ViewerBinaryReader, ReadsBackWhatTheConversionMakesOfComponentsDriversTextAndMedia) {
    RoundTrip t(makeRichPrototype(makeFixtureMedia()).root);
    ASSERT_NO_FATAL_FAILURE(t.run());
    expectSameDocument(t);
    // The media travel whole: the picture's pixels and the video's file.
    const ViewerAsset* picture = nullptr;
    const ViewerAsset* video = nullptr;
    for (const ViewerAsset& a : t.read.assets) {
        if (a.kind == ASSET_IMAGE) picture = &a;
        if (a.kind == ASSET_VIDEO) video = &a;
    }
    ASSERT_TRUE(picture && video);
    // The read picture's PNG bytes must equal the first retained model image's PNG, or an empty
    // vector when that image has none.
    EXPECT_EQ(picture->png, t.mappings.retained_FMImages_sb[0]->pngData().value_or(std::vector<uint8_t>()));
    EXPECT_FALSE(video->media.empty());
    EXPECT_FALSE(video->png.empty());
    // Text comes with prepared glyphs: every code point of the title maps to a glyph of some font.
    std::set<uint32_t> mapped;
    for (const ViewerFont& f : t.read.fonts)
        for (const ViewerLigature& l : f.ligatures)
            for (uint32_t c : l.codePoints) mapped.insert(c);
    // The four code points run from ASCII to beyond the Basic Multilingual Plane; each must appear
    // in some ligature of some read font.
    for (uint32_t c : {uint32_t('H'), 0xE9u, 0x6F22u, 0x1F600u}) EXPECT_TRUE(mapped.count(c)) << std::hex << c;
    // At least one font must come as an atlas that carries a non-empty PNG.
    EXPECT_TRUE(std::any_of(t.read.fonts.begin(), t.read.fonts.end(),
                            [](const ViewerFont& f) { return f.kind == VIEWER_FONT_ATLAS && !f.atlasPng.empty(); }));
}

TEST(ViewerBinaryReader, ReadsBackLargeDocumentsAndTheProjectsDocumentFile) {
    {
        // The inner block ends this RoundTrip, and with it its converted document and mappings,
        // before the project file is read.
        RoundTrip t(makeLargePrototype(6, 400));
        ASSERT_NO_FATAL_FAILURE(t.run());
        expectSameDocument(t);
    }
    FMDocument document;
    Error error;
    // The project's own document file is read from the source tree, so this test depends on that
    // file being present.
    ASSERT_TRUE(document.readFromURL(std::string(FABLEMARK_SOURCE_DIR) + "/tests/app/Smoke.fmd", "", &error))
        << error.message();
    RoundTrip t(document.prototype());
    ASSERT_NO_FATAL_FAILURE(t.run());
    expectSameDocument(t);
}

// ---- hostile files ----

// A small valid file: a screen with a child, and a component screen whose instance sits in the first screen.
Bytes layerRecord(uint32_t parent, uint16_t asset = 0, uint16_t name = 0) {
    Bytes b;
    // Every layer record carries the same fixed values; only parent, asset and name vary between
    // records.
    for (float v : {10.f, 20.f, 100.f, 50.f, 0.f, 0.f, 0.f, 1.f, 0.f}) b.f32(v);
    b.u32(0xFF0000FF).f32(1).f32(0).u32(0).f32(0).f32(0).f32(0).u32(0).u32(0).u32(0).u32(parent);
    b.u8(0).u16(asset).u16(name).f32(0).f32(1).u32(0).u8(0).u8(0);
    return b;
}

// The defaults make a file that reads. Each refusal case changes one field, so the reason it gets
// names that single broken rule.
struct FileParts {
    std::vector<uint32_t> parents{0, 0, 2, 0};
    std::vector<std::pair<uint32_t, uint32_t>> instances{{3, 2}};
    std::vector<std::pair<uint32_t, uint16_t>> componentMap{{2, 1}};
    uint32_t version = 8;
    uint16_t nameOfLayer1 = 1;
    uint32_t tapSource = 1, tapDestination = 0;
    // Counts the first table entry too: 2 writes "dummy" and one "Name", which name index 1 points
    // at, while a name index of 2 points past the table.
    uint16_t stringCount = 2;
    std::vector<uint8_t> trailing;

    std::vector<uint8_t> bytes() const {
        Bytes b;
        // The second u32 is the build number, read back as 7 below.
        b.u8(0x89).text("Fablemark").u32(version).u32(7);
        b.u32(uint32_t(parents.size()));
        for (size_t i = 0; i < parents.size(); ++i) {
            const Bytes l = layerRecord(parents[i], 0, i == 1 ? nameOfLayer1 : 0);
            b.data.insert(b.data.end(), l.data.begin(), l.data.end());
        }
        b.u32(uint32_t(instances.size()));
        for (auto [i, s] : instances) b.u32(i).u32(s);
        b.u32(uint32_t(componentMap.size()));
        for (auto [s, n] : componentMap) b.u32(s).u16(n);
        b.u32(0);                                                         // text layers
        b.u32(0);                                                         // fonts
        b.u16(0);                                                         // assets
        b.u32(1).u8(1).u32(tapSource).u32(tapDestination).u16(0).u16(0);  // a tap back to the first screen
        b.u32(stringCount).u32(5).text("dummy");
        // Each string is preceded by its byte length, 4 for "Name" as 5 for "dummy".
        for (uint16_t i = 1; i < stringCount; ++i) b.u32(4).text("Name");
        b.u32(0);  // drivers
        b.data.insert(b.data.end(), trailing.begin(), trailing.end());
        return b.data;
    }
};

TEST(ViewerBinaryReader, AHandMadeFileReadsAndEveryBrokenRuleIsRefused) {
    {
        ViewerDocument d;
        std::string reason;
        // The untouched parts must read, which shows that every refusal below comes from the one
        // change it makes.
        const auto bytes = FileParts{}.bytes();
        ASSERT_TRUE(readViewerBinary(bytes.data(), bytes.size(), &d, &reason)) << reason;
        EXPECT_EQ(d.buildNumber, 7u);
        EXPECT_EQ(d.layers[3]->kind, LAYER_COMPONENT);
        EXPECT_EQ(d.layers[3]->component, d.layers[2]);
        // Layer 1's tap leads to the entry screen, so the default tapDestination of 0 names that
        // screen.
        EXPECT_EQ(map_get_ptr<Transition>(&d.doc.layer_to_tap_map, d.layers[1])->destination, d.entryScreen);
        EXPECT_STREQ(d.doc.strings_sb[d.layers[1]->name_index], "Name");
    }
    struct Case {
        const char* what;
        std::function<void(FileParts&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"another version", [](FileParts& f) { f.version = 9; }, "another version"},
        {"a parent after its child", [](FileParts& f) { f.parents[1] = 3; }, "parent"},
        {"a child of an instance", [](FileParts& f) { f.parents.push_back(3); }, "inside a text layer or a component"},
        {"a component showing itself", [](FileParts& f) { f.parents[3] = 2; }, "shows itself"},
        {"two components showing each other",
         [](FileParts& f) {
             f.parents = {0, 1, 2, 1, 2};  // instance 3 in screen 1 shows 2, instance 4 in screen 2 shows 1
             f.instances = {{3, 2}, {4, 1}};
             f.componentMap = {{1, 1}, {2, 2}};
             f.tapSource = 0;
         },
         "shows itself"},
        {"an instance of a layer that is no screen",
         [](FileParts& f) {
             f.instances = {{3, 1}};
         },
         "misplaced"},
        {"a missing name", [](FileParts& f) { f.nameOfLayer1 = 2; }, "missing text"},
        {"a transition from a missing layer", [](FileParts& f) { f.tapSource = 4; }, "missing layer"},
        {"an empty string table", [](FileParts& f) { f.stringCount = 0; }, "string table"},
        {"bytes after the end", [](FileParts& f) { f.trailing = {0}; }, "after its last section"},
    };
    for (const Case& c : cases) {
        FileParts parts;
        c.change(parts);
        const auto bytes = parts.bytes();
        ViewerDocument d;
        std::string reason;
        EXPECT_FALSE(readViewerBinary(bytes.data(), bytes.size(), &d, &reason)) << c.what;
        // The reason only has to contain the expected phrase, not equal it.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        // After a refusal the string table holds just one entry and there is no entry screen, so
        // nothing of a half-read file is kept.
        EXPECT_EQ(sb_count(d.doc.strings_sb), 1) << c.what;
        EXPECT_EQ(d.entryScreen, nullptr) << c.what;
    }
}

TEST(ViewerBinaryReader, EveryTruncationOfARealFileIsRefused) {
    const ExportResult written = exportPrototype(makeRichPrototype().root);
    ASSERT_TRUE(written.ok);
    const auto bytes = readFileBytes(written.path);
    // Tries every prefix from the empty one up to one byte short; each must fail with a reason.
    for (size_t length = 0; length < bytes.size(); ++length) {
        // Copying into a vector of exactly the prefix length makes any read past the end land
        // outside the allocation, where ASan reports it.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));  // exact size for ASan
        ViewerDocument d;
        std::string reason;
        ASSERT_FALSE(readViewerBinary(cut.data(), cut.size(), &d, &reason)) << length;
        ASSERT_FALSE(reason.empty()) << length;
    }
}

// The read document plays: a tap on the first screen's source runs its transition.
TEST(ViewerBinaryReader, TheReadDocumentPlaysATap) {
    auto prototype = std::make_shared<FMPrototype>();
    auto one = std::make_shared<FMScreen>("One", CGSize{200, 100});
    auto two = std::make_shared<FMScreen>("Two", CGSize{200, 100});
    auto button = makeLayer("Button", {100, 50}, {80, 40});
    one->addSublayer(button);
    prototype->addScreen(one);
    prototype->addScreen(two);
    appendTransition(prototype, makeEvent(0, button, two));
    const ExportResult written = exportPrototype(prototype);
    ASSERT_TRUE(written.ok);
    const auto bytes = readFileBytes(written.path);
    ViewerDocument d;
    std::string reason;
    ASSERT_TRUE(readViewerBinary(bytes.data(), bytes.size(), &d, &reason)) << reason;
    Simulation sim{};
    sim_init(&sim, &d.doc, MediaInterface{});
    sim_transition_to(&sim, sim.runtime_root, d.entryScreen, false);
    // A press and release inside a single step of 0.05 s.
    const InputEvent tap[] = {{0.01f, {0, 0}, {0, 0}, INPUT_DOWN}, {0.02f, {0, 0}, {0, 0}, INPUT_UP}};
    sim_step(&sim, 2, tap, 0.05f);
    // 100 steps of 1/60 s, about 1.67 s, give the transition time to finish before the root is
    // checked.
    for (int i = 0; i < 100; ++i) sim_step(&sim, 0, nullptr, 1.0f / 60);
    // The root now shows the design layer named "Two".
    EXPECT_STREQ(d.doc.strings_sb[sim_design_layer(&sim, sim.runtime_root)->name_index], "Two");
    sim_destroy(&sim);
}

TEST(ViewerBinaryReader, TheDeepestAdmittedDocumentExportsOnASmallStackAndTheViewerReadsItNoDeeper) {
    // What `ulimit -s 1024` gives the export queue's threads and the viewer's main thread.
    constexpr size_t kSmallStack = size_t(1) << 20;
    // The deepest layer nesting admitted for a 1 MiB stack.
    const size_t admitted = admittedLayerDepthForStack(kSmallStack);
    for (bool component : {false, true}) {
        SCOPED_TRACE(component ? "through a component" : "one tree");
        FMDocument document;
        document.setPrototype(makeDeepPrototype(admitted, component));
        const std::string path = scratchPath("deep.fmv");
        bool exported = false;
        Error error;
        // The export runs on a thread with eight times the small stack, so going past the limit is
        // measured rather than crashing, and the bytes used must still fit within the small stack
        // minus kLayerWalkStackReserve.
        const size_t used = stackUsedOnThread(8 * kSmallStack, [&] {
            exported = exportBinaryV2(document, path, nullptr, nullptr, &error);
        });
        ASSERT_TRUE(exported) << error.message();
        EXPECT_LE(used, kSmallStack - kLayerWalkStackReserve) << admitted << " levels take " << used << " bytes";
        const auto bytes = readFileBytes(path);
        for (uint32_t most : {uint32_t(admitted), uint32_t(admitted - 1)}) {
            ViewerDocument read;
            std::string reason;
            // The reader's depth limit is passed as `most`: reading succeeds at the admitted depth
            // and fails one level below it, with the depth reason.
            EXPECT_EQ(readViewerBinary(bytes.data(), bytes.size(), &read, &reason, most), most == admitted) << most;
            if (most < admitted) EXPECT_EQ(reason, "The layers are nested deeper than the viewer can show.");
        }
    }
}

}  // namespace
}  // namespace fm
