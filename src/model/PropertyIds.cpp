#include "model/PropertyIds.h"

#include <cstdio>

#include <iostream>

#include "platform/foundation/Text.h"

namespace fm {

const char* propertyNameForValueType(int64_t propertyId) {
    switch (propertyId) {
        case 1: return "Center X";
        case 2: return "Center Y";
        case 3: return "Angle";
        case 4: return "Scale";
        case 5: return "Width";
        case 6: return "Height";
        case 7: return "Opacity";
        case 9: return "Fill Color";
        case 10: return "Scroll X";
        case 11: return "Scroll Y";
        case 12: return "Horizontal Behavior";
        case 14: return "Mask Sublayers";
        case 19: return "Vertical Behavior";
        case 22: return "Radius";
        case 23: return "Font Size";
        case 24: return "Stroke Width";
        case 25: return "Stroke Color";
        case 26: return "Shadow X";
        case 27: return "Shadow Y";
        case 28: return "Shadow Blur";
        case 29: return "Shadow Color";
        case 30: return "Media";
        case 31: return "Text";
        case 32: return "Anchor X";
        case 33: return "Anchor Y";
        case 34: return "Media Time";
        case 35: return "Component Artboard";
        case 36: return "Media Paused";
        case 37: return "Media Volume";
        default: return "";
    }
}

static bool isValidPropertyId(int64_t propertyId) {
    return propertyId >= 0 && propertyId < 64 && ((kValidPropertyIdMask >> propertyId) & 1);
}

bool isPackedProperty(int64_t propertyId) {
    if (!isValidPropertyId(propertyId)) {
        std::printf("unknown property: %li\n", long(propertyId));
        std::fflush(stdout);
        return true;
    }
    return propertyId == PropertyId::FillColor || propertyId == PropertyId::StrokeColor ||
           propertyId == PropertyId::ShadowColor;
}

std::string stringForValueType(int64_t propertyId) {
    const char* name = propertyNameForValueType(propertyId);
    if (*name) return localized(name);
    // The format comes from our own table; only the English form with one %li is used.
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown type: %li", long(propertyId));
    return buf;
}

void setMaskBit(uint64_t* mask, int64_t propertyId, bool on) {
    if (!mask || propertyId < 1 || propertyId > PropertyId::Last) return;
    uint64_t bit = uint64_t(1) << (propertyId - 1);
    if (on)
        *mask |= bit;
    else
        *mask &= ~bit;
}

bool readMaskBit(uint64_t mask, int64_t propertyId) {
    if (propertyId < 1 || propertyId > PropertyId::Last) return false;
    return (mask >> (propertyId - 1)) & 1;
}

bool isScrollableBehavior(int64_t behavior) { return behavior == Behavior::Scroll || behavior == Behavior::Page; }

}  // namespace fm
