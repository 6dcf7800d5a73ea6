#pragma once
// The conversion of an editor prototype into the runtime document: screens, layer trees, drivers and events
// become pooled runtime records with interned strings and one map per trigger, and the DocumentMappings tie the
// model objects to them. Also the small conversions the exporter calls directly: property numbering, image
// records and texture upload, orientation codes, and helpers for buffers of retained objects.
//
// Documents come from files, links, drops and the phone link, so whatever a prototype holds is either converted
// or left out with a log line; nothing a document holds stops the program. What the runtime cannot represent at
// all (more strings, assets or fonts than its 16-bit indexes address, more layers or deeper trees than the limits
// below) fails the whole conversion with an error and leaves an empty document (string 0 and font 0 only).
//
// Main thread (the model's); the shared GL context is pushed for the whole conversion.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/RuntimeDocument.h"
#include "platform/foundation/Error.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMPrototype;
class FMLayer;

// Runtime property index of a model property id (255 when the id has none).
uint8_t propertyIndexForFMProperty(int64_t propertyId);
// The runtime frozen-property mask (bit = runtime property index) of a model layer's optional-properties mask.
uint32_t frozen_property_bitmask(const FMLayer& layer);
uint32_t frozen_property_bitmask(uint64_t optionalProperties);
// The layer field a driver reads or writes for a property id (the table's field column). The ids of properties
// drivers cannot address are refused (answered as kNoDrivableField, so that a document naming them cannot stop the
// program); an id without a row gives position x.
inline constexpr uint8_t kNoDrivableField = layer_field::none;
uint8_t offset_for_driavable_FMProperty(int64_t propertyId);

// The runtime trigger of a model event type (model/EventTypeTable.h): a built-in code, or TRIGGER_MESSAGE when the
// event's trigger message is the trigger. None for a type without a row (2, 5 and unknown types convert to nothing).
std::optional<int32_t> triggerForEventType(int64_t type);

// 1 when b = 1, 3 when b = -1, 2 when a = -1, else 0.
uint8_t orientationForTransform(const CGAffineTransform& t);

// Fills an image record for a bitmap: no texture, texture coordinate scale 1 x 1, the pixel size (also as u16,
// saturated), all else 0. False (record untouched) for no bitmap or an empty one.
bool imageFromCGImage(ImageRecord* record, const CGImageRef& image);
// Uploads the bitmap as an RGBA 2-D texture (clamped to edge, nearest when magnified, linear when minified, or
// linear-mipmap-linear with generated mipmaps) in the current GL context. 0 when there is no bitmap, no current
// context, or the size is out of range.
uint32_t textureFromCGImage(const CGImageRef& image, bool mipmaps);

// Rebuilds `doc` and `mappings` from the prototype (see the top of this file). Answers false with the error
// (domain "com.tarnwick.fablemark.error", code -1) when the prototype cannot be represented; `doc` is then empty.
bool createDocumentFromFMDocument(const std::shared_ptr<FMPrototype>& prototype, RuntimeDocument* doc,
                                  DocumentMappings* mappings, Error* error = nullptr);

// Buffers of retained objects: a copy holding the same objects, and emptying with every object released.
template <class T>
std::vector<std::shared_ptr<T>> sb_dupe_retained(const std::vector<std::shared_ptr<T>>& sb) {
    return sb;
}
template <class T>
void sb_release_and_remove_all(std::vector<std::shared_ptr<T>>& sb) {
    sb.clear();
}

}  // namespace fm
