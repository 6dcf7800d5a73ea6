/*
 * Maps animation type numbers to localised names and Bezier control points, and implements the
 * curve's type, point editing, equality, hashing, copying and archiving. The four control floats
 * change through setType, which loads a type's preset points, and setControlPoint, which edits one
 * inner point and turns the type Custom when a stored value changes. isEqual and hash read only
 * the four floats, so they agree with each other and ignore the type. Archiving writes the five
 * fields under "c1x", "c1y", "c2x", "c2y" and "type".
 */
#include "model/FMAnimationCurve.h"

#include <cmath>
#include <cstring>

#include "model/PropertyIds.h"
#include "platform/foundation/Digest.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace fm {

std::string stringForAnimationType(int64_t type) {
    const char* name;
    switch (type) {
    case 0: name = "No Animation"; break;
    case 1: name = "Ease In"; break;
    case 2: name = "Ease Out"; break;
    case 3: name = "Ease Both"; break;
    case 4: name = "Linear"; break;
    case 5: name = "Spring"; break;
    case 6: name = "Custom"; break;
    case 7: name = "Default"; break;
    default: name = "unknown animation type"; break;
    }
    return localized(name);
}

FMControlPoints controlPointsForAnimationType(int64_t type) {
    switch (type) {
    case AnimationType::NoAnimation:
    case AnimationType::Linear:
    case AnimationType::Spring:
    // Inner points at the endpoints make x(t) and y(t) identical, so these types share the
    // straight line y = x.
    case AnimationType::Custom: return {0, 0, 1, 1};
    case AnimationType::EaseIn: return {0.42f, 0, 1, 1};
    case AnimationType::EaseOut: return {0, 0, 0.58f, 1};
    case AnimationType::EaseBoth: return {0.42f, 0, 0.58f, 1};
    case AnimationType::Default: return {0.25f, 0.1f, 0.25f, 1};
    // Type 8, which setType accepts, also falls here and gets Ease In's points.
    default: return {0.42f, 0, 1, 1};
    }
}

std::shared_ptr<FMAnimationCurve> FMAnimationCurve::curveWithType(int64_t type) {
    auto curve = std::make_shared<FMAnimationCurve>();
    curve->setType(type);
    return curve;
}

void FMAnimationCurve::setType(int64_t type) {
    // The clamp and the lookup use different values: setType(-3) stores 0 (No Animation) but takes
    // Ease In's points from the default case, and setType(9) stores 8 with Ease In's points.
    type_ = type < 0 ? 0 : (type > 8 ? 8 : type);
    FMControlPoints p = controlPointsForAnimationType(type);
    c1x_ = p.c1x;
    c1y_ = p.c1y;
    c2x_ = p.c2x;
    c2y_ = p.c2y;
}

CGPoint FMAnimationCurve::controlPointAtIndex(int64_t index) const {
    switch (index) {
    case 1: return {c1x_, c1y_};
    case 2: return {c2x_, c2y_};
    case 3: return {1, 1};
    default: return {0, 0};
    }
}

void FMAnimationCurve::setControlPoint(CGPoint point, int64_t index) {
    float* px;
    float* py;
    double x;
    if (index == 1) {
        px = &c1x_;
        py = &c1y_;
        x = point.x < 0 ? 0 : point.x;
    } else if (index == 2) {
        px = &c2x_;
        py = &c2y_;
        x = point.x > 1 ? 1 : point.x;
    } else {
        logLine("index error");
        return;
    }
    // The comparison runs after clamping and narrowing to float, so setting c1 to (-0.5, 0) when
    // it is (0, 0) stores (0, 0) again and keeps the type.
    const float oldX = *px, oldY = *py;
    *px = float(x);
    *py = float(point.y);
    if (*px != oldX || *py != oldY) type_ = AnimationType::Custom;
}

std::string FMAnimationCurve::displayName() const { return stringForAnimationType(type_); }

bool FMAnimationCurve::isEqual(const Object& other) const {
    auto* curve = dynamic_cast<const FMAnimationCurve*>(&other);
    // The class-name check also rejects subclasses that report a different class name.
    if (!curve || curve->className() != className()) return false;
    return c1x_ == curve->c1x_ && c1y_ == curve->c1y_ && c2x_ == curve->c2x_ && c2y_ == curve->c2y_;
}

namespace {
// Bits of a float with both zeros alike, so that equal values hash alike.
uint32_t floatBits(float f) {
    // -0.0 == 0 is true, so this turns -0.0 into +0.0; isEqual treats the two as equal, so their
    // hashes must match too.
    if (f == 0) f = 0;
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
}  // namespace

size_t FMAnimationCurve::hash() const {
    Digest h;
    for (float f : {c1x_, c1y_, c2x_, c2y_}) h.add(uint64_t(floatBits(f)));
    return size_t(h.value());
}

std::shared_ptr<FMAnimationCurve> FMAnimationCurve::copyWithZone() const {
    auto copy = std::make_shared<FMAnimationCurve>();
    copy->c1x_ = c1x_;
    copy->c1y_ = c1y_;
    copy->c2x_ = c2x_;
    copy->c2y_ = c2y_;
    copy->type_ = type_;
    return copy;
}

void FMAnimationCurve::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeFloat(c1x_, "c1x");
    coder.encodeFloat(c1y_, "c1y");
    coder.encodeFloat(c2x_, "c2x");
    coder.encodeFloat(c2y_, "c2y");
    coder.encodeInteger(type_, "type");
}

// Values are stored as read: neither the type nor the points are clamped, and the result is always
// true.
bool FMAnimationCurve::initWithCoder(KeyedUnarchiver& coder) {
    c1x_ = coder.decodeFloat("c1x");
    c1y_ = coder.decodeFloat("c1y");
    c2x_ = coder.decodeFloat("c2x");
    c2y_ = coder.decodeFloat("c2y");
    type_ = coder.decodeInteger("type");
    return true;
}

}  // namespace fm
