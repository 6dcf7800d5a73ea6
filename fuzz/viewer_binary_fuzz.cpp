// Feeds arbitrary bytes to the viewer binary reader; whatever it accepts must play: the simulation shows the
// first screen and takes a tap, a drag and a wheel turn on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/Simulation.h"
#include "engine/ViewerBinaryReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fm::ViewerDocument document;
    std::string reason;
    if (!fm::readViewerBinary(data, size, &document, &reason)) return 0;
    fm::Simulation sim{};
    fm::sim_init(&sim, &document.doc, fm::MediaInterface{});
    fm::sim_transition_to(&sim, sim.runtime_root, document.entryScreen, false);
    const fm::InputEvent events[] = {
        {0.01f, {0, 0}, {0, 0}, fm::INPUT_DOWN},  {0.02f, {5, 5}, {0, 0}, fm::INPUT_DRAG},
        {0.03f, {5, 5}, {0, 0}, fm::INPUT_UP},    {0.04f, {0, 0}, {0, 12}, fm::INPUT_SCROLL},
        {0.05f, {-3, 2}, {0, 0}, fm::INPUT_MOVE},
    };
    fm::sim_step(&sim, 5, events, 0.06f);
    for (int i = 0; i < 4; ++i) fm::sim_step(&sim, 0, nullptr, 0.25f);
    fm::sim_destroy(&sim);
    return 0;
}
