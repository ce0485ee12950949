// Synthetic inputs with known ground truth for the example programs: a noisy piecewise-smooth
// grey picture, a random-dot stereo pair of slanted and fronto-parallel layers, and a two-region
// colour picture with seed scribbles. Each is a pure function of its size and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.hpp"

namespace kovarn_examples {

struct DenoiseInput {
    Image truth; // piecewise smooth grey picture
    Image noisy; // truth plus Gaussian noise, clamped to 0 .. 255
};

// Gaussian noise of standard deviation sigma grey levels. A binary truth holds only the levels
// 0 and 255 (the piecewise-smooth picture thresholded at 128).
DenoiseInput makeDenoiseInput(std::size_t width, std::size_t height, double sigma, unsigned seed,
                              bool binary = false);

struct StereoInput {
    Image left;
    Image right;
    std::vector<std::size_t> disparity; // per left pixel, row by row
    std::vector<char> occluded;         // left pixels with no match in the right picture
};

// Layers: a fronto-parallel background, a plane slanted along x, and a fronto-parallel square in
// front; disparities below the given count. right(x - d, y) shows left(x, y) wherever that left
// pixel is the nearest one mapped there.
StereoInput makeStereoInput(std::size_t width, std::size_t height, std::size_t disparities,
                            unsigned seed);

struct SegmentationInput {
    Image picture;            // colour
    Image seeds;              // pure red object scribbles, pure blue background ones, black
    std::vector<char> object; // ground truth, row by row
};

SegmentationInput makeSegmentationInput(std::size_t width, std::size_t height, unsigned seed);

// Fraction of pixels where two masks differ.
double maskError(const std::vector<char>& a, const std::vector<char>& b);

// Root mean square difference of two pictures of the same size and channel count; infinite when
// they differ in size.
double rmsError(const Image& a, const Image& b);

} // namespace kovarn_examples
