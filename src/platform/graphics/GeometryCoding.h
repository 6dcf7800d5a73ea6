#pragma once
// Points, sizes and rects in keyed archives, stored as separate doubles under dotted sub-keys of a key K:
//   point "K.x", "K.y"; size "K.width", "K.height"; rect the point under "K.origin" and the size under
//   "K.size" (so "K.origin.x", "K.origin.y", "K.size.width", "K.size.height").
// Reading goes through decodeDouble, so a missing component reads as 0.
#include <string>

#include "platform/foundation/KeyedArchive.h"
#include "platform/graphics/Geometry.h"

namespace fm {

void encodeCGPoint(KeyedArchiver& coder, const CGPoint& point, const std::string& key);
void encodeCGSize(KeyedArchiver& coder, const CGSize& size, const std::string& key);
void encodeCGRect(KeyedArchiver& coder, const CGRect& rect, const std::string& key);

CGPoint decodeCGPointForKey(KeyedUnarchiver& coder, const std::string& key);
CGSize decodeCGSizeForKey(KeyedUnarchiver& coder, const std::string& key);
CGRect decodeCGRectForKey(KeyedUnarchiver& coder, const std::string& key);

// True only when both "K.x" and "K.y" are present.
bool containsCGPointForKey(const KeyedUnarchiver& coder, const std::string& key);

}  // namespace fm
