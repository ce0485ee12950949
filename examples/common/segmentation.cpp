/*
 * Splits a picture into object and background, starting from red and blue seed pixels. Each round
 * fits one colour mixture to each region, prices every unseeded pixel under both, and finds the
 * cheapest labelling as a minimum cut on the 4-neighbour grid. The resulting mask defines the
 * regions of the next round, until it stops changing or the rounds run out. Seeds stay tied to
 * their side by very costly arcs, and neighbour costs are computed once, since they depend only on
 * the picture. Two helpers turn the finished mask into pictures.
 */
#include "segmentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "kovarn/mrf/graph.h"
#include "parallel.hpp"

namespace kovarn_examples {
namespace {

constexpr double pi = 3.14159265358979323846;

// Added to every variance (in squared grey levels): a region seeded by a few pixels of one
// colour would otherwise get a degenerate Gaussian.
constexpr double varianceFloor = 4.0;

// One component, stored so that its log density at a colour is logWeight - 0.5 * d' * inverse * d,
// where d is the offset from the mean. The inverse is row-major, 3 x 3.
struct Gaussian {
    double logWeight = 0.0; // log of the mixing weight, with the density's normalisation
    double mean[3] = {0, 0, 0};
    double inverse[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

double squaredDistance(const std::uint8_t* a, const double* b) {
    double sum = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        const double d = double(a[c]) - b[c];
        sum += d * d;
    }
    return sum;
}

// A mixture of Gaussians in RGB, initialised by k-means++ and a few k-means rounds, each cluster
// then giving one component's weight, mean and covariance. The per-pixel distances run on
// `threads` threads, the sums over the pixels in pixel order: the same mixture for every count.
class Mixture {
public:
    // Needs at least one pixel: n - 1 would wrap for an empty list. The pixels are indices into
    // the picture, which must have three channels. The generator is advanced, so the order in
    // which mixtures are built affects their result.
    Mixture(const Image& picture, const std::vector<std::size_t>& pixels, std::size_t components,
            std::mt19937& random, std::size_t threads) {
        const std::size_t n = pixels.size();
        auto colour = [&](std::size_t i) { return &picture.pixels[3 * pixels[i]]; };
        // k-means++ centres: each next one drawn with probability proportional to the squared
        // distance to the nearest centre so far; fewer when the pixels have fewer colours.
        std::vector<std::array<double, 3>> centres;
        // Infinity lets the first centre's distance win the minimum; after that each round
        // compares with the newest centre only.
        std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
        std::size_t pick = std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        while (centres.size() < components) {
            centres.push_back(
                {double(colour(pick)[0]), double(colour(pick)[1]), double(colour(pick)[2])});
            forBlocks(n, threads, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    nearest[i] =
                        std::min(nearest[i], squaredDistance(colour(i), centres.back().data()));
                }
            });
            // Summed on one thread in pixel order, because floating-point addition depends on the
            // order and the total steers the random draw.
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                total += nearest[i];
            }
            // A zero total means every pixel already coincides with a centre. The current centre
            // was added before this test, so at least one always exists.
            if (!(total > 0.0)) {
                break;
            }
            double target = std::uniform_real_distribution<double>(0.0, total)(random);
            pick = n - 1;
            // Walks along the distances until the drawn target is used up. With distances 0, 9, 1
            // and target 9.5, the remainder goes 9.5, 0.5, -0.5 and pixel 2 is picked. A pixel at
            // distance 0 cannot turn the remainder negative, so no centre is repeated; the preset
            // n - 1 covers rounding that leaves a remainder at the end.
            for (std::size_t i = 0; i < n; ++i) {
                target -= nearest[i];
                if (target < 0.0) {
                    pick = i;
                    break;
                }
            }
        }
        const std::size_t k = centres.size();
        std::vector<std::size_t> cluster(n, 0);
        for (int iteration = 0; iteration < 6; ++iteration) {
            forBlocks(n, threads, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    double best = std::numeric_limits<double>::infinity();
                    for (std::size_t j = 0; j < k; ++j) {
                        const double d = squaredDistance(colour(i), centres[j].data());
                        // The strict comparison gives ties to the lowest cluster index, whatever
                        // the thread count.
                        if (d < best) {
                            best = d;
                            cluster[i] = j;
                        }
                    }
                }
            });
            // The first three entries sum the channels, the fourth counts the pixels.
            std::vector<std::array<double, 4>> sums(k, {0, 0, 0, 0});
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < 3; ++c) {
                    sums[cluster[i]][c] += colour(i)[c];
                }
                sums[cluster[i]][3] += 1.0;
            }
            for (std::size_t j = 0; j < k; ++j) {
                // A cluster that lost all its pixels keeps its old centre instead of dividing by
                // zero; a later round may fill it again.
                if (sums[j][3] > 0) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        centres[j][c] = sums[j][c] / sums[j][3];
                    }
                }
            }
        }
        // Covariances about the clusters' means.
        std::vector<std::array<double, 9>> moments(k, std::array<double, 9>{});
        std::vector<double> counts(k, 0.0);
        // The centres were updated after the last assignment, so for each non-empty cluster
        // centres[j] is the exact mean of its pixels, as a covariance needs.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = cluster[i];
            double d[3];
            for (std::size_t c = 0; c < 3; ++c) {
                d[c] = colour(i)[c] - centres[j][c];
            }
            for (std::size_t r = 0; r < 3; ++r) {
                for (std::size_t c = 0; c < 3; ++c) {
                    moments[j][3 * r + c] += d[r] * d[c];
                }
            }
            counts[j] += 1.0;
        }
        for (std::size_t j = 0; j < k; ++j) {
            // Empty clusters give no component. The remaining weights still add up to 1, because
            // they are shares of all n pixels.
            if (counts[j] == 0) {
                continue;
            }
            double s[9];
            for (std::size_t e = 0; e < 9; ++e) {
                // Entries 0, 4 and 8 are the diagonal. A cluster of a single colour has zero
                // moments and ends up with 4 on the diagonal and a determinant of 64.
                s[e] = moments[j][e] / counts[j] + (e % 4 == 0 ? varianceFloor : 0.0);
            }
            // Inverse by cofactors; the floor keeps the determinant positive.
            const double c00 = s[4] * s[8] - s[5] * s[7];
            const double c01 = s[5] * s[6] - s[3] * s[8];
            const double c02 = s[3] * s[7] - s[4] * s[6];
            const double det = s[0] * c00 + s[1] * c01 + s[2] * c02;
            Gaussian g;
            // Each entry is a cofactor of the transposed position divided by the determinant,
            // which is why c01 and c02, taken along the first row, land in the first column.
            g.inverse[0] = c00 / det;
            g.inverse[1] = (s[2] * s[7] - s[1] * s[8]) / det;
            g.inverse[2] = (s[1] * s[5] - s[2] * s[4]) / det;
            g.inverse[3] = c01 / det;
            g.inverse[4] = (s[0] * s[8] - s[2] * s[6]) / det;
            g.inverse[5] = (s[2] * s[3] - s[0] * s[5]) / det;
            g.inverse[6] = c02 / det;
            g.inverse[7] = (s[1] * s[6] - s[0] * s[7]) / det;
            g.inverse[8] = (s[0] * s[4] - s[1] * s[3]) / det;
            for (std::size_t c = 0; c < 3; ++c) {
                g.mean[c] = centres[j][c];
            }
            // Combines the share of the pixels with the Gaussian's normalisation. A single
            // component with determinant 64 gets 0 - 2.079 - 2.757, about -4.836.
            g.logWeight =
                std::log(counts[j] / double(n)) - 0.5 * std::log(det) - 1.5 * std::log(2.0 * pi);
            gaussians_.push_back(g);
        }
    }

    // -log of the mixture's density at the colour.
    double cost(const std::uint8_t* rgb) const {
        // Room for 16 terms, the same bound to which segment limits the component count; the two
        // must change together.
        double terms[16];
        double largest = -std::numeric_limits<double>::infinity();
        std::size_t count = 0;
        double sum = 0.0;
        for (const Gaussian& g : gaussians_) {
            double d[3];
            for (std::size_t c = 0; c < 3; ++c) {
                d[c] = double(rgb[c]) - g.mean[c];
            }
            double q = 0.0;
            for (std::size_t r = 0; r < 3; ++r) {
                for (std::size_t c = 0; c < 3; ++c) {
                    q += d[r] * g.inverse[3 * r + c] * d[c];
                }
            }
            const double t = g.logWeight - 0.5 * q;
            if (count < 16) {
                terms[count++] = t;
            }
            largest = std::max(largest, t);
        }
        for (std::size_t j = 0; j < count; ++j) {
            // Subtracting the largest exponent first keeps exp from underflowing for colours far
            // from every mean. Two terms of -1000 would each become 0 and give log(0); shifted
            // they add up to 2, and the cost is 1000 - 0.693.
            sum += std::exp(terms[j] - largest);
        }
        return -(largest + std::log(sum));
    }

