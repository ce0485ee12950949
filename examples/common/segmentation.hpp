// Binary segmentation of a colour picture from seed scribbles by minimum cuts. Pure red seed
// pixels are object, pure blue ones background (both hard constraints). Each region's colours are
// modelled by a mixture of Gaussians; a pixel pays -log of its region's mixture density for
// taking that region's label, and 4-neighbours pay a contrast-sensitive cost
// lambda * exp(-|I_p - I_q|^2 / (2 mean |I_p - I_q|^2)) for taking different labels, the mean
// over all neighbour pairs of the picture. The first round fits the mixtures to the seed pixels;
// every later round refits them to the current segmentation's two regions and cuts again, so
// that one or two scribbles per region suffice.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "image.hpp"

namespace kovarn_examples {

// The smoothness weight used when none is given: with the exponent normalised by the picture's
// own mean contrast and data costs in nats, this weight suits photos and synthetic pictures
// alike.
inline constexpr double automaticSegmentLambda = 50.0;

// What a round ends with, for progress reports.
struct SegmentRound {
    std::size_t round;   // 1 for the first
    double cut;          // the minimum cut's value (not comparable across rounds)
    std::size_t changed; // pixels whose label differs from the previous round's (all in round 1)
    std::size_t object;  // object pixels
};

struct SegmentOptions {
    double lambda = -1.0;       // negative: automaticSegmentLambda
    std::size_t rounds = 5;     // at most this many cuts; fewer once a round changes nothing
    std::size_t components = 5; // Gaussians per region's mixture
    unsigned seed = 1;          // seeds the mixtures' initial centres
    // Threads of the colour models' fits and costs (0: every core the process may use); the
    // mask is the same for every count.
    std::size_t threads = 0;
    std::function<void(const SegmentRound&)> progress; // called after every round
};

// The object mask of the last round, row by row (1 object, 0 background). Throws ImageError
// naming seedsPath when the seeds do not match the picture's size or mark no pixel of one of the
// two kinds.
std::vector<char> segment(const Image& picture, const Image& seeds, const std::string& seedsPath,
                          const SegmentOptions& options = SegmentOptions());

// White object on black.
Image maskImage(const std::vector<char>& mask, std::size_t width, std::size_t height);

// The picture with every object pixel that has a background 4-neighbour painted yellow.
Image overlayImage(const Image& picture, const std::vector<char>& mask);

} // namespace kovarn_examples
