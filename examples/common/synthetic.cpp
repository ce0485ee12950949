/*
 * Builds test pictures together with their true answers, and measures how far a result is from the
 * truth. Shapes are placed by fractions of the width and height, so the same scene scales to the
 * requested size. Each generator owns a Mersenne Twister started from the seed and draws from it
 * in a fixed pixel order; adding or reordering draws changes the pictures for existing seeds. The
 * standard does not fix the algorithms of the distributions, so another standard library may give
 * other pictures.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kovarn_examples {
namespace {

// Clamps before rounding, so the cast always receives 0 to 255: -3.2 gives 0, 254.6 gives 255. A
// NaN also gives 0, because std::max keeps its first argument when the comparison is false.
std::uint8_t clampToByte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
}

} // namespace

DenoiseInput makeDenoiseInput(std::size_t width, std::size_t height, double sigma, unsigned seed,
                              bool binary) {
    DenoiseInput input;
    input.truth = Image(width, height, 1);
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / w;
            const double v = static_cast<double>(y) / h;
            // A gentle background ramp, a brighter disc with its own ramp, a dark bar.
            double value = 60.0 + 50.0 * u;
            const double du = u - 0.35;
            const double dv = v - 0.45;
            // The radius is about 0.245 in fractions of the picture, so the disc is an ellipse
            // unless the picture is square. It ends near u = 0.595, before the bar starts at 0.62,
            // so the two never overlap.
            if (du * du + dv * dv < 0.06) {
                value = 200.0 - 40.0 * v;
            }
            if (u > 0.62 && u < 0.85 && v > 0.15 && v < 0.85) {
                value = 25.0;
            }
            // The ramp stays below 110, the bar is 25 and the disc lies between about 172 and 192,
            // so in a binary truth only the disc becomes 255.
            input.truth.at(x, y) = binary ? (value >= 128 ? 255 : 0) : clampToByte(value);
        }
    }
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    input.noisy = input.truth;
    for (std::uint8_t& p : input.noisy.pixels) {
        p = clampToByte(p + noise(random));
    }
    return input;
}

StereoInput makeStereoInput(std::size_t width, std::size_t height, std::size_t disparities,
                            unsigned seed) {
    StereoInput input;
    std::mt19937 random(seed);
    // Draws int and narrows later, since the standard does not allow 8-bit types for this
    // distribution.
    std::uniform_int_distribution<int> grey(0, 255);
    const std::size_t n = width * height;
    // The largest disparity, which only the front square takes. With 16 disparities it is 15, the
    // background is 3 and the plane runs from 4.5 to just under 10.5 before rounding. The count
    // must be at least 1.
    const double top = static_cast<double>(disparities - 1);
    input.disparity.assign(n, 0);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / static_cast<double>(width);
            const double v = static_cast<double>(y) / static_cast<double>(height);
            double d = 0.2 * top; // background
            if (v > 0.55) {
                d = top * (0.3 + 0.4 * u); // slanted plane along x
            }
            if (u > 0.3 && u < 0.6 && v > 0.15 && v < 0.5) {
                d = top; // square in front
            }
            input.disparity[y * width + x] = static_cast<std::size_t>(std::lround(d));
        }
    }
    input.left = Image(width, height, 1);
    for (std::uint8_t& p : input.left.pixels) {
        p = static_cast<std::uint8_t>(grey(random));
    }
    // Render the right picture with a depth test: nearer (larger disparity) pixels win.
    input.right = Image(width, height, 1);
    // For each right pixel, the index of the left pixel it shows, or -1 while none maps there.
    std::vector<long> owner(n, -1);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t d = input.disparity[y * width + x];
            // This pixel would land left of the right picture's edge, so it stays marked as
            // occluded.
            if (x < d) {
                continue;
            }
            long& o = owner[y * width + x - d];
            // With x = 10, d = 3 and x = 22, d = 15 both map to column 7, and the second wins in
            // either visiting order. Equal disparities cannot collide, since the same target
            // column and disparity mean the same x.
            if (o < 0 || input.disparity[static_cast<std::size_t>(o)] < d) {
                o = static_cast<long>(y * width + x);
            }
        }
    }
    // Every left pixel starts as occluded and is cleared only if it still owns a right pixel after
    // the depth test.
    input.occluded.assign(n, 1);
    for (std::size_t k = 0; k < n; ++k) {
        if (owner[k] >= 0) {
            input.right.pixels[k] = input.left.pixels[static_cast<std::size_t>(owner[k])];
            input.occluded[static_cast<std::size_t>(owner[k])] = 0;
        } else {
            // Right pixels that no left pixel reaches get fresh random grey, so the gaps look like
            // the rest of the texture.
            input.right.pixels[k] = static_cast<std::uint8_t>(grey(random));
        }
    }
    return input;
}

SegmentationInput makeSegmentationInput(std::size_t width, std::size_t height, unsigned seed) {
    SegmentationInput input;
    input.picture = Image(width, height, 3);
    input.seeds = Image(width, height, 3, 0);
    input.object.assign(width * height, 0);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 18.0);
    const double cx = 0.45 * static_cast<double>(width);
    const double cy = 0.5 * static_cast<double>(height);
    const double rx = 0.28 * static_cast<double>(width);
    const double ry = 0.32 * static_cast<double>(height);
    // The pixel nearest the centre lies inside the object for every size from 2 x 2.
    const auto centreX = static_cast<std::size_t>(std::lround(cx));
    const auto centreY = static_cast<std::size_t>(std::lround(cy));
    // A twelfth of the size, 8 pixels for 100, but at least 1, because the division gives 0 below
    // 12.
    const std::size_t frameX = std::max<std::size_t>(1, width / 12);
    const std::size_t frameY = std::max<std::size_t>(1, height / 12);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double ex = (static_cast<double>(x) - cx) / rx;
            const double ey = (static_cast<double>(y) - cy) / ry;
            const bool inside = ex * ex + ey * ey < 1.0;
            input.object[y * width + x] = inside ? 1 : 0;
            // An orange object on a blue-green background, with per-pixel noise.
            const double base[2][3] = {{60, 120, 110}, {210, 130, 50}};
            for (std::size_t c = 0; c < 3; ++c) {
                input.picture.at(x, y, c) = clampToByte(base[inside][c] + noise(random));
            }
            // Scribbles: a short bar through the object's centre pixel, a frame of at least one
            // pixel at the border, so that the smallest pictures have seeds of both kinds.
            const bool objectSeed =
                (std::fabs(ey) < 0.08 && std::fabs(ex) < 0.5) || (x == centreX && y == centreY);
            const bool backgroundSeed =
                x < frameX || x >= width - frameX || y < frameY || y >= height - frameY;
            // Object seeds take precedence over the frame. In a 2 x 2 picture every pixel belongs
            // to the frame, and only this order leaves pixel (1, 1) red. The bar reaches half the
            // ellipse's width and 0.08 of its height from the centre, so it stays inside the true
            // object.
            if (objectSeed) {
                input.seeds.at(x, y, 0) = 255;
            } else if (backgroundSeed) {
                input.seeds.at(x, y, 2) = 255;
            }
        }
    }
    return input;
}

// Compares labels as zero or nonzero, so 1 and 255 agree. 3 differing pixels of 200 give 0.015; an
// empty first mask gives 0 instead of dividing by zero.
double maskError(const std::vector<char>& a, const std::vector<char>& b) {
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        wrong += (a[k] != 0) != (b[k] != 0) ? 1 : 0;
    }
    return a.empty() ? 0.0 : static_cast<double>(wrong) / static_cast<double>(a.size());
}

double rmsError(const Image& a, const Image& b) {
    // Empty pictures also give infinity, so they cannot pass as a perfect match with error 0.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
        return std::numeric_limits<double>::infinity();
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < a.pixels.size(); ++k) {
        const double d = double(a.pixels[k]) - double(b.pixels[k]);
        sum += d * d;
    }
    // The mean runs over all channel values, not over pixels: differences of 3 and 4 in two values
    // give sqrt(25 / 2), about 3.54.
    return std::sqrt(sum / double(a.pixels.size()));
}

} // namespace kovarn_examples
