#pragma once
// The keyed-archive form of colours. A colour stored under key K occupies the sub-keys K.space_name (the colour
// space's name), K.profile (its ICC data), K.count (number of components including alpha, an int) and K.0, K.1,
// ... (the components, doubles). FMColors are written in the same general form, always in sRGB.
//
// Also the process-wide colour-space caches the reader uses.
#include <cstdint>
#include <string>
#include <vector>

#include "model/FMColor.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/graphics/Colour.h"

namespace fm {

// K.space_name = "kCGColorSpaceSRGB", K.count = 4, K.0..K.3 = red/255, green/255, blue/255, alpha/255.
void encodeFMColorWithCGColorCompatibleFormat(KeyedArchiver& coder, FMColor color, const std::string& key);
// The colour stored under the key, or `defaultColor` when there is none (or it does not fit its space).
FMColor decodeFMColorFromCGColorCompatibleFormatForKey(KeyedUnarchiver& coder, const std::string& key,
                                                       FMColor defaultColor);
// The colour stored under the key in its own space; null for a missing or zero count, or a count that does not
// fit the space.
CGColorRef newCGColorForKey(KeyedUnarchiver& coder, const std::string& key);
// Writes a general colour (nothing for null): K.profile (when the space has ICC data), K.space_name (when the
// space has a name, or its ICC data is the sRGB profile), K.count and the components.
void encodeCGColor(KeyedArchiver& coder, const CGColorRef& color, const std::string& key);

// Cached colour spaces (created on a miss; null input or a failed creation gives null and caches nothing).
CGColorSpaceRef cachedColorSpaceFromName(const std::string& name);
CGColorSpaceRef cachedColorSpaceFromICCData(const std::vector<uint8_t>& iccData);
// The ICC profile of the sRGB space.
const std::vector<uint8_t>& sRGBICCProfile();

}  // namespace fm
