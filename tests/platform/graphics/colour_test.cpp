/*
 * Checks colour spaces found by name or built from ICC profile bytes, including the single shared
 * sRGB space that both its name and the bundled sRGB profile lead to. It also covers colours and
 * their matching into sRGB, and conversions between RGB and hue, saturation and brightness. When
 * Little CMS can be loaded, it checks that the library reads the bundled sRGB profile as its own
 * sRGB.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/graphics/Colour.h"

namespace fm {
namespace {

// Builds a 132-byte ICC profile with three header fields set: the big-endian size at offset 0 (its
// low byte 132), the colour-space signature at offset 16 and the 'acsp' file signature at offset
// 36. The salt in the last byte lets two profiles differ in their bytes alone.
std::vector<uint8_t> fakeProfile(const char* space, uint8_t salt) {
    std::vector<uint8_t> p(132, 0);
    p[3] = 132;
    std::memcpy(&p[16], space, 4);
    std::memcpy(&p[36], "acsp", 4);
    p[131] = salt;
    return p;
}

TEST(Colour, SpacesByNameAndByProfile) {
    CGColorSpaceRef srgb = CGColorSpaceGetSRGB();
    // The name gives back the very same shared object, not an equal one, so pointers are compared.
    EXPECT_EQ(CGColorSpaceCreateWithName("kCGColorSpaceSRGB"), srgb);
    EXPECT_EQ(*srgb->name(), "kCGColorSpaceSRGB");
    EXPECT_EQ(srgb->numberOfComponents(), 3u);
    EXPECT_EQ(CGColorSpaceCreateWithName("kCGColorSpaceGenericGrayGamma2_2")->numberOfComponents(), 1u);
    EXPECT_EQ(CGColorSpaceCreateWithName("kCGColorSpaceNoSuchThing"), nullptr);
    EXPECT_TRUE(CGColorSpaceEqualToColorSpace(CGColorSpaceCreateDeviceRGB(), CGColorSpaceCreateDeviceRGB()));
    EXPECT_FALSE(CGColorSpaceEqualToColorSpace(CGColorSpaceCreateDeviceRGB(), srgb));

    // Our own sRGB profile leads back to the shared sRGB space.
    EXPECT_EQ(CGColorSpaceCreateWithICCData(sRGBProfileData()), srgb);
    // Other profiles: equal when their bytes are equal.
    CGColorSpaceRef a = CGColorSpaceCreateWithICCData(fakeProfile("RGB ", 1));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->model(), CGColorSpaceModel::RGB);
    EXPECT_FALSE(a->name());
    // Salt 1 against salt 2 differs in one byte only, and that alone makes the spaces unequal.
    EXPECT_TRUE(CGColorSpaceEqualToColorSpace(a, CGColorSpaceCreateWithICCData(fakeProfile("RGB ", 1))));
    EXPECT_FALSE(CGColorSpaceEqualToColorSpace(a, CGColorSpaceCreateWithICCData(fakeProfile("RGB ", 2))));
    EXPECT_EQ(CGColorSpaceCreateWithICCData(fakeProfile("GRAY", 0))->numberOfComponents(), 1u);
    EXPECT_EQ(CGColorSpaceCreateWithICCData(fakeProfile("CMYK", 0))->numberOfComponents(), 4u);

    std::vector<uint8_t> shortDeclared = fakeProfile("RGB ", 0);
    // Byte 2 set to 1 makes the declared size 256 + 132 = 388, more than the 132 bytes present.
    shortDeclared[2] = 1;  // declares more bytes than there are
    std::vector<uint8_t> noSignature = fakeProfile("RGB ", 0);
    noSignature[36] = 'x';
    for (const auto& bad :
         {std::vector<uint8_t>{}, std::vector<uint8_t>(100, 0), shortDeclared, noSignature, fakeProfile("HSV ", 0)})
        EXPECT_EQ(CGColorSpaceCreateWithICCData(bad), nullptr);
}

TEST(Colour, MatchingTreatsRGBSpacesAsSRGBAndSpreadsGrey) {
    CGColorSpaceRef srgb = CGColorSpaceGetSRGB();
    CGColorRef c = CGColorCreateSRGB(0.5, 0.2, 1.0, 0.0);
    EXPECT_EQ(CGColorCreateCopyByMatchingToColorSpace(srgb, c), c);  // same object

    const double p3[4] = {0.1, 0.2, 0.3, 0.4};
    CGColorRef fromP3 = CGColorCreateCopyByMatchingToColorSpace(
        srgb, CGColorCreate(CGColorSpaceCreateWithName("kCGColorSpaceDisplayP3"), p3, 4));
    ASSERT_TRUE(fromP3);
    EXPECT_EQ(fromP3->space, srgb);
    EXPECT_EQ(fromP3->components, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));

    const double grey[2] = {0.25, 0.5};
    CGColorRef fromGrey = CGColorCreateCopyByMatchingToColorSpace(srgb, CGColorCreate(CGColorSpaceCreateDeviceGray(),
                                                                                      grey, 2));
    ASSERT_TRUE(fromGrey);
    // Grey is copied into red, green and blue with its alpha kept: {0.25, 0.5} becomes {0.25,
    // 0.25, 0.25, 0.5}.
    EXPECT_EQ(fromGrey->components, (std::vector<double>{0.25, 0.25, 0.25, 0.5}));

    const double cmyk[5] = {0, 0, 0, 1, 1};
    EXPECT_EQ(CGColorCreateCopyByMatchingToColorSpace(
                  srgb, CGColorCreate(CGColorSpaceCreateWithName("kCGColorSpaceGenericCMYK"), cmyk, 5)),
              nullptr);

    // A colour needs the space's components plus alpha.
    EXPECT_EQ(CGColorCreate(srgb, p3, 3), nullptr);
    EXPECT_EQ(CGColorCreate(nullptr, p3, 4), nullptr);
    EXPECT_EQ(CGColorGetNumberOfComponents(c), 4u);
    EXPECT_TRUE(CGColorEqualToColor(c, CGColorCreateSRGB(0.5, 0.2, 1.0, 0.0)));
    // Equal components in device RGB still make a colour unequal to the sRGB one, because the
    // spaces differ.
    EXPECT_FALSE(
        CGColorEqualToColor(c, CGColorCreate(CGColorSpaceCreateDeviceRGB(), std::vector<double>{0.5, 0.2, 1.0, 0.0})));
}

TEST(Colour, HueSaturationBrightness) {
    struct Case {
        double r, g, b, h, s, v;
    } cases[] = {
        {1, 0, 0, 0, 1, 1},
        {0, 1, 0, 1.0 / 3, 1, 1},
        {0, 0, 1, 2.0 / 3, 1, 1},
        {1, 0, 1, 5.0 / 6, 1, 1},
        {0.5, 0.5, 0.5, 0, 0, 0.5},
        {0, 0, 0, 0, 0, 0},
        {0.68, 0.2992, 0.52768, 0.9, 0.56, 0.68},
    };
    // Each case runs both ways. Tracing the last case: brightness is the largest component, 0.68.
    // Saturation is (0.68 - 0.2992) / 0.68 = 0.56. Hue 0.9 x 6 = 5.4 lies in the last sector,
    // where blue falls from 0.68 by 0.3808 x 0.4 to 0.52768.
    for (const Case& c : cases) {
        HSB hsb = hsbFromRGB(c.r, c.g, c.b);
        EXPECT_NEAR(hsb.hue, c.h, 1e-12) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(hsb.saturation, c.s, 1e-12);
        EXPECT_NEAR(hsb.brightness, c.v, 1e-12);
        RGB rgb = rgbFromHSB(c.h, c.s, c.v);
        EXPECT_NEAR(rgb.red, c.r, 1e-12);
        EXPECT_NEAR(rgb.green, c.g, 1e-12);
        EXPECT_NEAR(rgb.blue, c.b, 1e-12);
    }
    RGB wrapped = rgbFromHSB(1.0, 1, 1);
    EXPECT_EQ(wrapped.red, 1);
    EXPECT_EQ(wrapped.green, 0);
    // 0.541 x 6 = 3.246 lies in the sector from cyan to blue, so red is 0, blue is 1, and green
    // falls from 1 by the 0.246 past 3, to 0.754.
    CGColorRef hue541 = CGColorCreateWithHSB(0.541, 1, 1, 1);
    EXPECT_EQ(*hue541->space->name(), kCGColorSpaceDeviceRGB);
    EXPECT_NEAR(hue541->components[0], 0, 1e-12);
    EXPECT_NEAR(hue541->components[1], 1 - (0.541 * 6 - 3), 1e-12);
    EXPECT_NEAR(hue541->components[2], 1, 1e-12);
}

// Little CMS, when present, reads our sRGB profile and finds it equal to its own built-in sRGB.
TEST(Colour, LittleCMSAcceptsOurSRGBProfile) {
    // The library is loaded at run time, so the test needs no link to it. Each function is looked
    // up by name and cast to its C signature, with every handle held as a void pointer.
    void* lib = dlopen("liblcms2.so.2", RTLD_NOW);
    if (!lib) GTEST_SKIP() << "liblcms2 not installed";
    using OpenMem = void* (*)(const void*, unsigned);
    using Create = void* (*)();
    using GetSpace = unsigned (*)(void*);
    using Transform = void* (*)(void*, unsigned, void*, unsigned, unsigned, unsigned);
    using DoTransform = void (*)(void*, const void*, void*, unsigned);
    using Close = int (*)(void*);
    auto open = reinterpret_cast<OpenMem>(dlsym(lib, "cmsOpenProfileFromMem"));
    auto builtin = reinterpret_cast<Create>(dlsym(lib, "cmsCreate_sRGBProfile"));
    auto space = reinterpret_cast<GetSpace>(dlsym(lib, "cmsGetColorSpace"));
    auto make = reinterpret_cast<Transform>(dlsym(lib, "cmsCreateTransform"));
    auto run = reinterpret_cast<DoTransform>(dlsym(lib, "cmsDoTransform"));
    auto closeProfile = reinterpret_cast<Close>(dlsym(lib, "cmsCloseProfile"));
    auto deleteTransform = reinterpret_cast<void (*)(void*)>(dlsym(lib, "cmsDeleteTransform"));
    ASSERT_TRUE(open && builtin && space && make && run && closeProfile && deleteTransform);

    const std::vector<uint8_t>& bytes = sRGBProfileData();
    void* ours = open(bytes.data(), unsigned(bytes.size()));
    ASSERT_TRUE(ours);
    EXPECT_EQ(space(ours), 0x52474220u);  // 'RGB '
    void* theirs = builtin();
    const unsigned TYPE_RGB_DBL = (1u << 22) | (4u << 16) | (3u << 3);  // float, RGB, 3 channels, 0 bytes
    // Converting from the bundled profile to the library's built-in sRGB should be close to
    // identity: each sample, from black and white to a near-black, must come back within 2e-3 in
    // every channel.
    void* t = make(ours, TYPE_RGB_DBL, theirs, TYPE_RGB_DBL, 1 /* relative colorimetric */, 0);
    ASSERT_TRUE(t);
    const double in[5][3] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0.2, 0.5, 0.8}, {0.03, 0.02, 0.01}};
    for (const auto& c : in) {
        double out[3];
        run(t, c, out, 1);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c[i], 2e-3) << c[0] << "," << c[1] << "," << c[2];
    }
    deleteTransform(t);
    closeProfile(ours);
    closeProfile(theirs);
    dlclose(lib);
}

}  // namespace
}  // namespace fm
