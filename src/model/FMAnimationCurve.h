#pragma once
// FMAnimationCurve: how a property eases during a transition. A curve type 0..8 and the two inner control points
// of a cubic Bezier from (0, 0) to (1, 1), stored as single-precision floats.
//
// Types: 0 "No Animation", 1 "Ease In", 2 "Ease Out", 3 "Ease Both", 4 "Linear", 5 "Spring", 6 "Custom",
// 7 "Default"; any other value is "unknown animation type".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/graphics/Geometry.h"

namespace fm {

namespace AnimationType {
inline constexpr int64_t NoAnimation = 0;
inline constexpr int64_t EaseIn = 1;
inline constexpr int64_t EaseOut = 2;
inline constexpr int64_t EaseBoth = 3;
inline constexpr int64_t Linear = 4;
inline constexpr int64_t Spring = 5;
inline constexpr int64_t Custom = 6;
inline constexpr int64_t Default = 7;
}  // namespace AnimationType

// The control points c1 = (c1x, c1y) and c2 = (c2x, c2y) of a curve type.
struct FMControlPoints {
    float c1x = 0, c1y = 0, c2x = 1, c2y = 1;
};

// The localised name of the type ("unknown animation type" for types outside 0..7).
std::string stringForAnimationType(int64_t type);
// The control points of the type (Ease In's for types outside 0..7).
FMControlPoints controlPointsForAnimationType(int64_t type);

class FMAnimationCurve : public Object, public Coding {
public:
    FMAnimationCurve() = default;
    // A curve with setType(type).
    static std::shared_ptr<FMAnimationCurve> curveWithType(int64_t type);

    int64_t type() const { return type_; }
    // Stores the type clamped to 0..8 and takes the control points of the type passed in (before clamping).
    void setType(int64_t type);
    // 0: (0, 0), 1: c1, 2: c2, 3: (1, 1), any other: (0, 0).
    CGPoint controlPointAtIndex(int64_t index) const;
    // Index 1 sets c1 to (max(x, 0), y), index 2 sets c2 to (min(x, 1), y); any other index logs "index error".
    // A point that changes makes the curve Custom.
    void setControlPoint(CGPoint point, int64_t index);
    // Stores both inner points as given: no clamping and the type is kept (the curve presets restore theirs).
    void setControlPointsDirectly(float c1x, float c1y, float c2x, float c2y) {
        c1x_ = c1x, c1y_ = c1y, c2x_ = c2x, c2y_ = c2y;
    }
    float c1x() const { return c1x_; }
    float c1y() const { return c1y_; }
    float c2x() const { return c2x_; }
    float c2y() const { return c2y_; }

    std::string displayName() const;
    std::string className() const override { return "FMAnimationCurve"; }
    std::string description() const override { return displayName(); }
    // Same class and the four control-point floats equal (the type is not compared).
    bool isEqual(const Object& other) const override;
    size_t hash() const override;
    std::shared_ptr<FMAnimationCurve> copyWithZone() const;
    std::shared_ptr<FMAnimationCurve> copy() const { return copyWithZone(); }

    std::vector<std::string> archiveClassChain() const override { return {"FMAnimationCurve", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

private:
    float c1x_ = 0, c1y_ = 0, c2x_ = 0, c2y_ = 0;
    int64_t type_ = 0;
};

}  // namespace fm
