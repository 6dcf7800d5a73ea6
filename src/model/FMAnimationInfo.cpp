/*
 * Implements the per-property animation settings: construction, time setters, equality and hash,
 * copying and keyed archiving. Delay and duration pass through roundedSeconds on every path that
 * sets them (initWithCurve, the setters and initWithCoder), which is what lets hash work in whole
 * hundredths. initWithCurve shares the curve it is given, while copyWithZone gives the copy its
 * own curve.
 */
#include "model/FMAnimationInfo.h"

#include <cmath>
#include <cstdio>

#include "platform/graphics/Geometry.h"

namespace fm {

std::shared_ptr<FMAnimationInfo> FMAnimationInfo::initWithCurve(const std::shared_ptr<FMAnimationCurve>& curve,
                                                                double delay, double duration) {
    auto info = std::make_shared<FMAnimationInfo>();
    info->curve_ = curve;
    info->setDuration(duration);
    info->setDelay(delay);
    return info;
}

namespace {
// To the nearest hundredth, halves away from zero; a negative (or NaN) result becomes 0.
double roundedSeconds(double seconds) {
    // For example 0.125 s gives 12.5, rounds to 13 and stores 0.13; -0.004 gives -0.4, rounds to
    // -0 and then becomes 0.
    double v = roundHalfAway(seconds * 100) / 100;
    return v > 0 ? v : 0;
}

// The whole hundredths of a time (stored times are always on the hundredths grid).
int64_t hundredths(double seconds) {
    double v = roundHalfAway(seconds * 100);
    // 9.2e18 lies just under the int64 maximum, so the cast stays defined; NaN and infinite times
    // give 0.
    return std::isfinite(v) && std::fabs(v) < 9.2e18 ? int64_t(v) : 0;
}
}  // namespace

void FMAnimationInfo::setDuration(double seconds) { duration_ = roundedSeconds(seconds); }

void FMAnimationInfo::setDelay(double seconds) { delay_ = roundedSeconds(seconds); }

double FMAnimationInfo::visibleDuration() const {
    // The stored duration is kept for a No Animation curve; only this reading reports 0.
    if (!curve_ || curve_->type() == AnimationType::NoAnimation) return 0;
    return duration_;
}

std::string FMAnimationInfo::description() const {
    char head[96];
    std::snprintf(head, sizeof head, "%fs, %fs, ", delay_, duration_);
    return head + (curve_ ? curve_->description() : std::string("(null)"));
}

bool FMAnimationInfo::isEqual(const Object& other) const {
    if (&other == this) return true;
    auto* info = dynamic_cast<const FMAnimationInfo*>(&other);
    if (!info) return false;
    // The negated <= makes a NaN time compare unequal.
    if (!(std::fabs(delay_ - info->delay_) <= 0.0001) || !(std::fabs(duration_ - info->duration_) <= 0.0001))
        return false;
    if (!curve_ || !info->curve_) return !curve_ && !info->curve_;
    return curve_->isEqual(*info->curve_);
}

size_t FMAnimationInfo::hash() const {
    // Equal infos have equal curves and the same hundredths of delay and duration (the setters keep both on
    // the hundredths grid, far coarser than the comparison's tolerance).
    size_t curveHash = curve_ ? curve_->hash() : 0;
    // Shifting the delay keeps it from cancelling the duration: duration 0.5 and delay 0.1 give 50
    // ^ (10 << 21) combined with the curve hash.
    return curveHash ^ size_t(hundredths(duration_)) ^ (size_t(hundredths(delay_)) << 21);
}

std::shared_ptr<FMAnimationInfo> FMAnimationInfo::copyWithZone() const {
    auto copy = std::make_shared<FMAnimationInfo>();
    // A separate curve keeps edits to the copy's curve from reaching the original.
    copy->curve_ = curve_ ? curve_->copy() : nullptr;
    copy->duration_ = duration_;
    copy->delay_ = delay_;
    copy->springConstant_ = springConstant_;
    copy->springFriction_ = springFriction_;
    return copy;
}

void FMAnimationInfo::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeObject(curve_ ? Value(curve_) : Value(), "customCurve");
    coder.encodeDouble(duration_, "duration");
    coder.encodeDouble(delay_, "delay");
    coder.encodeDouble(springConstant_, "springConstant");
    coder.encodeDouble(springFriction_, "springFriction");
}

bool FMAnimationInfo::initWithCoder(KeyedUnarchiver& coder) {
    if (coder.containsValueForKey("customCurve"))
        curve_ = coder.decodeObjectOfClass("customCurve", "FMAnimationCurve").objectAs<FMAnimationCurve>();
    // Also reached when "customCurve" is present but yields no FMAnimationCurve; the old "curve"
    // type is used, or Ease Both when that key is absent too.
    if (!curve_) {
        // Older archives kept only the curve type.
        int64_t type = coder.containsValueForKey("curve") ? coder.decodeInteger("curve") : AnimationType::EaseBoth;
        curve_ = FMAnimationCurve::curveWithType(type);
    }
    // Archived times go through the setters, so values off the hundredths grid are rounded on
    // reading.
    setDuration(coder.decodeDouble("duration"));
    setDelay(coder.decodeDouble("delay"));
    // Absent spring keys leave the default constants in place.
    if (coder.containsValueForKey("springConstant")) springConstant_ = coder.decodeDouble("springConstant");
    if (coder.containsValueForKey("springFriction")) springFriction_ = coder.decodeDouble("springFriction");
    // The result follows the coder's error state, which may come from any earlier decode.
    return !coder.error();
}

}  // namespace fm
