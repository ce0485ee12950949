#include "segmentation.hpp"

#include <cmath>
#include <cstdint>

#include "kovarn/mrf/graph.h"

namespace kovarn_examples {
namespace {

// Colour histogram with 8 levels per channel and one pseudo-count per bin.
struct ColourModel {
    std::vector<double> counts = std::vector<double>(512, 1.0);
    double total = 512.0;

    static std::size_t bin(const Image& image, std::size_t k) {
        const std::uint8_t* p = &image.pixels[3 * k];
        return (std::size_t(p[0]) >> 5) * 64 + (std::size_t(p[1]) >> 5) * 8 + (p[2] >> 5);
    }
    void add(const Image& image, std::size_t k) {
        counts[bin(image, k)] += 1.0;
        total += 1.0;
    }
    double cost(const Image& image, std::size_t k) const {
        return -std::log(counts[bin(image, k)] / total);
    }
};

double squaredDistance(const Image& image, std::size_t a, std::size_t b) {
    double sum = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        const double d = double(image.pixels[3 * a + c]) - double(image.pixels[3 * b + c]);
        sum += d * d;
    }
    return sum;
}

} // namespace

std::vector<char> segment(const Image& picture, const Image& seedPicture,
                          const std::string& seedsPath, double lambda) {
    const Image colour = toColour(picture);
    const Image seeds = toColour(seedPicture);
    if (seeds.width != colour.width || seeds.height != colour.height) {
        throw ImageError(seedsPath + ": the seeds are " + std::to_string(seeds.width) + " x " +
                         std::to_string(seeds.height) + ", the picture " +
                         std::to_string(colour.width) + " x " + std::to_string(colour.height));
    }
    const std::size_t w = colour.width;
    const std::size_t h = colour.height;
    const std::size_t n = w * h;
    std::vector<int> seed(n, 0); // 1 object, -1 background
    ColourModel object;
    ColourModel background;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t* s = &seeds.pixels[3 * k];
        if (s[0] == 255 && s[1] == 0 && s[2] == 0) {
            seed[k] = 1;
            object.add(colour, k);
        } else if (s[0] == 0 && s[1] == 0 && s[2] == 255) {
            seed[k] = -1;
            background.add(colour, k);
        }
    }
    if (object.total == 512.0 || background.total == 512.0) {
        throw ImageError(seedsPath + ": the seeds need pure red and pure blue pixels");
    }
    double meanSquared = 0.0;
    std::size_t edges = 0;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            if (x + 1 < w) {
                meanSquared += squaredDistance(colour, y * w + x, y * w + x + 1);
                ++edges;
            }
            if (y + 1 < h) {
                meanSquared += squaredDistance(colour, y * w + x, (y + 1) * w + x);
                ++edges;
            }
        }
    }
    meanSquared = edges > 0 && meanSquared > 0 ? meanSquared / double(edges) : 1.0;

    // Source side = object. Cutting a pixel's source arc labels it background.
    const double hard = 1e9;
    mrfLib::Graph graph;
    std::vector<mrfLib::Graph::node_id> nodes(n);
    for (std::size_t k = 0; k < n; ++k) {
        nodes[k] = graph.add_node();
        if (seed[k] == 1) {
            graph.add_tweights(nodes[k], hard, 0.0);
        } else if (seed[k] == -1) {
            graph.add_tweights(nodes[k], 0.0, hard);
        } else {
            graph.add_tweights(nodes[k], background.cost(colour, k), object.cost(colour, k));
        }
    }
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t k = y * w + x;
            const std::size_t right = k + 1;
            const std::size_t down = k + w;
            if (x + 1 < w) {
                const double c =
                    lambda * std::exp(-squaredDistance(colour, k, right) / (2 * meanSquared));
                graph.add_edge(nodes[k], nodes[right], c, c);
            }
            if (y + 1 < h) {
                const double c =
                    lambda * std::exp(-squaredDistance(colour, k, down) / (2 * meanSquared));
                graph.add_edge(nodes[k], nodes[down], c, c);
            }
        }
    }
    graph.maxflow();
    std::vector<char> mask(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        mask[k] = graph.what_segment(nodes[k]) == mrfLib::Graph::SOURCE ? 1 : 0;
    }
    return mask;
}

Image maskImage(const std::vector<char>& mask, std::size_t w, std::size_t h) {
    Image image(w, h, 1);
    for (std::size_t k = 0; k < w * h; ++k) {
        image.pixels[k] = mask[k] ? 255 : 0;
    }
    return image;
}

Image overlayImage(const Image& picture, const std::vector<char>& mask) {
    Image out = toColour(picture);
    const std::size_t w = out.width;
    const std::size_t h = out.height;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t k = y * w + x;
            const bool edge = mask[k] &&
                ((x > 0 && !mask[k - 1]) || (x + 1 < w && !mask[k + 1]) ||
                 (y > 0 && !mask[k - w]) || (y + 1 < h && !mask[k + w]));
            if (edge) {
                out.pixels[3 * k] = 255;
                out.pixels[3 * k + 1] = 255;
                out.pixels[3 * k + 2] = 0;
            }
        }
    }
    return out;
}

} // namespace kovarn_examples
