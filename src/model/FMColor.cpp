/*
 * Packs RGBA bytes into an FMColor (red in the lowest byte, alpha in the highest), converts it to
 * and from a double whose bit pattern holds the channels in the reverse order, blends those packed
 * doubles channel by channel, and converts to and from CGColor through sRGB. Packed doubles are
 * bit containers rather than numbers: every function here reads and writes them through memcpy.
 */
#include "model/FMColor.h"

#include <cmath>
#include <cstring>

#include "platform/graphics/Geometry.h"

namespace fm {

FMColor makeFMColor(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
    // For example makeFMColor(255, 0, 0, 128) is 0x800000FF.
    return FMColor(red + (green << 8) + (blue << 16) + (alpha << 24));
}

bool FMColorEqual(FMColor a, FMColor b) { return a == b; }

double packedValueFromFMColor(FMColor c) {
    // Red goes to bits 24..31 and alpha to bits 0..7: red 0x12, green 0x34, blue 0x56 and alpha
    // 0x78 give the bits 0x12345678.
    uint64_t bits = (uint64_t(FMColorRed(c)) << 24) | (uint64_t(FMColorGreen(c)) << 16) |
                    (uint64_t(FMColorBlue(c)) << 8) | uint64_t(FMColorAlpha(c));
    double packed;
    std::memcpy(&packed, &bits, sizeof packed);
    return packed;
}

static uint64_t bitsOf(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

FMColor FMColorFromPackedValue(double packed) {
    uint64_t bits = bitsOf(packed);
    return makeFMColor(unsigned((bits >> 24) & 0xFF), unsigned((bits >> 16) & 0xFF), unsigned((bits >> 8) & 0xFF),
                       unsigned(bits & 0xFF));
}

// Rounds half away from zero and keeps the low 8 bits, as the channel arithmetic of the blend does. Values
// that do not fit an integer (NaN, huge t) give 0 rather than undefined behaviour.
static uint64_t channelByte(double v) {
    double r = roundHalfAway(v);
    if (!(std::fabs(r) < 9.2e18)) return 0;
    return uint64_t(int64_t(r)) & 0xFF;
}

double interpolateDoubleColors(double from, double to, double t) {
    uint64_t a = bitsOf(from), b = bitsOf(to), out = 0;
    // Each of the low four bytes is blended alike, so the loop does not need to know which channel
    // it holds; blending 0x00 to 0xFF at t = 0.5 gives 127.5, which rounds to 128.
    for (int shift = 0; shift < 32; shift += 8) {
        double fa = double((a >> shift) & 0xFF), fb = double((b >> shift) & 0xFF);
        out |= channelByte(fa * (1 - t) + fb * t) << shift;
    }
    double packed;
    std::memcpy(&packed, &out, sizeof packed);
    return packed;
}

static unsigned componentByte(double c) {
    if (std::isnan(c)) return 0;
    // For example 0.5 gives 127.5, which rounds to 128; results outside 0..255 are clamped and NaN
    // gives 0.
    double v = roundHalfAway(c * 255);
    if (v < 0) return 0;
    if (v > 255) return 255;
    return unsigned(v);
}

FMColor FMColorFromComponents(double red, double green, double blue, double alpha) {
    return makeFMColor(componentByte(red), componentByte(green), componentByte(blue), componentByte(alpha));
}

CGColorSpaceRef SRGBColorSpace() {
    // Created once, on the first call, and shared by every caller after that.
    static const CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    return space;
}

CGColorRef CGColorCreateWithFMColor(FMColor c) {
    const double components[4] = {FMColorRed(c) / 255.0, FMColorGreen(c) / 255.0, FMColorBlue(c) / 255.0,
                                  FMColorAlpha(c) / 255.0};
    return CGColorCreate(SRGBColorSpace(), components, 4);
}

CGColorRef create_sRGB_CGColor(const CGColorRef& color) {
    if (!color) return nullptr;
    // A colour already in this exact space object is returned as it is; any other is matched into
    // sRGB.
    if (color->space == SRGBColorSpace()) return color;
    return CGColorCreateCopyByMatchingToColorSpace(SRGBColorSpace(), color);
}

FMColor FMColorFromCGColor(const CGColorRef& color) {
    if (!color) return 0;
    CGColorRef srgb = create_sRGB_CGColor(color);
    // A null input, a failed match or fewer than four components give 0, with every channel 0.
    if (!srgb || srgb->components.size() < 4) return 0;
    const auto& c = srgb->components;
    return FMColorFromComponents(c[0], c[1], c[2], c[3]);
}

}  // namespace fm
