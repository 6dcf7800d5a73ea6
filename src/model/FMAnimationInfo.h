#pragma once
// FMAnimationInfo: how one property of a layer animates when a transition changes it: a curve, a delay and a
// duration (seconds, kept to hundredths), and the spring constants used by Spring curves.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/FMAnimationCurve.h"
#include "platform/foundation/KeyedArchive.h"

namespace fm {

class FMAnimationInfo : public Object, public Coding {
public:
    static constexpr double kDefaultSpringConstant = 381.46844315;
    static constexpr double kDefaultSpringFriction = 20.165325;

    FMAnimationInfo() = default;
    // `initWithCurve:delay:duration:`: keeps the given curve itself, then sets duration and delay through the
    // rounding setters.
    static std::shared_ptr<FMAnimationInfo> initWithCurve(const std::shared_ptr<FMAnimationCurve>& curve, double delay,
                                                          double duration);

    const std::shared_ptr<FMAnimationCurve>& curve() const { return curve_; }
    void setCurve(const std::shared_ptr<FMAnimationCurve>& curve) { curve_ = curve; }
    double duration() const { return duration_; }
    // Rounded to the nearest hundredth (halves away from zero), then a negative result becomes 0.
    void setDuration(double seconds);
    double delay() const { return delay_; }
    void setDelay(double seconds);
    double springConstant() const { return springConstant_; }
    void setSpringConstant(double v) { springConstant_ = v; }
    double springFriction() const { return springFriction_; }
    void setSpringFriction(double v) { springFriction_ = v; }
    // The duration, or 0 without a curve or with a "No Animation" curve.
    double visibleDuration() const;

    std::string className() const override { return "FMAnimationInfo"; }
    // "%fs, %fs, %@" (delay, duration, curve).
    std::string description() const override;
    // NO for an object of another class. Delay and duration within 0.0001 and equal curves (both absent counts as
    // equal); the spring values are not compared.
    bool isEqual(const Object& other) const override;
    // Agrees with isEqual: the curve's hash and the hundredths of delay and duration.
    size_t hash() const override;
    std::shared_ptr<FMAnimationInfo> copyWithZone() const;
    std::shared_ptr<FMAnimationInfo> copy() const { return copyWithZone(); }

    std::vector<std::string> archiveClassChain() const override { return {"FMAnimationInfo", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

private:
    std::shared_ptr<FMAnimationCurve> curve_;
    double duration_ = 0;
    double delay_ = 0;
    double springConstant_ = kDefaultSpringConstant;
    double springFriction_ = kDefaultSpringFriction;
};

}  // namespace fm
