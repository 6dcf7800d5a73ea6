#pragma once
// Keyframe snapping on the timeline: a dragged keyframe lands on another bar's keyframe time when it comes within
// 3 points of it.
#include <cstdint>
#include <vector>

#include "model/FMLayer.h"
#include "timeline/Selection.h"

namespace fm {

// One layer of the timeline's rows: the destination layer, its counterpart on the source artboard and its
// property ids in row order.
struct PropertyCacheEntry {
    FMLayerPtr layer;
    FMLayerPtr sourceLayer;
    std::vector<int64_t> properties;
};

// For every property row: its start time unless the start is selected, and (except on spring bars) its end
// time unless the end is selected.
std::vector<double> snappableKeyframeTimes(const std::vector<PropertyCacheEntry>& cache,
                                           const AnimationKeyframeContainer& selected);
// The time of `times` closest to t (the first on a tie) when less than 3 points away at `scale`, else t.
double snapTimeForTime(double t, const std::vector<double>& times, double scale);

}  // namespace fm
