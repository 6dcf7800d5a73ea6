/*
 * Builds the colour spaces and colours declared in Colour.h. A space comes from a fixed name
 * table, from ICC profile bytes, or as the one shared sRGB space, whose profile is generated byte
 * by byte on first use. Asking for sRGB by name, or passing its exact profile bytes, returns that
 * shared object, so a pointer comparison often settles sRGB equality before the field-by-field
 * check. A colour holds a space plus its components, sized as numberOfComponents() plus alpha.
 * Matching either copies components between RGB spaces or spreads a grey level over three
 * channels, and the HSB helpers feed CGColorCreateWithHSB.
 */
#include "platform/graphics/Colour.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fm {

CGColorSpace::CGColorSpace(CGColorSpaceModel model, std::optional<std::string> name, std::vector<uint8_t> iccData)
    : model_(model), name_(std::move(name)), icc_(std::move(iccData)) {}

// Unknown leaves the switch and yields 0, which CGColorCreate rejects as a space that can hold no
// colour.
size_t CGColorSpace::numberOfComponents() const {
    switch (model_) {
    case CGColorSpaceModel::Monochrome: return 1;
    case CGColorSpaceModel::RGB:
    case CGColorSpaceModel::Lab: return 3;
    case CGColorSpaceModel::CMYK: return 4;
    case CGColorSpaceModel::Unknown: break;
    }
    return 0;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The sRGB ICC profile: a version 4.3 display profile with the sRGB primaries adapted to D50, the
// parametric sRGB curve and the D65 to D50 Bradford adaptation matrix.

class ProfileWriter {
public:
    // The profile being built; every writer appends big-endian, as ICC profiles store all numbers.
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void sig(const char* s) {
        for (int i = 0; i < 4; ++i) u8(uint8_t(s[i]));
    }
    // Signed 15.16 fixed point: v times 65536 rounded, then taken as 32 bits; 1.0 gives
    // 0x00010000, and -0.05 gives lround(-3276.8) = -3277, written as 0xFFFFF333.
    void s15f16(double v) { u32(uint32_t(int32_t(std::lround(v * 65536.0)))); }
    // Tag elements must start on 4-byte boundaries; begin() calls this before recording each
    // offset.
    void pad4() {
        while (bytes.size() % 4) u8(0);
    }
    // Overwrites bytes already written, so at + 3 must lie inside bytes; used once offsets and the
    // total length are known.
    void put32At(size_t at, uint32_t v) {
        bytes[at] = uint8_t(v >> 24);
        bytes[at + 1] = uint8_t(v >> 16);
        bytes[at + 2] = uint8_t(v >> 8);
        bytes[at + 3] = uint8_t(v);
    }
};

// Writes the header, reserves the tag table, appends each element, then back-fills the table and
// the size. The table entries are filled from tags[i], so tags must end up in the same count as
// order.
std::vector<uint8_t> makeSRGBProfile() {
    ProfileWriter w;
    // Header (128 bytes).
    w.u32(0);           // size, patched below
    w.u32(0);           // preferred CMM
    w.u32(0x04300000);  // version 4.3
    w.sig("mntr");      // display device
    w.sig("RGB ");      // data colour space
    w.sig("XYZ ");      // connection space
    w.u16(2024);
    w.u16(1);
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.u16(0);  // creation date
    w.sig("acsp");
    w.u32(0);  // platform
    w.u32(0);  // flags
    w.u32(0);
    w.u32(0);  // manufacturer, model
    w.u32(0);
    w.u32(0);  // attributes
    w.u32(0);  // perceptual intent
    w.s15f16(0.9642);
    w.s15f16(1.0);
    w.s15f16(0.8249);                      // D50 illuminant
    w.u32(0);                              // creator
    while (w.bytes.size() < 128) w.u8(0);  // profile id (not computed) and reserved

    // Byte offset from the profile start and length of one tag's element, set by begin() and
    // end().
    struct Tag {
        const char* sig;
        size_t offset;
        size_t size;
    };
    const char* order[] = {"desc", "cprt", "wtpt", "chad", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
    const size_t tagCount = sizeof(order) / sizeof(order[0]);
    // Tag count, then 12 zero bytes per tag (signature, offset, size), which the final loop fills;
    // table remembers where they start.
    w.u32(uint32_t(tagCount));
    size_t table = w.bytes.size();
    for (size_t i = 0; i < tagCount * 12; ++i) w.u8(0);

    std::vector<Tag> tags;
    // Aligns, then records the element's start; end() sizes only the most recent tag, so each
    // begin() needs its end() before the next begin().
    auto begin = [&](const char* sig) {
        w.pad4();
        tags.push_back({sig, w.bytes.size(), 0});
    };
    auto end = [&] { tags.back().size = w.bytes.size() - tags.back().offset; };
    // One enUS record: a 16-byte header and a 12-byte record put the text 28 bytes into the tag.
    // Each byte becomes one 16-bit unit, so the 17-character description gets a length of 34.
    auto mluc = [&](const char* sig, const char* text) {
        begin(sig);
        size_t n = std::strlen(text);
        w.sig("mluc");
        w.u32(0);
        w.u32(1);   // one record
        w.u32(12);  // record size
        w.sig("enUS");
        w.u32(uint32_t(n * 2));
        w.u32(28);  // string offset from the tag start
        for (size_t i = 0; i < n; ++i) w.u16(uint16_t(uint8_t(text[i])));
        end();
    };
    // Type signature, 4 reserved bytes and one s15Fixed16 triple: 20 bytes per element.
    auto xyz = [&](const char* sig, double x, double y, double z) {
        begin(sig);
        w.sig("XYZ ");
        w.u32(0);
        w.s15f16(x);
        w.s15f16(y);
        w.s15f16(z);
        end();
    };

    mluc("desc", "sRGB IEC61966-2.1");
    mluc("cprt", "No copyright, use freely");
    xyz("wtpt", 0.9642, 1.0, 0.8249);
    // Type signature and a reserved word, then the nine matrix entries in the order listed, each
    // as s15Fixed16.
    begin("chad");
    w.sig("sf32");
    w.u32(0);
    const double bradford[9] = {1.0478112,  0.0228866,  -0.0501270, 0.0295424, 0.9904844,
                                -0.0170491, -0.0092345, 0.0150436,  0.7521316};
    for (double v : bradford) w.s15f16(v);
    end();
    xyz("rXYZ", 0.4360747, 0.2225045, 0.0139322);
    xyz("gXYZ", 0.3850649, 0.7168786, 0.0971045);
    xyz("bXYZ", 0.1430804, 0.0606169, 0.7141733);
    // Function type 3 takes five parameters, written in the order g, a, b, c, d.
    begin("rTRC");
    w.sig("para");
    w.u32(0);
    w.u16(3);  // Y = (aX + b)^g for X >= d, else cX
    w.u16(0);
    w.s15f16(2.4);
    w.s15f16(1 / 1.055);
    w.s15f16(0.055 / 1.055);
    w.s15f16(1 / 12.92);
    w.s15f16(0.04045);
    end();
    tags.push_back({"gTRC", tags.back().offset, tags.back().size});  // the three curves share one element
    tags.push_back({"bTRC", tags.back().offset, tags.back().size});
    // Pads the last element, so the total written into the header is a multiple of 4.
    w.pad4();

    // gTRC and bTRC copied rTRC's offset and size, so three table entries point at one element.
    for (size_t i = 0; i < tagCount; ++i) {
        size_t at = table + i * 12;
        const Tag& t = tags[i];
        std::memcpy(&w.bytes[at], t.sig, 4);
        w.put32At(at + 4, uint32_t(t.offset));
        w.put32At(at + 8, uint32_t(t.size));
    }
    // The header's first word, written as 0 at the start, now gets the final length.
    w.put32At(0, uint32_t(w.bytes.size()));
    return w.bytes;
}

struct NamedSpace {
    const char* name;
    CGColorSpaceModel model;
};

// The names CGColorSpaceCreateWithName accepts besides sRGB, each with its model; these spaces
// carry no ICC data.
const NamedSpace kNamedSpaces[] = {
    {"kCGColorSpaceDeviceRGB", CGColorSpaceModel::RGB},
    {"kCGColorSpaceGenericRGB", CGColorSpaceModel::RGB},
    {"kCGColorSpaceGenericRGBLinear", CGColorSpaceModel::RGB},
    {"kCGColorSpaceAdobeRGB1998", CGColorSpaceModel::RGB},
    {"kCGColorSpaceDisplayP3", CGColorSpaceModel::RGB},
    {"kCGColorSpaceDCIP3", CGColorSpaceModel::RGB},
    {"kCGColorSpaceExtendedSRGB", CGColorSpaceModel::RGB},
    {"kCGColorSpaceLinearSRGB", CGColorSpaceModel::RGB},
    {"kCGColorSpaceExtendedLinearSRGB", CGColorSpaceModel::RGB},
    {"kCGColorSpaceITUR_709", CGColorSpaceModel::RGB},
    {"kCGColorSpaceITUR_2020", CGColorSpaceModel::RGB},
    {"kCGColorSpaceROMMRGB", CGColorSpaceModel::RGB},
    {"kCGColorSpaceDeviceGray", CGColorSpaceModel::Monochrome},
    {"kCGColorSpaceGenericGray", CGColorSpaceModel::Monochrome},
    {"kCGColorSpaceGenericGrayGamma2_2", CGColorSpaceModel::Monochrome},
    {"kCGColorSpaceLinearGray", CGColorSpaceModel::Monochrome},
    {"kCGColorSpaceExtendedGray", CGColorSpaceModel::Monochrome},
    {"kCGColorSpaceExtendedLinearGray", CGColorSpaceModel::Monochrome},
    {"kCGColorSpaceDeviceCMYK", CGColorSpaceModel::CMYK},
    {"kCGColorSpaceGenericCMYK", CGColorSpaceModel::CMYK},
    {"kCGColorSpaceGenericLab", CGColorSpaceModel::Lab},
};

// Big-endian read; four bytes must be readable at p.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// A function-local static: C++ runs its initialisation once, even across threads, and the returned
// reference stays valid for the process.
const std::vector<uint8_t>& sRGBProfileData() {
    static const std::vector<uint8_t> profile = makeSRGBProfile();
    return profile;
}

// Every caller shares this one object, so comparing the pointers already recognises sRGB.
CGColorSpaceRef CGColorSpaceGetSRGB() {
    static const CGColorSpaceRef srgb = std::make_shared<const CGColorSpace>(CGColorSpaceModel::RGB,
                                                                             std::string(kCGColorSpaceSRGB),
                                                                             sRGBProfileData());
    return srgb;
}

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() { return CGColorSpaceCreateWithName(kCGColorSpaceDeviceRGB); }
CGColorSpaceRef CGColorSpaceCreateDeviceGray() { return CGColorSpaceCreateWithName(kCGColorSpaceDeviceGray); }

// sRGB is checked first so its name gives the shared instance; every other listed name makes a
// fresh object on each call. Matching is exact and case-sensitive.
CGColorSpaceRef CGColorSpaceCreateWithName(std::string_view name) {
    if (name == kCGColorSpaceSRGB) return CGColorSpaceGetSRGB();
    for (const NamedSpace& n : kNamedSpaces)
        if (name == n.name)
            return std::make_shared<const CGColorSpace>(n.model, std::string(name), std::vector<uint8_t>{});
    return nullptr;
}

// Only the header is checked: at least 128 bytes, a declared size from 128 up to the buffer
// length, and "acsp" at byte 36. The data colour space at byte 16 picks the model; no tags are
// read.
CGColorSpaceRef CGColorSpaceCreateWithICCData(const std::vector<uint8_t>& data) {
    if (data.size() < 128) return nullptr;
    uint32_t declared = be32(data.data());
    if (declared < 128 || declared > data.size() || std::memcmp(data.data() + 36, "acsp", 4) != 0) return nullptr;
    // A byte-for-byte copy of the sRGB profile returns the shared object rather than a second,
    // unnamed space.
    if (data == sRGBProfileData()) return CGColorSpaceGetSRGB();
    CGColorSpaceModel model;
    const uint8_t* cs = data.data() + 16;
    if (std::memcmp(cs, "RGB ", 4) == 0)
        model = CGColorSpaceModel::RGB;
    else if (std::memcmp(cs, "GRAY", 4) == 0)
        model = CGColorSpaceModel::Monochrome;
    else if (std::memcmp(cs, "CMYK", 4) == 0)
        model = CGColorSpaceModel::CMYK;
    else if (std::memcmp(cs, "Lab ", 4) == 0)
        model = CGColorSpaceModel::Lab;
    else
        return nullptr;
    return std::make_shared<const CGColorSpace>(model, std::nullopt, data);
}

// Identity comes first, so two nulls are equal; a named space and an ICC-made space of the same
// model differ by name and bytes.
bool CGColorSpaceEqualToColorSpace(const CGColorSpaceRef& a, const CGColorSpaceRef& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return a->model() == b->model() && a->name() == b->name() && a->iccData() == b->iccData();
}

// Copies only the first n values; five values for an RGB space keep four. A space with 0
// components gives nullptr.
CGColorRef CGColorCreate(const CGColorSpaceRef& space, const double* components, size_t count) {
    if (!space || !components) return nullptr;
    size_t n = space->numberOfComponents() + 1;
    if (space->numberOfComponents() == 0 || count < n) return nullptr;
    return std::make_shared<const CGColor>(CGColor{space, std::vector<double>(components, components + n)});
}

CGColorRef CGColorCreate(const CGColorSpaceRef& space, const std::vector<double>& components) {
    return CGColorCreate(space, components.data(), components.size());
}

CGColorRef CGColorCreateSRGB(double red, double green, double blue, double alpha) {
    const double c[4] = {red, green, blue, alpha};
    return CGColorCreate(CGColorSpaceGetSRGB(), c, 4);
}

size_t CGColorGetNumberOfComponents(const CGColorRef& color) { return color ? color->components.size() : 0; }

// Alpha is the last component, as CGColorCreate lays them out.
double CGColorGetAlpha(const CGColorRef& color) {
    return color && !color->components.empty() ? color->components.back() : 0;
}

// Components compare with ==, so 0.0 equals -0.0, but a NaN component makes a colour unequal to a
// separate copy of itself.
bool CGColorEqualToColor(const CGColorRef& a, const CGColorRef& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return CGColorSpaceEqualToColorSpace(a->space, b->space) && a->components == b->components;
}

// RGB to RGB keeps the numbers unchanged in the new space, and grey to grey copies them. Grey to
// RGB repeats the level before alpha (0.5 with alpha 1 gives 0.5, 0.5, 0.5, 1). Every other pair
// gives nullptr.
CGColorRef CGColorCreateCopyByMatchingToColorSpace(const CGColorSpaceRef& space, const CGColorRef& color) {
    if (!space || !color || !color->space) return nullptr;
    if (color->space == space) return color;
    const std::vector<double>& c = color->components;
    CGColorSpaceModel from = color->space->model(), to = space->model();
    if (to == CGColorSpaceModel::RGB) {
        if (from == CGColorSpaceModel::RGB) return CGColorCreate(space, c);
        if (from == CGColorSpaceModel::Monochrome) {
            const double rgb[4] = {c[0], c[0], c[0], c[1]};
            return CGColorCreate(space, rgb, 4);
        }
    } else if (to == CGColorSpaceModel::Monochrome && from == CGColorSpaceModel::Monochrome) {
        return CGColorCreate(space, c);
    }
    return nullptr;
}

// Greys (delta 0) keep hue 0, and black also keeps saturation 0. The largest channel picks the
// sixth of the circle, then the result is divided by 6 and wrapped. For r=1, g=0, b=0.5: h = -0.5,
// /6 = -0.0833, which wraps to 0.9167.
HSB hsbFromRGB(double r, double g, double b) {
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double delta = mx - mn;
    HSB out;
    out.brightness = mx;
    out.saturation = mx > 0 ? delta / mx : 0;
    if (delta <= 0) return out;
    double h;
    if (mx == r)
        h = (g - b) / delta;
    else if (mx == g)
        h = 2 + (b - r) / delta;
    else
        h = 4 + (r - g) / delta;
    h /= 6;
    if (h < 0) h += 1;
    out.hue = h;
    return out;
}

// Hue wraps with floor, so -0.25 becomes 0.75. For hue 0.75, s 1, v 1: sector 4.5, i 4, f 0.5, p
// 0, t 0.5, giving (0.5, 0, 1).
RGB rgbFromHSB(double hue, double saturation, double brightness) {
    double s = std::clamp(saturation, 0.0, 1.0), v = std::clamp(brightness, 0.0, 1.0);
    if (!std::isfinite(hue)) hue = 0;
    double h = hue - std::floor(hue);  // wrap to 0..1
    double sector = h * 6;
    // For a tiny negative hue, h can round to exactly 1, giving sector 6; % 6 maps it back to red.
    int i = static_cast<int>(std::floor(sector)) % 6;
    double f = sector - std::floor(sector);
    double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (i) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

// The colour goes into a fresh device-RGB space, not sRGB, so it is not equal to CGColorCreateSRGB
// with the same numbers; alpha is not clamped.
CGColorRef CGColorCreateWithHSB(double hue, double saturation, double brightness, double alpha) {
    RGB c = rgbFromHSB(hue, saturation, brightness);
    const double comps[4] = {c.red, c.green, c.blue, alpha};
    return CGColorCreate(CGColorSpaceCreateDeviceRGB(), comps, 4);
}

}  // namespace fm
