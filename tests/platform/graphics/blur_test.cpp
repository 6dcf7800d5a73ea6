#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/graphics/Blur.h"

using namespace fm;

namespace {

// A square of full alpha blurred, against the continuous Gaussian blur of the same square (the product of two
// differences of the normal distribution function), for the exact kernel and for the three box blurs.
TEST(Blur, MatchesTheGaussianOfASquare) {
    for (double sigma : {0.6, 1.5, 4.0, 8.0, 12.5, 30.0}) {
        SCOPED_TRACE(sigma);
        const int margin = gaussianBlurMargin(sigma);
        const int side = 20, size = side + 2 * margin, stride = size + 3;  // rows with padding
        std::vector<uint8_t> alpha(size_t(stride) * size_t(size), 0);
        for (int y = margin; y < margin + side; ++y)
            for (int x = margin; x < margin + side; ++x) alpha[size_t(y * stride + x)] = 255;
        gaussianBlurAlpha(alpha.data(), size, size, size_t(stride), sigma);
        auto spread =
            [&](double p) {  // the blurred edge profile at pixel centre p, square from margin to margin + side
                auto phi = [](double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); };
                return phi((margin + side - p) / sigma) - phi((margin - p) / sigma);
            };
        int worst = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const double expected = 255 * spread(x + 0.5) * spread(y + 0.5);
                worst = std::max(worst, int(std::lround(std::fabs(alpha[size_t(y * stride + x)] - expected))));
            }
        // The kernel is within rounding of the continuous blur; the boxes (from sigma 8) within 2.5%.
        EXPECT_LE(worst, sigma < 8 ? 2 : 6);
        // The padding of each row is untouched.
        for (int y = 0; y < size; ++y)
            for (int x = size; x < stride; ++x) EXPECT_EQ(alpha[size_t(y * stride + x)], 0);
    }
}

TEST(Blur, NothingHappensWithoutASpread) {
    std::vector<uint8_t> alpha = {0, 255, 0, 128};
    const auto before = alpha;
    for (double sigma : {0.0, -1.0, double(NAN), double(INFINITY)}) gaussianBlurAlpha(alpha.data(), 2, 2, 2, sigma);
    gaussianBlurAlpha(nullptr, 2, 2, 2, 3);
    EXPECT_EQ(alpha, before);
    EXPECT_EQ(gaussianBlurMargin(0), 0);
    EXPECT_EQ(gaussianBlurMargin(2), 6);
    EXPECT_EQ(gaussianBlurMargin(2.1), 7);
    // A deviation beyond any mask saturates (a shadow radius read from a damaged file).
    EXPECT_EQ(gaussianBlurMargin(6.7e130), kMaxGaussianBlurMargin);
    std::vector<uint8_t> line = {0, 0, 255, 0, 0};
    gaussianBlurAlpha(line.data(), 5, 1, 5, 6.7e130);
    EXPECT_EQ(line, (std::vector<uint8_t>(5, 0)));  // spread so thin that nothing is left
}

}  // namespace
