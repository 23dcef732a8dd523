#pragma once

#include <QImage>
#include <algorithm>
#include <cstdlib>

namespace test {

// The largest difference of one colour channel (and of alpha, when `alpha`) between two pictures
// of the same size: how far a cached or faster drawing strays from the reference one.
inline int largestDifference(const QImage& a, const QImage& b, bool alpha = false) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), alpha ? std::abs(qAlpha(p) - qAlpha(q)) : 0});
        }
    return largest;
}

} // namespace test