private:
    std::vector<Gaussian> gaussians_;
};

// Compares two pixels of one picture by index; the picture must have three channels.
double squaredDistance(const Image& image, std::size_t a, std::size_t b) {
    double sum = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        const double d = double(image.pixels[3 * a + c]) - double(image.pixels[3 * b + c]);
        sum += d * d;
    }
    return sum;
}

} // namespace

// Returns one entry per pixel in row order, 1 for object and 0 for background. Both pictures are
// brought to three channels first, so the index 3 * k holds for grey input too.
std::vector<char> segment(const Image& picture, const Image& seedPicture,
                          const std::string& seedsPath, const SegmentOptions& options) {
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
    std::vector<char> mask(n, 0);
    std::size_t objectSeeds = 0;
    std::size_t backgroundSeeds = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t* s = &seeds.pixels[3 * k];
        // Only the exact colours count; a slightly different red or blue is an unseeded pixel.
        if (s[0] == 255 && s[1] == 0 && s[2] == 0) {
            seed[k] = 1;
            ++objectSeeds;
        } else if (s[0] == 0 && s[1] == 0 && s[2] == 255) {
            seed[k] = -1;
            ++backgroundSeeds;
        }
    }
    // Each mixture of the first round is fitted to seeds alone and cannot be built from an empty
    // list.
    if (objectSeeds == 0 || backgroundSeeds == 0) {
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
    // The average squared colour difference over all neighbour pairs sets the contrast scale. A
    // flat or one-pixel picture would give zero, and the exponents below would become 0 / 0, hence
    // the fallback to 1.
    meanSquared = edges > 0 && meanSquared > 0 ? meanSquared / double(edges) : 1.0;
    // A negative lambda asks for the automatic value; 0 is a valid choice that switches smoothing
    // off.
    const double lambda = options.lambda >= 0 ? options.lambda : automaticSegmentLambda;
    // Edge costs, the same every round: right[k] joins k and k + 1, down[k] joins k and k + w.
    std::vector<double> right(n, 0.0);
    std::vector<double> down(n, 0.0);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t k = y * w + x;
            if (x + 1 < w) {
                // Cutting between equal colours costs the full lambda; a pair with the average
                // difference costs exp(-0.5), about 0.61 of it, and one at four times the average
                // about 0.14. The boundary is thus drawn towards strong edges.
                right[k] =
                    lambda * std::exp(-squaredDistance(colour, k, k + 1) / (2 * meanSquared));
            }
            if (y + 1 < h) {
                down[k] = lambda * std::exp(-squaredDistance(colour, k, k + w) / (2 * meanSquared));
            }
        }
    }

    // One generator serves every round and both mixtures, so a given seed repeats the whole run.
    std::mt19937 random(options.seed);
    const std::size_t components =
        std::max<std::size_t>(1, std::min<std::size_t>(options.components, 16));
    // Cost of putting a seed on the wrong side. It holds as long as it exceeds the pixel's edge
    // costs, at most four times lambda, and that also keeps both regions non-empty in later
    // rounds.
    const double hard = 1e9;
    for (std::size_t round = 1; round <= std::max<std::size_t>(1, options.rounds); ++round) {
        // The regions the mixtures are fitted to: the seeds first, then the last cut's.
        std::vector<std::size_t> objectPixels;
        std::vector<std::size_t> backgroundPixels;
        for (std::size_t k = 0; k < n; ++k) {
            // In round 1 unseeded pixels belong to neither list; from round 2 on the mask places
            // every pixel in exactly one.
            const bool object = round == 1 ? seed[k] == 1 : mask[k] != 0;
            const bool background = round == 1 ? seed[k] == -1 : mask[k] == 0;
            if (object) {
                objectPixels.push_back(k);
            } else if (background) {
                backgroundPixels.push_back(k);
            }
        }
        const Mixture object(colour, objectPixels, components, random, options.threads);
        const Mixture background(colour, backgroundPixels, components, random, options.threads);
        // Terminal costs: what a pixel pays for the background (source arc) and the object.
        std::vector<double> toBackground(n, 0.0);
        std::vector<double> toObject(n, 0.0);
        forBlocks(n, options.threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                // Seeds keep zeros here because their arcs are set from hard below.
                if (seed[k] == 0) {
                    toBackground[k] = background.cost(&colour.pixels[3 * k]);
                    toObject[k] = object.cost(&colour.pixels[3 * k]);
                }
            }
        });

        // Source side = object. Cutting a pixel's source arc labels it background.
        mrfLib::Graph graph;
        std::vector<mrfLib::Graph::node_id> nodes(n);
        for (std::size_t k = 0; k < n; ++k) {
            nodes[k] = graph.add_node();
            if (seed[k] == 1) {
                graph.add_tweights(nodes[k], hard, 0.0);
            } else if (seed[k] == -1) {
                graph.add_tweights(nodes[k], 0.0, hard);
            } else {
                // A pixel pays for the arc that is cut: with toBackground 12 and toObject 7, the
                // object label cuts the sink arc and costs 7, so without neighbours the pixel
                // becomes object.
                graph.add_tweights(nodes[k], toBackground[k], toObject[k]);
            }
        }
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t k = y * w + x;
                if (x + 1 < w) {
                    // Equal capacities both ways make a boundary cost the same whichever of the
                    // two pixels is the object. Each pixel adds only its right and lower edge, so
                    // no pair is entered twice.
                    graph.add_edge(nodes[k], nodes[k + 1], right[k], right[k]);
                }
                if (y + 1 < h) {
                    graph.add_edge(nodes[k], nodes[k + w], down[k], down[k]);
                }
            }
        }
        // The flow has to be computed before what_segment is asked for sides; its value is
        // reported as the cost of this round's cut.
        SegmentRound report{round, graph.maxflow(), 0, 0};
        for (std::size_t k = 0; k < n; ++k) {
            const char label = graph.what_segment(nodes[k]) == mrfLib::Graph::SOURCE ? 1 : 0;
            // The mask starts as zeros that are no real labelling, so round 1 counts every pixel
            // as changed. The comparison must come before the mask is overwritten.
            report.changed += round == 1 || label != mask[k] ? 1 : 0;
            report.object += label ? 1 : 0;
            mask[k] = label;
        }
        if (options.progress) {
            options.progress(report);
        }
        // With an unchanged mask the next round would fit its mixtures to the same regions again.
        if (round > 1 && report.changed == 0) {
            break;
        }
    }
    return mask;
}

// The mask must hold w * h entries; any nonzero entry becomes white.
Image maskImage(const std::vector<char>& mask, std::size_t w, std::size_t h) {
    Image image(w, h, 1);
    for (std::size_t k = 0; k < w * h; ++k) {
        image.pixels[k] = mask[k] ? 255 : 0;
    }
    return image;
}

// Draws the object's outline in yellow on a colour copy; the mask must match the picture's size.
Image overlayImage(const Image& picture, const std::vector<char>& mask) {
    Image out = toColour(picture);
    const std::size_t w = out.width;
    const std::size_t h = out.height;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t k = y * w + x;
            // Marks object pixels that have a background neighbour above, below, left or right.
            // The position tests keep the lookups inside the mask, and they mean that the
            // picture's border alone does not count as an outline.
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
