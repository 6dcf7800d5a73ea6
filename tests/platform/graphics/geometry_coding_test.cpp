/*
 * Encodes a rect, a point and a size with a keyed archiver, decodes them, and checks that each is
 * stored as doubles under dotted keys such as frame.size.height.
 */
#include <gtest/gtest.h>

#include "platform/graphics/GeometryCoding.h"

namespace fm {
namespace {

TEST(GeometryCoding, PointsSizesAndRectsUnderDottedKeys) {
    KeyedArchiver a;
    encodeCGRect(a, CGRectMake(1.5, -2, 300, 400.25), "frame");
    encodeCGPoint(a, CGPointMake(7, 8), "position");
    encodeCGSize(a, CGSizeMake(-3, 0), "size");
    a.encodeDouble(4, "half.x");
    auto decoded = KeyedUnarchiver::fromData(a.finishEncoding());
    ASSERT_TRUE(decoded.ok());
    auto& u = *decoded;
    EXPECT_EQ(decodeCGRectForKey(*u, "frame"), CGRectMake(1.5, -2, 300, 400.25));
    EXPECT_EQ(decodeCGPointForKey(*u, "position"), CGPointMake(7, 8));
    EXPECT_EQ(decodeCGSizeForKey(*u, "size"), CGSizeMake(-3, 0));
    EXPECT_EQ(u->decodeDouble("frame.size.height"), 400.25);
    EXPECT_TRUE(containsCGPointForKey(*u, "frame.origin"));
    // A point needs its own components under the key. "frame" holds only origin and size, and
    // "half" holds only half.x, whose missing y decodes as 0.
    EXPECT_FALSE(containsCGPointForKey(*u, "frame"));
    EXPECT_FALSE(containsCGPointForKey(*u, "half"));
    EXPECT_EQ(decodeCGPointForKey(*u, "half"), CGPointMake(4, 0));
    EXPECT_EQ(decodeCGRectForKey(*u, "missing"), CGRectZero);
}

}  // namespace
}  // namespace fm
