#include "platform/graphics/Blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fm {

namespace {

// One line of `n` samples `step` bytes apart, through a box of `size` samples whose window for output i is
// [i - left, i - left + size - 1].
void boxLine(const uint8_t* in, uint8_t* out, int n, int size, int left) {
    uint32_t sum = 0;
    // The window of output 0 starts at -left; samples outside the line are 0.
    for (int j = -left; j < size - left; ++j)
        if (j >= 0 && j < n) sum += in[j];
    const uint32_t half = uint32_t(size) / 2;
    for (int i = 0; i < n; ++i) {
        out[i] = uint8_t((sum + half) / uint32_t(size));
        const int leaving = i - left, entering = i - left + size;
        if (leaving >= 0 && leaving < n) sum -= in[leaving];
        if (entering >= 0 && entering < n) sum += in[entering];
    }
}

// One line through an exact Gaussian kernel of fixed-point weights summing to 1 << 16.
void kernelLine(const uint8_t* in, uint8_t* out, int n, const std::vector<uint32_t>& weights) {
    const int radius = int(weights.size()) / 2;
    for (int i = 0; i < n; ++i) {
        uint32_t sum = 0;
        for (int k = -radius; k <= radius; ++k) {
            const int j = i + k;
            if (j >= 0 && j < n) sum += weights[size_t(k + radius)] * in[j];
        }
        out[i] = uint8_t((sum + (1u << 15)) >> 16);
    }
}

std::vector<uint32_t> gaussianWeights(double sigma) {
    // Each weight is the Gaussian's mass over one pixel's width, so that a blurred edge follows the blur of the
    // continuous shape whatever the spread.
    const int radius = gaussianBlurMargin(sigma);
    auto phi = [sigma](double v) { return 0.5 * std::erfc(-v / (sigma * std::sqrt(2.0))); };
    std::vector<double> w(size_t(2 * radius + 1));
    double total = 0;
    for (int k = -radius; k <= radius; ++k) total += w[size_t(k + radius)] = phi(k + 0.5) - phi(k - 0.5);
    std::vector<uint32_t> weights(w.size());
    uint32_t assigned = 0;
    for (size_t i = 0; i < w.size(); ++i) assigned += weights[i] = uint32_t(std::lround(w[i] / total * 65536.0));
    // The centre takes the rounding remainder so that the weights sum to exactly 1 << 16.
    weights[size_t(radius)] += 65536u - assigned;
    return weights;
}

// Runs `blurLine(in, out, n)` over every row (horizontal) or every column (vertical) of the mask.
template <class Fn>
void eachLine(uint8_t* alpha, int width, int height, size_t stride, bool horizontal, Fn&& blurLine) {
    const int n = horizontal ? width : height;
    const int lines = horizontal ? height : width;
    std::vector<uint8_t> line(static_cast<size_t>(n)), result(static_cast<size_t>(n));
    for (int l = 0; l < lines; ++l) {
        for (int i = 0; i < n; ++i)
            line[size_t(i)] = horizontal ? alpha[size_t(l) * stride + size_t(i)]
                                         : alpha[size_t(i) * stride + size_t(l)];
        blurLine(line, result, n);
        for (int i = 0; i < n; ++i)
            (horizontal ? alpha[size_t(l) * stride + size_t(i)]
                        : alpha[size_t(i) * stride + size_t(l)]) = result[size_t(i)];
    }
}

}  // namespace

int gaussianBlurMargin(double sigma) {
    if (!(sigma > 0)) return 0;
    return int(std::min(std::ceil(3 * sigma), double(kMaxGaussianBlurMargin)));
}

void gaussianBlurAlpha(uint8_t* alpha, int width, int height, size_t stride, double sigma) {
    if (!alpha || width <= 0 || height <= 0 || !(sigma > 0) || !std::isfinite(sigma)) return;
    // Wider than any mask: the same as a spread over the whole line, and box widths stay small integers.
    sigma = std::min(sigma, kMaxGaussianBlurMargin / 3.0);
    if (sigma < 8) {
        const std::vector<uint32_t> weights = gaussianWeights(sigma);
        for (bool horizontal : {true, false})
            eachLine(alpha, width, height, stride, horizontal,
                     [&](std::vector<uint8_t>& in, std::vector<uint8_t>& out, int n) {
                         kernelLine(in.data(), out.data(), n, weights);
                     });
        return;
    }
    // Three centred boxes of odd widths wl and wl + 2, as many of each as brings their variance closest to
    // sigma squared.
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int wl = int(std::floor(ideal));
    if (wl % 2 == 0) --wl;
    const int wu = wl + 2;
    const int m = int(std::lround((12 * sigma * sigma - 3.0 * wl * wl - 12.0 * wl - 9) / (-4.0 * wl - 4)));
    int sizes[3];
    for (int b = 0; b < 3; ++b) sizes[b] = b < m ? wl : wu;
    for (bool horizontal : {true, false})
        eachLine(alpha, width, height, stride, horizontal,
                 [&](std::vector<uint8_t>& in, std::vector<uint8_t>& out, int n) {
                     for (int b = 0; b < 3; ++b) {
                         boxLine(in.data(), out.data(), n, sizes[b], sizes[b] / 2);
                         in.swap(out);
                     }
                     in.swap(out);  // the last result is in `out`
                 });
}

}  // namespace fm
