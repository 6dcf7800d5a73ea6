#pragma once
// Helpers for simulation tests: a prototype converted into a runtime document and played by a simulation,
// scripted input events, layers found by their model names, and traces of the runtime tree step by step compared
// with golden files (tests/engine/golden/simulation/<name>.txt; FABLEMARK_GOLDEN_OUT=<folder> writes each trace
// there too).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/Conversion.h"
#include "engine/Simulation.h"
#include "support/prototype_fixtures.h"
#include "util/StretchyBuffer.h"

namespace fm::simtest {

inline constexpr float kFrame = 1.0f / 60.0f;

inline InputEvent event(int32_t type, float x, float y, float dx = 0, float dy = 0) {
    return InputEvent{0, Vec2{x, y}, Vec2{dx, dy}, type};
}
inline InputEvent down(float x, float y) { return event(INPUT_DOWN, x, y); }
inline InputEvent drag(float x, float y) { return event(INPUT_DRAG, x, y); }
inline InputEvent move(float x, float y) { return event(INPUT_MOVE, x, y); }
inline InputEvent up(float x, float y) { return event(INPUT_UP, x, y); }
inline InputEvent wheel(float x, float y, float dx, float dy) { return event(INPUT_SCROLL, x, y, dx, dy); }

// Screens (white, 320 x 480 unless said) and plain layers with a fill, for tiny prototypes.
inline FMScreenPtr makeScreen(const std::string& name, CGSize size = {320, 480}) {
    auto screen = std::make_shared<FMScreen>(name, size);
    screen->setBackgroundColor(0xFFFFFFFFu);
    return screen;
}
inline FMLayerPtr makeBox(const std::string& name, CGPoint centre, CGSize size, FMColor colour) {
    auto layer = testing::makeLayer(name, centre, size);
    layer->setBackgroundColor(colour);
    return layer;
}

// One line per runtime layer in pre-order (component trees included), indented by depth.
inline std::string describeTree(const Simulation& sim, const std::unordered_map<const Layer*, std::string>& names) {
    std::string out;
    const Layer* top = sim.runtime_root;
    int depth = 0;
    for (const Layer* l = top; l;) {
        const Layer* design = map_get_ptr<const Layer>(&sim.runtime_to_design_map, l);
        auto it = design ? names.find(design) : names.end();
        char line[512];
        std::snprintf(line, sizeof line, "%*s%s%s x=%.3f y=%.3f s=%.3f a=%.3f o=%.3f", depth * 2, "",
                      it == names.end() ? "?" : it->second.c_str(), l->kind == LAYER_TEXT ? "(text)" : "", l->x, l->y,
                      l->scale, l->angle, l->opacity);
        out += line;
        if (l->kind != LAYER_COMPONENT) {
            std::snprintf(line, sizeof line, " w=%.3f h=%.3f bg=%08x", l->width, l->height, l->background_color);
            out += line;
        }
        if (l->kind == LAYER_BASIC &&
            (l->horz_ability || l->vert_ability || l->basic.content_offset_x || l->basic.content_offset_y)) {
            std::snprintf(line, sizeof line, " off=%.3f,%.3f", l->basic.content_offset_x, l->basic.content_offset_y);
            out += line;
        }
        if (l->kind == LAYER_TEXT) {
            std::snprintf(line, sizeof line, " font=%.3f", l->text.font_size);
            out += line;
        }
        out += "\n";
        // Pre-order through basic children and component roots.
        const Layer* child = l->kind == LAYER_BASIC       ? l->basic.first_child
                             : l->kind == LAYER_COMPONENT ? l->component
                                                          : nullptr;
        if (child) {
            l = child;
            ++depth;
            continue;
        }
        while (l && l != top && !l->next) {
            l = l->parent;
            --depth;
        }
        l = (l && l != top) ? l->next : nullptr;
    }
    return out;
}

// A prototype converted and played. The simulation stepped by `step` is `active` (the player's own, or a copy).
class Player {
public:
    RuntimeDocument doc{};
    DocumentMappings mappings;
    Simulation sim{};
    Simulation* active = &sim;
    std::unordered_map<const Layer*, std::string> names;  // design layer -> model name
    std::string trace;

