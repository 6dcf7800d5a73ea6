/*
 * Collects the keyframe times a drag may snap to from the timeline's property rows, leaving out
 * the selected keyframes being dragged, and snaps a time to the nearest of them.
 */
#include "timeline/TimelineSnapping.h"

#include <cmath>

#include "model/FMAnimationCurve.h"

namespace fm {

std::vector<double> snappableKeyframeTimes(const std::vector<PropertyCacheEntry>& cache,
                                           const AnimationKeyframeContainer& selected) {
    std::vector<double> times;
    for (const auto& entry : cache) {
        for (int64_t property : entry.properties) {
            auto info = entry.layer->animationInfoForProperty(property);
            // Type 0 is Start and 1 is End.
            if (!selected.containsLayer(entry.layer, property, 0)) times.push_back(info->delay());
            bool spring = info->curve() && info->curve()->type() == AnimationType::Spring;
            if (!spring && !selected.containsLayer(entry.layer, property, 1))
                times.push_back(info->delay() + info->duration());
        }
    }
    return times;
}

double snapTimeForTime(double t, const std::vector<double>& times, double scale) {
    const double* best = nullptr;
    for (const double& time : times)
        if (!best || std::fabs(time - t) < std::fabs(*best - t)) best = &time;
    // Example: at scale 100, a nearest time of 1.02 for t 1.0 is 2 points away and wins; empty
    // times return t.
    return best && std::fabs(*best - t) * scale < 3 ? *best : t;
}

}  // namespace fm
