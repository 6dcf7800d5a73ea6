/*
 * Keeps one process-wide list of easing presets, each a dictionary of name, type, control points
 * and spring values: the built-ins come first, built from the animation-type table, and the user
 * presets read from the defaults follow them. easeDictionary builds the list on first use and
 * hands out a mutable reference. defaultEaseCount marks where the built-ins end, and
 * writeOutCurves stores only the entries after that point. applyEase turns a preset into curve and
 * spring settings on an info, matchingEaseIndex goes the other way, and presetForInfo makes a new
 * entry from an info.
 */
#include "timeline/CurvePresets.h"

#include <cmath>
#include <memory>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "platform/foundation/UserDefaults.h"

namespace fm {

namespace {

// Builds the eight-key dictionary that every reader here expects; k and f are stored even for
// types that are not springs.
Value makeEase(const std::string& name, int64_t type, FMControlPoints p, double k, double f) {
    return Value(Value::Dictionary{{"name", name},
                                   {"type", type},
                                   {"x1", p.c1x},
                                   {"y1", p.c1y},
                                   {"x2", p.c2x},
                                   {"y2", p.c2y},
                                   {"k", k},
                                   {"f", f}});
}

// list holds the built-ins followed by the user presets, builtIns is the index where the user
// presets begin, and loaded stops easeDictionary from building the list more than once.
struct EaseList {
    std::vector<Value> list;
    size_t builtIns = 0;
    bool loaded = false;
};

// A function-local static, so the list is constructed on the first call rather than during static
// initialisation.
EaseList& eases() {
    static EaseList e;
    return e;
}

// Narrows to float, so the exact comparisons with the curve's single-precision points in
// matchingEaseIndex round both sides the same way.
float number(const Value& preset, const char* key) { return static_cast<float>(preset[key].asReal()); }

}  // namespace

std::vector<Value> builtInEases() {
    const double k = FMAnimationInfo::kDefaultSpringConstant, f = FMAnimationInfo::kDefaultSpringFriction;
    // Each row pairs a type with an optional name; a null name falls back to
    // stringForAnimationType. The row order fixes the indices of the built-ins.
    const std::pair<int64_t, const char*> rows[] = {
        {AnimationType::Default, nullptr},    {AnimationType::EaseIn, nullptr}, {AnimationType::EaseOut, nullptr},
        {AnimationType::EaseBoth, nullptr},   {AnimationType::Spring, nullptr}, {AnimationType::Linear, "Linear 😩"},
        {AnimationType::NoAnimation, nullptr}};
    std::vector<Value> out;
    for (auto [type, name] : rows)
        out.push_back(
            makeEase(name ? name : stringForAnimationType(type), type, controlPointsForAnimationType(type), k, f));
    return out;
}

bool isValidEase(const Value& preset) {
    if (!preset.isDictionary() || !preset["name"].isString()) return false;
    const Value& type = preset["type"];
    // Types 0 to 7 inclusive are accepted; a negative value or 8 rejects the whole preset.
    if (!type.isInteger() || type.asInteger() < 0 || type.asInteger() > 7) return false;
    for (const char* key : {"x1", "y1", "x2", "y2", "k", "f"}) {
        const Value& v = preset[key];
        // Booleans are refused even where they pass isNumber. For example, x1 = 1e39 is finite as
        // a double but fails the float check below, while k = 1e39 is accepted.
        if (!v.isNumber() || v.isBool() || !std::isfinite(v.asReal())) return false;
        // The control points are kept in single precision: a value beyond its range is not finite there.
        if (key[0] != 'k' && key[0] != 'f' && !std::isfinite(static_cast<float>(v.asReal()))) return false;
    }
    return true;
}

std::vector<Value> loadCustomEases(const UserDefaults& defaults) {
    std::vector<Value> out;
    Value stored = defaults.objectForKey(kCustomEasesKey);
    // A stored value that is not an array yields no user presets. Invalid entries are dropped one
    // by one and the rest keep their order.
    if (!stored.isArray()) return out;
    for (const auto& preset : stored.asArray())
        if (isValidEase(preset)) out.push_back(preset);
    return out;
}

void reloadEaseDictionary(const UserDefaults& defaults) {
    auto& e = eases();
    // The list is rebuilt from the built-ins, so a reload replaces the user presets instead of
    // appending them a second time.
    e.list = builtInEases();
    e.builtIns = e.list.size();
    for (auto& preset : loadCustomEases(defaults)) e.list.push_back(std::move(preset));
    e.loaded = true;
}

std::vector<Value>& easeDictionary() {
    if (!eases().loaded) reloadEaseDictionary(UserDefaults::standardUserDefaults());
    return eases().list;
}

size_t defaultEaseCount() {
    // Called only so that the list and builtIns are loaded first.
    easeDictionary();
    return eases().builtIns;
}

void writeOutCurves(UserDefaults& defaults) {
    const auto& list = easeDictionary();
    // Only the slice after the built-ins is stored. With 7 built-ins and 9 entries, entries 7 and
    // 8 are written.
    Value::Array custom(list.begin() + static_cast<std::ptrdiff_t>(defaultEaseCount()), list.end());
    defaults.setObject(Value(std::move(custom)), kCustomEasesKey);
    defaults.synchronize();
}

void writeOutCurves() { writeOutCurves(UserDefaults::standardUserDefaults()); }

Value presetForInfo(const FMAnimationInfo& info) {
    const auto& c = info.curve();
    FMControlPoints p{c->c1x(), c->c1y(), c->c2x(), c->c2y()};
    return makeEase("Custom", c->type(), p, info.springConstant(), info.springFriction());
}

// An index past the end changes nothing on the info. The curve is created from the preset's type
// before its points are overwritten.
bool applyEase(FMAnimationInfo& info, size_t index) {
    const auto& list = easeDictionary();
    if (index >= list.size()) return false;
    const Value& preset = list[index];
    auto curve = FMAnimationCurve::curveWithType(preset["type"].asInteger());
    // Written directly: the type stays the preset's and nothing is clamped.
    curve->setControlPointsDirectly(number(preset, "x1"), number(preset, "y1"), number(preset, "x2"),
                                    number(preset, "y2"));
    info.setSpringConstant(number(preset, "k"));
    info.setSpringFriction(number(preset, "f"));
    info.setCurve(curve);
    return true;
}

// Scans in list order, so a user preset identical to a built-in reports the built-in's index. A
// spring matches on k and f within 0.001 and ignores its points; other types match on exact float
// points and ignore k and f. Example: a spring with k = 200.0005 matches a preset with k = 200.
long matchingEaseIndex(const FMAnimationInfo& info) {
    const auto& curve = info.curve();
    if (!curve) return -1;
    const auto& list = easeDictionary();
    for (size_t i = 0; i < list.size(); ++i) {
        const Value& p = list[i];
        // The type must agree before any values are compared.
        if (p["type"].asInteger() != curve->type()) continue;
        bool match;
        if (curve->type() == AnimationType::Spring)
            match = std::fabs(p["k"].asReal() - info.springConstant()) <= 0.001 &&
                    std::fabs(p["f"].asReal() - info.springFriction()) <= 0.001;
        else
            match = number(p, "x1") == curve->c1x() && number(p, "y1") == curve->c1y() &&
                    number(p, "x2") == curve->c2x() && number(p, "y2") == curve->c2y();
        if (match) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace fm
