// Binary segmentation of a colour picture from seed scribbles by one max-flow. Pure red seed
// pixels are object, pure blue ones background (both hard constraints); colour histograms of
// the seeds give each pixel's data costs; 4-neighbours pay a contrast-sensitive cost
// lambda * exp(-|I_p - I_q|^2 / (2 mean |I_p - I_q|^2)) for taking different labels.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image.hpp"

namespace kovarn_examples {

// The object mask, row by row (1 object, 0 background). Throws ImageError naming seedsPath when
// the seeds do not match the picture's size or mark no pixel of one of the two kinds.
std::vector<char> segment(const Image& picture, const Image& seeds, const std::string& seedsPath,
                          double lambda);

// White object on black.
Image maskImage(const std::vector<char>& mask, std::size_t width, std::size_t height);

// The picture with every object pixel that has a background 4-neighbour painted yellow.
Image overlayImage(const Image& picture, const std::vector<char>& mask);

} // namespace kovarn_examples
