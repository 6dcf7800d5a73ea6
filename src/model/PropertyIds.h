#pragma once
// Property ids: every property of a layer that a transition can change, a driver can map or an animation can
// ease has a small integer id. The ids, names and colour flags are the rows of model/PropertyTable.h; here are
// the functions over them, the frozen-property mask helpers and the behaviour values.
#include <cstdint>
#include <string>

#include "model/PropertyTable.h"

namespace fm {

namespace PropertyId {
#define FM_PROPERTY_ID(name, id, ...) inline constexpr int64_t name = id;
FM_LAYER_PROPERTIES(FM_PROPERTY_ID, FM_PROPERTY_ID)
#undef FM_PROPERTY_ID
// The largest id: the frozen-property mask has a bit for each id from 1 to Last.
inline constexpr int64_t Last = [] {
    int64_t last = 0;
#define FM_PROPERTY_ID_MAX(name, id, ...) last = last > id ? last : id;
    FM_LAYER_PROPERTIES(FM_PROPERTY_ID_MAX, FM_PROPERTY_ID_MAX)
#undef FM_PROPERTY_ID_MAX
    return last;
}();
static_assert(Last <= 64, "the frozen-property mask has 64 bits");
}  // namespace PropertyId

// Bit n set for every valid id n: the ids of the table's rows.
#define FM_PROPERTY_BIT(name, id, ...) | (uint64_t(1) << id)
inline constexpr uint64_t kValidPropertyIdMask = 0 FM_LAYER_PROPERTIES(FM_PROPERTY_BIT, FM_PROPERTY_BIT);
#undef FM_PROPERTY_BIT

// Whether the id is a colour property (fill, stroke or shadow colour: the table's packed column); false for an id
// without a row.
bool isColorProperty(int64_t propertyId);
// The same for the ids of the table. An id outside it prints "unknown property: %li\n" to standard output and
// answers YES (documents may name such ids).
bool isPackedProperty(int64_t propertyId);
// The localised name of the id, or the localised "Unknown type: %li" filled with the id.
std::string stringForValueType(int64_t propertyId);
// The English name of the id ("Center X", ...), empty for ids without a name.
const char* propertyNameForValueType(int64_t propertyId);

// Frozen-property mask: id n (1..Last) owns bit n-1; other ids leave the mask untouched / read NO.
void setMaskBit(uint64_t* mask, int64_t propertyId, bool on);
bool readMaskBit(uint64_t mask, int64_t propertyId);

// YES for Scroll (1) and Page (2).
bool isScrollableBehavior(int64_t behavior);

}  // namespace fm
