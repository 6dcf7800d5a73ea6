#pragma once
// Gaussian blur of an 8-bit alpha mask, for drop shadows drawn with cairo (which has no blur of its own).
//
// The blur is separable: rows, then columns. Below a standard deviation of 8 a Gaussian kernel is used (fixed-point
// weights, each the Gaussian's mass over one pixel, 3 sigma either side); from 8 up, three centred box blurs of
// two neighbouring odd widths, mixed so that their variance is closest to sigma squared, which stay within about
// 2.5% of the true Gaussian and cost the same at every size.
// Pixels outside the mask count as 0, so callers leave a margin of about 3 sigma for the spread.
// The pixels are blurred in integer arithmetic: the same input gives the same bytes on every machine.
#include <cstddef>
#include <cstdint>

namespace fm {

// Blurs `height` rows of `width` alpha bytes, `stride` bytes apart, in place. Nothing happens for sigma <= 0.
void gaussianBlurAlpha(uint8_t* alpha, int width, int height, size_t stride, double sigma);

// The margin (whole pixels) a blur of this standard deviation spreads a mask by: ceil(3 * sigma), at most
// kMaxGaussianBlurMargin (larger deviations blur as that one does: wider than any mask).
inline constexpr int kMaxGaussianBlurMargin = 1 << 16;
int gaussianBlurMargin(double sigma);

}  // namespace fm
