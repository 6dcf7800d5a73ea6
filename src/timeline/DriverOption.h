#pragma once
// One entry of the driver editor's option list: an input (a layer's property that can drive others) and the
// driver it feeds, or no driver for a candidate input that drives nothing yet. Consecutive options with the same
// input form one group in the editor.
#include <cstdint>
#include <memory>

#include "model/FMLayer.h"
#include "model/FMLink.h"

namespace fm {

struct DriverOption {
    DriverOption() = default;
    // A candidate input without a driver.
    DriverOption(FMLayerPtr inputLayer, int64_t inputProperty)
        : layer(std::move(inputLayer)), property(inputProperty) {}
    // The option of a driver: its input layer and property.
    explicit DriverOption(const FMLinkPtr& driver)
        : layer(driver->inputLayer()), property(driver->inputProperty()), link(driver) {}

    FMLinkPtr driver() const { return link.lock(); }
    // Same input layer and property.
    bool sameInput(const DriverOption& other) const { return layer == other.layer && property == other.property; }

    FMLayerPtr layer;
    int64_t property = 0;
    // Held weakly: the list is rebuilt whenever the screen's drivers change.
    std::weak_ptr<FMLink> link;
    int64_t yOffset = 0;  // kept at 0
};

}  // namespace fm