    explicit Player(const FMPrototypePtr& prototype, MediaInterface media = {}) : media_(media) {
        document_init(&doc);
        Error error;
        converted = createDocumentFromFMDocument(prototype, &doc, &mappings, &error);
        map_for_each(&mappings.FMLayerToLayer, [&](uint64_t model, uint64_t design) {
            const auto* layer = reinterpret_cast<const FMLayer*>(uintptr_t(model));
            names[reinterpret_cast<const Layer*>(uintptr_t(design))] = layer->name().value_or("");
        });
    }
    ~Player() {
        if (copy_) sim_destroy(copy_.get());
        sim_destroy(&sim);
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool converted = false;

    Layer* design(const FMLayerPtr& model) { return map_get_ptr<Layer>(&mappings.FMLayerToLayer, model.get()); }

    // Shows the screen at once.
    void start(const FMLayerPtr& screen) {
        sim_init(&sim, &doc, media_);
        sim_transition_to(&sim, sim.runtime_root, design(screen), false);
    }
    // From now on a deep copy of the simulation is stepped instead.
    void switchToCopy() {
        copy_ = std::make_unique<Simulation>();
        *copy_ = Simulation{};
        sim_copy(copy_.get(), &sim);
        copy_->mediaInterface = media_;
        active = copy_.get();
    }

    // One step of `dt` with the events (stamped with the time the step ends at), recorded in the trace.
    uint32_t step(std::vector<InputEvent> events = {}, float dt = kFrame) {
        const float time = active->timestamp + dt;
        for (auto& e : events) e.time = time;
        const uint32_t result = sim_step(active, uint32_t(events.size()), events.data() ? events.data() : &none_, dt);
        record(events, result, dt, false);
        return result;
    }
    // A step without an event array (scrubbing).
    uint32_t scrub(float dt) {
        const uint32_t result = sim_step(active, 0, nullptr, dt);
        record({}, result, dt, true);
        return result;
    }
    // Steps of one frame until `done` or `limit` steps.
    template <class Done>
    int stepUntil(Done&& done, int limit = 600) {
        int n = 0;
        while (!done() && n < limit) {
            step();
            ++n;
        }
        return n;
    }

    // The first runtime layer (pre-order) that shows a design layer of this model name.
    Layer* layer(const std::string& name) const {
        const Layer* top = active->runtime_root;
        for (const Layer* l = top; l;) {
            const Layer* d = map_get_ptr<const Layer>(&active->runtime_to_design_map, l);
            auto it = d ? names.find(d) : names.end();
            if (it != names.end() && it->second == name) return const_cast<Layer*>(l);
            const Layer* child = l->kind == LAYER_BASIC       ? l->basic.first_child
                                 : l->kind == LAYER_COMPONENT ? l->component
                                                              : nullptr;
            if (child) {
                l = child;
                continue;
            }
            while (l && l != top && !l->next) l = l->parent;
            l = (l && l != top) ? l->next : nullptr;
        }
        return nullptr;
    }
    std::string shown() const {  // the name of the screen the root shows
        const Layer* d = map_get_ptr<const Layer>(&active->runtime_to_design_map, active->runtime_root);
        auto it = d ? names.find(d) : names.end();
        return it == names.end() ? "?" : it->second;
    }
    void note(const std::string& text) { trace += "# " + text + "\n"; }

private:
    MediaInterface media_;
    std::unique_ptr<Simulation> copy_;
    InputEvent none_{};
    int steps_ = 0;

    void record(const std::vector<InputEvent>& events, uint32_t result, float dt, bool scrubbing) {
        char head[256];
        std::snprintf(head, sizeof head, "step %d dt=%.4f t=%.4f result=%#x%s", ++steps_, dt, active->timestamp, result,
                      scrubbing ? " scrub" : "");
        trace += head;
        static const char* kTypes[] = {"down", "move", "up", "drag", "wheel"};
        for (const auto& e : events) {
            char text[128];
            std::snprintf(text, sizeof text, " %s(%.2f,%.2f)", e.type >= 0 && e.type <= 4 ? kTypes[e.type] : "?",
                          e.location.x, e.location.y);
            trace += text;
        }
        trace += "\n" + describeTree(*active, names);
    }
};

// Compares a trace with its golden file.
inline void expectGolden(const std::string& name, const std::string& actual) {
    if (const char* out = std::getenv("FABLEMARK_GOLDEN_OUT")) {
        std::ofstream(std::string(out) + "/" + name + ".txt", std::ios::binary) << actual;
    }
    const std::string path = std::string(FABLEMARK_SOURCE_DIR) + "/tests/engine/golden/simulation/" + name + ".txt";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no golden trace " << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string expected = buffer.str();
    if (expected == actual) return;
    std::istringstream a(actual), e(expected);
    std::string la, le;
    int line = 0;
    while (true) {
        const bool ga = bool(std::getline(a, la)), ge = bool(std::getline(e, le));
        ++line;
        if (!ga && !ge) break;
        if (!ga || !ge || la != le) {
            ADD_FAILURE() << name << ": trace differs from " << path << " at line " << line << "\n  expected: " << le
                          << "\n  actual:   " << la;
            return;
        }
    }
}

}  // namespace fm::simtest
