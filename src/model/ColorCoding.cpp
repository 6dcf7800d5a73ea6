#include "model/ColorCoding.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace fm {

namespace {

std::string subKey(const std::string& key, const char* suffix) { return key + "." + suffix; }
std::string componentKey(const std::string& key, size_t i) { return key + "." + std::to_string(i); }

// The caches live for the whole process. A lock keeps them sound when documents are read off the main thread.
struct ColourCaches {
    std::mutex mutex;
    std::map<std::string, CGColorSpaceRef> byName;
    std::map<std::vector<uint8_t>, CGColorSpaceRef> byICCData;
    // Distinct profile data, one shared value each, so that equal profiles are archived as one object.
    std::map<std::vector<uint8_t>, Value> profiles;
};

ColourCaches& caches() {
    static ColourCaches* c = new ColourCaches;
    return *c;
}

Value sharedProfileValue(const std::vector<uint8_t>& data) {
    auto& c = caches();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.profiles.find(data);
    if (it == c.profiles.end()) it = c.profiles.emplace(data, Value::data(data)).first;
    return it->second;
}

}  // namespace

CGColorSpaceRef cachedColorSpaceFromName(const std::string& name) {
    if (name.empty()) return nullptr;
    auto& c = caches();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.byName.find(name);
    if (it != c.byName.end()) return it->second;
    CGColorSpaceRef space = CGColorSpaceCreateWithName(name);
    if (space) c.byName.emplace(name, space);
    return space;
}

CGColorSpaceRef cachedColorSpaceFromICCData(const std::vector<uint8_t>& iccData) {
    if (iccData.empty()) return nullptr;
    auto& c = caches();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.byICCData.find(iccData);
    if (it != c.byICCData.end()) return it->second;
    CGColorSpaceRef space = CGColorSpaceCreateWithICCData(iccData);
    if (space) c.byICCData.emplace(iccData, space);
    return space;
}

const std::vector<uint8_t>& sRGBICCProfile() { return sRGBProfileData(); }

void encodeFMColorWithCGColorCompatibleFormat(KeyedArchiver& coder, FMColor color, const std::string& key) {
    coder.encodeObject(Value(kCGColorSpaceSRGB), subKey(key, "space_name"));
    coder.encodeInt32(4, subKey(key, "count"));
    coder.encodeDouble(FMColorRed(color) / 255.0, componentKey(key, 0));
    coder.encodeDouble(FMColorGreen(color) / 255.0, componentKey(key, 1));
    coder.encodeDouble(FMColorBlue(color) / 255.0, componentKey(key, 2));
    coder.encodeDouble(FMColorAlpha(color) / 255.0, componentKey(key, 3));
}

namespace {

// The sub-keys of a colour stored under a key, made once per key: a document reads the same three colour keys for
// each of its layers.
constexpr size_t kNamedComponents = 8;  // more than any colour space has; beyond, keys are made as needed
struct ColourKeys {
    std::string count, spaceName, profile;
    std::string components[kNamedComponents];
};

// The classes a colour's space name and profile may have, made once (a document reads thousands of colours).
const std::set<std::string> kNameClasses{"NSString", "NSMutableString"};
const std::set<std::string> kProfileClasses{"NSData", "NSMutableData"};

const ColourKeys& colourKeys(const std::string& key) {
    thread_local std::unordered_map<std::string, ColourKeys> cache;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    ColourKeys keys{subKey(key, "count"), subKey(key, "space_name"), subKey(key, "profile"), {}};
    for (size_t i = 0; i < kNamedComponents; ++i) keys.components[i] = componentKey(key, i);
    return cache.emplace(key, std::move(keys)).first->second;
}

// The components of the colour stored under the key, in its space: none for a missing or zero count, or a count
// that does not fit the space.
bool decodeColourComponents(KeyedUnarchiver& coder, const std::string& key, CGColorSpaceRef& space,
                            std::vector<double>& components) {
    const ColourKeys& keys = colourKeys(key);
    const int32_t count = coder.decodeInt32(keys.count);  // 0 when missing
    if (count == 0) return false;
    space = nullptr;
    Value name = coder.decodeObjectOfClasses(keys.spaceName, kNameClasses);
    if (name.isString()) space = cachedColorSpaceFromName(name.asString());
    if (!space && coder.containsValueForKey(keys.profile)) {
        Value data = coder.decodeObjectOfClasses(keys.profile, kProfileClasses);
        if (data.isData()) space = cachedColorSpaceFromICCData(data.asData());
    }
    if (!space) space = cachedColorSpaceFromName(kCGColorSpaceSRGB);
    if (!space) space = CGColorSpaceCreateDeviceRGB();
    if (!space || count < 0 || size_t(count) != space->numberOfComponents() + 1) return false;
    components.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < components.size(); ++i)
        components[i] = coder.decodeDouble(i < kNamedComponents ? keys.components[i] : componentKey(key, i));
    return true;
}

}  // namespace

CGColorRef newCGColorForKey(KeyedUnarchiver& coder, const std::string& key) {
    CGColorSpaceRef space;
    std::vector<double> components;
    if (!decodeColourComponents(coder, key, space, components)) return nullptr;
    return CGColorCreate(space, components);
}

FMColor decodeFMColorFromCGColorCompatibleFormatForKey(KeyedUnarchiver& coder, const std::string& key,
                                                       FMColor defaultColor) {
    CGColorSpaceRef space;
    thread_local std::vector<double> c;
    if (!decodeColourComponents(coder, key, space, c)) return defaultColor;
    // RGB and grey components go into sRGB unchanged (as FMColorFromCGColor takes them): no colour object is made.
    if (space->model() == CGColorSpaceModel::RGB) return FMColorFromComponents(c[0], c[1], c[2], c[3]);
    if (space->model() == CGColorSpaceModel::Monochrome) return FMColorFromComponents(c[0], c[0], c[0], c[1]);
    return FMColorFromCGColor(CGColorCreate(space, c));
}

void encodeCGColor(KeyedArchiver& coder, const CGColorRef& color, const std::string& key) {
    if (!color || !color->space) return;
    const CGColorSpace& space = *color->space;
    if (space.hasICCData()) coder.encodeObject(sharedProfileValue(space.iccData()), subKey(key, "profile"));
    if (space.name())
        coder.encodeObject(Value(*space.name()), subKey(key, "space_name"));
    else if (space.hasICCData() && space.iccData() == sRGBICCProfile())
        coder.encodeObject(Value(kCGColorSpaceSRGB), subKey(key, "space_name"));
    size_t count = CGColorGetNumberOfComponents(color);
    coder.encodeInt32(int32_t(count), subKey(key, "count"));
    for (size_t i = 0; i < count && i < color->components.size(); ++i)
        coder.encodeDouble(color->components[i], componentKey(key, i));
}

}  // namespace fm
