#pragma once
// Colour spaces and colours.
//
// There is no colour management here. Spaces are described by their model and component count:
//  - sRGB (one shared instance, named "kCGColorSpaceSRGB", with an sRGB ICC profile of our own);
//  - device RGB and device grey (named "kCGColorSpaceDeviceRGB" / "kCGColorSpaceDeviceGray");
//  - other named spaces of the platform's list (generic RGB, Display P3, generic grey, ...);
//  - spaces made from ICC profile data, which are equal when their profile bytes are equal.
// Matching a colour to an RGB space treats every RGB space as sRGB (the components are kept as they are)
// and spreads grey over red, green and blue; colours of other models (CMYK, Lab) cannot be matched.
//
// A colour is a space plus its components, alpha last. Colours and spaces are immutable and shared
// (`CGColorRef`, `CGColorSpaceRef`); nullptr stands for "none".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

inline constexpr const char* kCGColorSpaceSRGB = "kCGColorSpaceSRGB";
inline constexpr const char* kCGColorSpaceDeviceRGB = "kCGColorSpaceDeviceRGB";
inline constexpr const char* kCGColorSpaceDeviceGray = "kCGColorSpaceDeviceGray";

// Same numbering as the platform's colour-space models.
enum class CGColorSpaceModel : int { Unknown = -1, Monochrome = 0, RGB = 1, CMYK = 2, Lab = 3 };

class CGColorSpace {
public:
    CGColorSpace(CGColorSpaceModel model, std::optional<std::string> name, std::vector<uint8_t> iccData);

    CGColorSpaceModel model() const { return model_; }
    // Colour components, alpha not counted.
    size_t numberOfComponents() const;
    const std::optional<std::string>& name() const { return name_; }
    // The ICC profile; empty when the space has none.
    const std::vector<uint8_t>& iccData() const { return icc_; }
    bool hasICCData() const { return !icc_.empty(); }

private:
    CGColorSpaceModel model_;
    std::optional<std::string> name_;
    std::vector<uint8_t> icc_;
};

using CGColorSpaceRef = std::shared_ptr<const CGColorSpace>;

// The one sRGB space of the process.
CGColorSpaceRef CGColorSpaceGetSRGB();
CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
CGColorSpaceRef CGColorSpaceCreateDeviceGray();
// A space by its platform name; nullptr for an unknown name. "kCGColorSpaceSRGB" gives the shared sRGB.
CGColorSpaceRef CGColorSpaceCreateWithName(std::string_view name);
// A space for ICC profile data; nullptr unless the data is an ICC profile (header with "acsp") of a
// grey, RGB, CMYK or Lab device. Our own sRGB profile gives the shared sRGB space.
CGColorSpaceRef CGColorSpaceCreateWithICCData(const std::vector<uint8_t>& data);
// The ICC profile bytes of the sRGB space (an ICC v4 display profile made by this program).
const std::vector<uint8_t>& sRGBProfileData();
// Equal spaces: the same object, or the same model, name and profile bytes.
bool CGColorSpaceEqualToColorSpace(const CGColorSpaceRef& a, const CGColorSpaceRef& b);

struct CGColor {
    CGColorSpaceRef space;
    std::vector<double> components;  // numberOfComponents() + 1 values, alpha last
};

using CGColorRef = std::shared_ptr<const CGColor>;

// A colour from components (space's count + alpha); nullptr when the space is null or too few are given.
CGColorRef CGColorCreate(const CGColorSpaceRef& space, const double* components, size_t count);
CGColorRef CGColorCreate(const CGColorSpaceRef& space, const std::vector<double>& components);
CGColorRef CGColorCreateSRGB(double red, double green, double blue, double alpha);
size_t CGColorGetNumberOfComponents(const CGColorRef& color);  // alpha included; 0 for null
double CGColorGetAlpha(const CGColorRef& color);               // 0 for null
bool CGColorEqualToColor(const CGColorRef& a, const CGColorRef& b);
// The colour in `space`, or nullptr when the models cannot be matched (see above). Returns the colour
// itself when it is already in that space (same object).
CGColorRef CGColorCreateCopyByMatchingToColorSpace(const CGColorSpaceRef& space, const CGColorRef& color);

// Hue, saturation and brightness (value), each 0..1; hue 0 for greys.
struct HSB {
    double hue = 0;
    double saturation = 0;
    double brightness = 0;
};
struct RGB {
    double red = 0;
    double green = 0;
    double blue = 0;
};
HSB hsbFromRGB(double red, double green, double blue);
// Hue wraps around (1.0 is red again); saturation and brightness are clamped to 0..1.
RGB rgbFromHSB(double hue, double saturation, double brightness);
// A device-RGB colour from hue, saturation, brightness and alpha.
CGColorRef CGColorCreateWithHSB(double hue, double saturation, double brightness, double alpha);

}  // namespace fm
