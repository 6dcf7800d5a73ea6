/*
 * Stores points, sizes and rects in keyed archives as one double per component, each under the
 * caller's key plus a dotted suffix, and reads them back the same way. Rect coding reuses the
 * point and size functions with ".origin" and ".size" appended, so the key layout is the same at
 * every level, and decoding mirrors encoding suffix for suffix.
 */
#include "platform/graphics/GeometryCoding.h"

namespace fm {

void encodeCGPoint(KeyedArchiver& coder, const CGPoint& point, const std::string& key) {
    coder.encodeDouble(point.x, key + ".x");
    coder.encodeDouble(point.y, key + ".y");
}

void encodeCGSize(KeyedArchiver& coder, const CGSize& size, const std::string& key) {
    coder.encodeDouble(size.width, key + ".width");
    coder.encodeDouble(size.height, key + ".height");
}

void encodeCGRect(KeyedArchiver& coder, const CGRect& rect, const std::string& key) {
    encodeCGPoint(coder, rect.origin, key + ".origin");
    encodeCGSize(coder, rect.size, key + ".size");
}

CGPoint decodeCGPointForKey(KeyedUnarchiver& coder, const std::string& key) {
    return {coder.decodeDouble(key + ".x"), coder.decodeDouble(key + ".y")};
}

CGSize decodeCGSizeForKey(KeyedUnarchiver& coder, const std::string& key) {
    return {coder.decodeDouble(key + ".width"), coder.decodeDouble(key + ".height")};
}

CGRect decodeCGRectForKey(KeyedUnarchiver& coder, const std::string& key) {
    return {decodeCGPointForKey(coder, key + ".origin"), decodeCGSizeForKey(coder, key + ".size")};
}

bool containsCGPointForKey(const KeyedUnarchiver& coder, const std::string& key) {
    return coder.containsValueForKey(key + ".x") && coder.containsValueForKey(key + ".y");
}

}  // namespace fm
