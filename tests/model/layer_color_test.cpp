// Property ids, FMColor, packed colours, the frozen-property mask and colour conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "model/FMColor.h"
#include "model/FMLayer.h"
#include "model/PropertyIds.h"

namespace fm {
namespace {

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double fromBits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

TEST(LayerColor, FMColorLayoutAndPacking) {
    // Red in the low byte, alpha in the high byte.
    FMColor red = makeFMColor(255, 0, 0, 255);
    EXPECT_EQ(red, 0xFF0000FFu);
    FMColor c = makeFMColor(0x11, 0x22, 0x33, 0x44);
    EXPECT_EQ(c, 0x44332211u);
    EXPECT_TRUE(FMColorEqual(c, 0x44332211u));
    EXPECT_FALSE(FMColorEqual(c, 0x44332212u));

    // Read by id, the bytes are reversed into the low 32 bits of the double's pattern; the high half is zero.
    auto layer = std::make_shared<FMLayer>();
    layer->setBackgroundColor(red);
    EXPECT_EQ(bitsOf(layer->valueForProperty(PropertyId::FillColor)), 0x00000000FF0000FFull);
    layer->setBorderColor(c);
    layer->setShadowColor(makeFMColor(1, 2, 3, 4));
    EXPECT_EQ(bitsOf(layer->valueForProperty(PropertyId::StrokeColor)), 0x11223344ull);
    EXPECT_EQ(bitsOf(layer->valueForProperty(PropertyId::ShadowColor)), 0x01020304ull);

    // Written by id, the packed value is unpacked before the colour setters.
    auto other = std::make_shared<FMLayer>();
    other->setValue(fromBits(0x11223344ull), PropertyId::FillColor);
    other->setValue(fromBits(0xAABBCCDDull), PropertyId::StrokeColor);
    other->setValue(fromBits(0x01020304ull), PropertyId::ShadowColor);
    EXPECT_EQ(other->backgroundColor(), c);
    EXPECT_EQ(other->borderColor(), makeFMColor(0xAA, 0xBB, 0xCC, 0xDD));
    EXPECT_EQ(other->shadowColor(), makeFMColor(1, 2, 3, 4));
    // Bits above the low 32 are ignored when unpacking.
    EXPECT_EQ(FMColorFromPackedValue(fromBits(0xFFFF000011223344ull)), c);
}

TEST(LayerColor, InterpolateDoubleColorsPerChannel) {
    const double black = packedValueFromFMColor(makeFMColor(0, 0, 0, 255));
    const double red = packedValueFromFMColor(makeFMColor(255, 0, 0, 255));
    const double blue = packedValueFromFMColor(makeFMColor(0, 0, 255, 255));
    struct Case {
        double from, to, t;
        FMColor expected;
    } cases[] = {
        {black, red, 0.5, makeFMColor(128, 0, 0, 255)},  // 127.5 rounds away from zero
        {black, red, 0.0, makeFMColor(0, 0, 0, 255)},
        {black, red, 1.0, makeFMColor(255, 0, 0, 255)},
        {red, blue, 0.5, makeFMColor(128, 0, 128, 255)},  // per channel, not as one number
        // t is not clamped; each channel is masked to 8 bits.
        {packedValueFromFMColor(makeFMColor(0, 0, 0, 0)), packedValueFromFMColor(makeFMColor(200, 0, 0, 0)), 2.0,
         makeFMColor(400 & 0xFF, 0, 0, 0)},
        {packedValueFromFMColor(makeFMColor(100, 0, 0, 0)), packedValueFromFMColor(makeFMColor(0, 0, 0, 0)), -1.0,
         makeFMColor(200, 0, 0, 0)},
    };
    for (const auto& k : cases) {
        double r = interpolateDoubleColors(k.from, k.to, k.t);
        EXPECT_EQ(bitsOf(r) >> 32, 0u);
        EXPECT_EQ(FMColorFromPackedValue(r), k.expected) << "t=" << k.t;
    }
    // High bits of the inputs do not leak into the result; a NaN t gives no undefined values.
    double r = interpolateDoubleColors(fromBits(0xFFFFFFFF000000FFull), fromBits(0x00000000000000FFull), 0.5);
    EXPECT_EQ(bitsOf(r), 0xFFull);
    EXPECT_EQ(bitsOf(interpolateDoubleColors(black, red, std::nan(""))) >> 32, 0u);
}

TEST(LayerColor, FMColorFromCGColor) {
    struct Case {
        double r, g, b, a;
        FMColor expected;
    } cases[] = {
        {0.5, 0.2, 1.0, 0.0, makeFMColor(128, 51, 255, 0)},
        {-0.5, 1.5, 0.0, 1.0, makeFMColor(0, 255, 0, 255)},        // out of range ends at 0 or 255
        {std::nan(""), 0.0, 0.0, 1.0, makeFMColor(0, 0, 0, 255)},  // NaN gives 0
        {1.0, 0.0, 0.0, 0.5, makeFMColor(255, 0, 0, 128)},         // 127.5 rounds up
    };
    for (const auto& k : cases) {
        CGColorRef color = CGColorCreateSRGB(k.r, k.g, k.b, k.a);
        EXPECT_EQ(FMColorFromCGColor(color), k.expected);
    }
    EXPECT_EQ(FMColorFromCGColor(nullptr), 0u);

    // A grey colour is matched to sRGB.
    const double grey[2] = {0.5, 1.0};
    EXPECT_EQ(FMColorFromCGColor(CGColorCreate(CGColorSpaceCreateDeviceGray(), grey, 2)),
              makeFMColor(128, 128, 128, 255));

    // The sRGB colour of an FMColor keeps every byte.
    for (unsigned i = 0; i < 256; ++i) {
        FMColor c = makeFMColor(i, 255 - i, (i * 7) & 0xFF, (i * 13) & 0xFF);
        CGColorRef cg = CGColorCreateWithFMColor(c);
        ASSERT_TRUE(cg);
        EXPECT_EQ(cg->space, SRGBColorSpace());
        EXPECT_EQ(create_sRGB_CGColor(cg), cg);  // already sRGB: the same object
        EXPECT_EQ(FMColorFromCGColor(cg), c);
    }
}

TEST(LayerColor, PropertyIdNamesAndPacking) {
    struct Case {
        int64_t id;
        bool packed;
        bool printsUnknown;
        std::string name;
    } cases[] = {
        {PropertyId::CenterX, false, false, "Center X"},
        {PropertyId::Opacity, false, false, "Opacity"},
        {PropertyId::FillColor, true, false, "Fill Color"},
        {PropertyId::StrokeColor, true, false, "Stroke Color"},
        {PropertyId::ShadowColor, true, false, "Shadow Color"},
        {PropertyId::Media, false, false, "Media"},
        {PropertyId::None, false, false, "Unknown type: 0"},  // valid id without a name
        {PropertyId::MediaVolume, false, false, "Media Volume"},
        {8, true, true, "Unknown type: 8"},  // ids no row has are unknown
        {PropertyId::Last + 1, true, true, "Unknown type: " + std::to_string(PropertyId::Last + 1)},
        {-1, true, true, "Unknown type: -1"},
        {64, true, true, "Unknown type: 64"},
    };
    for (const auto& k : cases) {
        ::testing::internal::CaptureStdout();
        bool packed = isPackedProperty(k.id);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(packed, k.packed) << k.id;
        EXPECT_EQ(printed, k.printsUnknown ? "unknown property: " + std::to_string(k.id) + "\n" : "") << k.id;
        EXPECT_EQ(stringForValueType(k.id), k.name);
    }
}

TEST(LayerColor, MaskBitsAndBehaviours) {
    struct Case {
        int64_t id;
        uint64_t bit;  // 0 = the id owns no bit
    } cases[] = {{PropertyId::None, 0},
                 {PropertyId::CenterX, 1ull << 0},
                 {PropertyId::CenterY, 1ull << 1},
                 {PropertyId::MediaVolume, 1ull << 36},
                 {PropertyId::Last + 1, 0},
                 {-3, 0},
                 {64, 0}};
    for (const auto& k : cases) {
        uint64_t mask = 0;
        setMaskBit(&mask, k.id, true);
        EXPECT_EQ(mask, k.bit) << k.id;
        EXPECT_EQ(readMaskBit(~0ull, k.id), k.bit != 0) << k.id;
        uint64_t all = ~0ull;
        setMaskBit(&all, k.id, false);
        EXPECT_EQ(all, ~k.bit) << k.id;
    }
    setMaskBit(nullptr, 3, true);  // no mask: nothing happens

    auto layer = std::make_shared<FMLayer>();
    layer->setProperty(PropertyId::MediaVolume, true);
    EXPECT_TRUE(layer->isPropertyFrozen(37));
    EXPECT_EQ(layer->optionalProperties(), 1ull << 36);
    layer->setProperty(PropertyId::MediaVolume, false);
    EXPECT_FALSE(layer->isPropertyFrozen(37));

    const bool scrollable[] = {false, true, true, false, false};
    for (int b = 0; b < 5; ++b) EXPECT_EQ(isScrollableBehavior(b), scrollable[b]) << b;
    EXPECT_FALSE(isScrollableBehavior(-1));
}

}  // namespace
}  // namespace fm
