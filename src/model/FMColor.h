#pragma once
// FMColor: a 32-bit sRGB colour, not premultiplied. Byte 0 (least significant) red, byte 1 green, byte 2 blue,
// byte 3 alpha. 0 is transparent black, 0xFF000000 opaque black.
//
// A colour read or written by property id travels as a "packed" double: the 64-bit pattern of the double holds
// 0xRRGGBBAA in its low 32 bits (the FMColor with its bytes reversed) and zeros above. A packed value is not a
// number: never do arithmetic on it; blend packed colours with interpolateDoubleColors.
#include <cstdint>

#include "platform/graphics/Colour.h"

namespace fm {

using FMColor = uint32_t;

// red + (green << 8) + (blue << 16) + (alpha << 24). Arguments are not masked: pass values in 0..255.
FMColor makeFMColor(unsigned red, unsigned green, unsigned blue, unsigned alpha);
bool FMColorEqual(FMColor a, FMColor b);

inline unsigned FMColorRed(FMColor c) { return c & 0xFF; }
inline unsigned FMColorGreen(FMColor c) { return (c >> 8) & 0xFF; }
inline unsigned FMColorBlue(FMColor c) { return (c >> 16) & 0xFF; }
inline unsigned FMColorAlpha(FMColor c) { return (c >> 24) & 0xFF; }

// The packed double of a colour and back (bits 32..63 of a packed value are ignored when unpacking).
double packedValueFromFMColor(FMColor color);
FMColor FMColorFromPackedValue(double packed);

// Per-channel blend of two packed colours: each byte from*(1-t) + to*t, rounded half away from zero and masked
// to 8 bits. t is not clamped. Returns a packed value.
double interpolateDoubleColors(double from, double to, double t);

// A colour given by four components in 0..1 (red, green, blue, alpha, sRGB) to an FMColor: each component times
// 255, rounded half away from zero and clamped to 0..255; NaN gives 0.
FMColor FMColorFromComponents(double red, double green, double blue, double alpha);

// ---- Conversions with platform colours --------------------------------------------------------------------

// The process's sRGB colour space (cached; shared).
CGColorSpaceRef SRGBColorSpace();
// A new sRGB colour with components r/255, g/255, b/255, a/255.
CGColorRef CGColorCreateWithFMColor(FMColor color);
// The colour itself when it is already in the cached sRGB space, else a copy matched to sRGB (null when the
// colour cannot be matched, e.g. CMYK).
CGColorRef create_sRGB_CGColor(const CGColorRef& color);
// Null gives 0. Each sRGB component times 255, rounded half away from zero, clamped to 0..255 (NaN gives 0).
// A colour that cannot be matched to sRGB gives 0.
FMColor FMColorFromCGColor(const CGColorRef& color);

}  // namespace fm
