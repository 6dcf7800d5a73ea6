#pragma once
// Where a picture shows dark ink on a light ground: text drawn in black on white, found by the tests that compare
// where two drawings set it. Header only.
#include <QImage>
#include <QRect>

namespace fm::testing {

// The rectangle of the pixels of `image` darker than half; null when none are.
inline QRect inkOf(const QImage& image) {
    QRect ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) ink |= QRect(x, y, 1, 1);
    return ink;
}

}  // namespace fm::testing
