/*
 * Answers the name, colour flag and frozen-mask bit of a property id by expanding each row of
 * FM_LAYER_PROPERTIES into a `case` of a switch, so every id of the table is handled and any other
 * id falls to the default. isPackedProperty checks the id against kValidPropertyIdMask first, and
 * stringForValueType localises the name the switch answers.
 */
#include "model/PropertyIds.h"

#include <cstdio>

#include "platform/foundation/Text.h"

namespace fm {

// clang-format off
#define FM_RUNTIME_PROPERTY_NAME(name, id, index, slot, field, packed, title) case id: return title;
// Both row kinds expand to `case id: return title;`, so runtime and model-only rows alike have
// names; the None row answers "" for id 0.
#define FM_MODEL_PROPERTY_NAME(name, id, title) case id: return title;
// clang-format on

const char* propertyNameForValueType(int64_t propertyId) {
    switch (propertyId) {
        FM_LAYER_PROPERTIES(FM_RUNTIME_PROPERTY_NAME, FM_MODEL_PROPERTY_NAME)
    default: return "";
    }
}
#undef FM_RUNTIME_PROPERTY_NAME
#undef FM_MODEL_PROPERTY_NAME

// clang-format off
#define FM_PROPERTY_PACKED(name, id, index, slot, field, packed, title) case id: return packed;
// clang-format on
bool isColorProperty(int64_t propertyId) {
    switch (propertyId) {
        // Model-only rows expand to nothing through FM_NO_PROPERTY, so their ids, like ids without
        // a row, reach the default and answer false.
        FM_LAYER_PROPERTIES(FM_PROPERTY_PACKED, FM_NO_PROPERTY)
    default: return false;
    }
}
#undef FM_PROPERTY_PACKED

static bool isValidPropertyId(int64_t propertyId) {
    // The range test keeps the shift of the 64-bit mask defined. For example, id 8 has no row, so
    // bit 8 of the mask is clear and 8 is invalid.
    return propertyId >= 0 && propertyId < 64 && ((kValidPropertyIdMask >> propertyId) & 1);
}

bool isPackedProperty(int64_t propertyId) {
    if (!isValidPropertyId(propertyId)) {
        std::printf("unknown property: %li\n", long(propertyId));
        std::fflush(stdout);
        // Unknown ids are reported and treated as packed; id 0 is valid and answers false through
        // isColorProperty.
        return true;
    }
    return isColorProperty(propertyId);
}

std::string stringForValueType(int64_t propertyId) {
    const char* name = propertyNameForValueType(propertyId);
    // An empty name (id 0, or an id without a row) gives "Unknown type: 0", for example, rather
    // than an empty string.
    if (*name) return localized(name);
    // The format comes from our own table; only the English form with one %li is used.
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown type: %li", long(propertyId));
    return buf;
}

void setMaskBit(uint64_t* mask, int64_t propertyId, bool on) {
    if (!mask || propertyId < 1 || propertyId > PropertyId::Last) return;
    // Id n owns bit n-1: Opacity (7) is bit 6. Id 0 and ids above Last leave the mask unchanged,
    // as does a null mask.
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
