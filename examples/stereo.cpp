// kovarn-stereo: disparities of a rectified pair on the left picture's grid. Pixel p with
// disparity d matches right pixel (x - d, y) and pays their dissimilarity, capped: by default the
// census distance (twice the number of differing bits of the 5 x 5 signatures, robust to
// brightness differences between the cameras), or the sampling-insensitive distance of the grey
// levels or of the colours. Neighbours pay lambda * w_pq * min(|a - b|, truncation), w_pq = 3
// across weak left intensity changes (< 8), 1 across strong ones, so that disparity jumps follow
// intensity edges.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/cli.hpp"
#include "common/image.hpp"
#include "common/solving.hpp"
#include "common/synthetic.hpp"

namespace {

using namespace kovarn_examples;

const char* const usage =
    "usage: kovarn-stereo LEFT.png RIGHT.png OUT.png --disparities D [options]\n"
    "       kovarn-stereo --synthetic DIR [--size WxH] [--disparities D] [options]\n"
    "Computes the disparity of every left pixel of a rectified pair (0 .. D - 1). OUT.png holds\n"
    "disparity x S (default S: the largest whole S with (D - 1) x S <= 255); --colour writes a\n"
    "colour-mapped copy. The output is the labelling of least energy the solver saw.\n"
    "--synthetic makes a random-dot pair of slanted and fronto-parallel layers with its true\n"
    "disparities and occlusion mask in DIR, solves it and prints the bad pixels (more than one\n"
    "disparity off, occluded pixels excluded).\n"
    "Options:\n"
    "  --disparities D   number of disparities, 2 .. 256 (synthetic default 16)\n"
    "  --data TERM       census (default: 5 x 5 census transform, Hamming distance x 2),\n"
    "                    intensity or colour (sampling-insensitive distance of grey levels or\n"
    "                    of colours, averaged over the channels)\n"
    "  --data-cap C      largest data cost (default 20)\n"
    "  --lambda L        smoothness weight (default 4), x 3 across weak intensity changes\n"
    "  --truncation T    truncation of the disparity difference (default 4)\n"
    "  --scale S         grey levels per disparity in OUT.png\n"
    "  --colour F.png    also write the disparities colour-mapped\n";
// Distance of value to the interval of picture row `row` around position x: the values half a
// pixel either side, linearly interpolated, and the value at x. `step` is the distance of
// horizontal neighbours in the row (the channel count of an interleaved picture).
double distanceToInterval(double value, const std::uint8_t* row, std::size_t width, std::size_t x,
                          std::size_t step) {
    const double centre = row[x * step];
    const double before = x > 0 ? 0.5 * (centre + row[(x - 1) * step]) : centre;
    const double after = x + 1 < width ? 0.5 * (centre + row[(x + 1) * step]) : centre;
    const double low = std::min({before, after, centre});
    const double high = std::max({before, after, centre});
    return std::max({0.0, value - high, low - value});
}

// The sampling-insensitive dissimilarity of left pixel x and right pixel xr of one row: the
// smaller of the two ways, summed over the channels.
double samplingInsensitive(const std::uint8_t* left, const std::uint8_t* right, std::size_t width,
                           std::size_t channels, std::size_t x, std::size_t xr) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        const double forward =
            distanceToInterval(left[x * channels + c], right + c, width, xr, channels);
        const double backward =
            distanceToInterval(right[xr * channels + c], left + c, width, x, channels);
        sum += std::min(forward, backward);
    }
    return sum;
}

// Census signature of every pixel: one bit per pixel of the 5 x 5 window around it (the centre
// left out, the window clipped at the border), set where that pixel is darker than the centre.
std::vector<std::uint32_t> census(const Image& grey) {
    const std::size_t w = grey.width;
    const std::size_t h = grey.height;
    std::vector<std::uint32_t> signature(w * h, 0);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t centre = grey.at(x, y);
            std::uint32_t bits = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    if (dx == 0 && dy == 0) {
                        continue;
                    }
                    const std::ptrdiff_t u = std::ptrdiff_t(x) + dx;
                    const std::ptrdiff_t v = std::ptrdiff_t(y) + dy;
                    const bool inside =
                        u >= 0 && v >= 0 && u < std::ptrdiff_t(w) && v < std::ptrdiff_t(h);
                    bits = (bits << 1) |
                        (inside && grey.at(std::size_t(u), std::size_t(v)) < centre ? 1u : 0u);
                }
            }
            signature[y * w + x] = bits;
        }
    }
    return signature;
}

int differingBits(std::uint32_t v) {
    int count = 0;
    for (; v != 0; v &= v - 1) {
        ++count;
    }
    return count;
}

enum class DataTerm { Intensity, Colour, Census };

struct Settings {
    std::size_t disparities = 0;
    std::size_t scale = 0; // 0: the default of the disparity count
    double lambda = 4.0;
    double truncation = 4.0;
    DataTerm data = DataTerm::Census;
    double cap = 20.0; // largest data cost
    std::string colour;
};

// Data costs, (y * w + x) * D + d. A match x - d left of the right picture's border is taken at
// the border (the cost of d = x), which neither favours nor excludes the disparities that leave
// the picture, so that the smoothness decides there.
std::vector<double> dataCosts(const Image& leftPicture, const Image& rightPicture,
                              const Settings& s) {
    const bool colour = s.data == DataTerm::Colour;
    const Image left = colour ? toColour(leftPicture) : toGrey(leftPicture);
    const Image right = colour ? toColour(rightPicture) : toGrey(rightPicture);
    const std::size_t w = left.width;
    const std::size_t h = left.height;
    const std::size_t D = s.disparities;
    const std::size_t channels = left.channels;
    std::vector<std::uint32_t> leftCensus;
    std::vector<std::uint32_t> rightCensus;
    if (s.data == DataTerm::Census) {
        leftCensus = census(left);
        rightCensus = census(right);
    }
    std::vector<double> costs(w * h * D);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* l = &left.pixels[y * w * channels];
        const std::uint8_t* r = &right.pixels[y * w * channels];
        for (std::size_t x = 0; x < w; ++x) {
            double* pixel = &costs[(y * w + x) * D];
            for (std::size_t d = 0; d < D && d <= x; ++d) {
                double cost = 0.0;
                if (s.data == DataTerm::Census) {
                    cost = 2.0 * differingBits(leftCensus[y * w + x] ^ rightCensus[y * w + x - d]);
                } else {
                    cost = samplingInsensitive(l, r, w, channels, x, x - d) / double(channels);
                }
                pixel[d] = std::min(cost, s.cap);
            }
            for (std::size_t d = x + 1; d < D; ++d) {
                pixel[d] = pixel[x];
            }
        }
    }
    return costs;
}

std::vector<int> disparities(const Image& leftPicture, const Image& rightPicture, const Settings& s,
                             const SolveSettings& solver) {
    const std::size_t w = leftPicture.width;
    const std::size_t h = leftPicture.height;
    const std::size_t D = s.disparities;
    checkMemory(w, h, D, solver, 0);
    const Image left = toGrey(leftPicture);
    kovarn::grid::Problem problem(w, h, D, dataCosts(leftPicture, rightPicture, s));
    problem.setSmoothness(kovarn::grid::Smoothness::truncatedLinear(s.truncation), s.lambda);
    std::vector<double> horizontal((w - 1) * h);
    std::vector<double> vertical(w * (h - 1));
    auto weight = [&](std::size_t p, std::size_t q) {
        return std::abs(int(left.pixels[p]) - int(left.pixels[q])) < 8 ? 3.0 : 1.0;
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x + 1 < w; ++x) {
            horizontal[x + (w - 1) * y] = weight(y * w + x, y * w + x + 1);
        }
    }
    for (std::size_t y = 0; y + 1 < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            vertical[x + w * y] = weight(y * w + x, (y + 1) * w + x);
        }
    }
    problem.setEdgeWeights(horizontal, vertical);
    kovarn::grid::Result result = runSolve(problem, solver);
    if (!solver.quiet) {
        std::fprintf(stderr, "%s: energy %.10g after %zu steps, %.3f s\n",
                     kovarn::grid::methodName(solver.method), result.energy, result.iterations,
                     result.seconds);
    }
    return std::move(result.labels);
}

Image disparityImage(const std::vector<int>& d, std::size_t w, std::size_t h, std::size_t scale) {
    Image image(w, h, 1);
    for (std::size_t p = 0; p < w * h; ++p) {
        image.pixels[p] = static_cast<std::uint8_t>(std::size_t(d[p]) * scale);
    }
    return image;
}

// Dark blue (near 0) through cyan, yellow to dark red (the largest disparity).
Image colourImage(const std::vector<int>& d, std::size_t w, std::size_t h, std::size_t count) {
    Image image(w, h, 3);
    for (std::size_t p = 0; p < w * h; ++p) {
        const double t = count > 1 ? double(d[p]) / double(count - 1) : 0.0;
        const double rgb[3] = {1.5 - std::fabs(4 * t - 3), 1.5 - std::fabs(4 * t - 2),
                               1.5 - std::fabs(4 * t - 1)};
        for (std::size_t c = 0; c < 3; ++c) {
            image.pixels[3 * p + c] =
                static_cast<std::uint8_t>(std::lround(255 * std::min(1.0, std::max(0.0, rgb[c]))));
        }
    }
    return image;
}

// The disparity picture holds disparity x S in a byte: a scale that wraps past 255 is refused.
void checkScale(const Settings& s) {
    if (s.scale > 0 && s.scale * (s.disparities - 1) > 255) {
        throw UsageError("--scale: " + std::to_string(s.scale) + " x " +
                         std::to_string(s.disparities - 1) +
                         " (the largest disparity) exceeds 255; at most " +
                         std::to_string(255 / (s.disparities - 1)));
    }
}

// Every output of writeResults, checked before the solve.
void checkResults(const std::string& out, const Settings& s) {
    checkOutput(out);
    if (!s.colour.empty()) {
        checkOutput(s.colour);
    }
}

void writeResults(const std::string& out, const std::vector<int>& d, std::size_t w, std::size_t h,
                  const Settings& s) {
    const std::size_t scale = s.scale > 0 ? s.scale : 255 / (s.disparities - 1);
    writeImage(out, disparityImage(d, w, h, scale));
    if (!s.colour.empty()) {
        writeImage(s.colour, colourImage(d, w, h, s.disparities));
    }
}

int run(int argc, char** argv) {
    Settings s;
    SolveSettings solver(kovarn::grid::Method::EXPANSION, 10);
    ProgramArguments args(std::string(usage) + solveUsage + exitText, 128, 96);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (parseSolveOption(argc, argv, i, solver)) {
            continue;
        }
        if (arg == "--disparities") {
            s.disparities = parseCount(arg, optionValue(argc, argv, i), 256);
            if (s.disparities < 2) {
                throw UsageError("--disparities: from 2 to 256");
            }
        } else if (arg == "--scale") {
            s.scale = parseCount(arg, optionValue(argc, argv, i), 255);
            if (s.scale == 0) {
                throw UsageError("--scale: from 1 to 255");
            }
        } else if (arg == "--lambda") {
            s.lambda = parseNonNegative(arg, optionValue(argc, argv, i));
        } else if (arg == "--truncation") {
            s.truncation = parseNonNegative(arg, optionValue(argc, argv, i));
        } else if (arg == "--data") {
            const std::string name = optionValue(argc, argv, i);
            if (name == "intensity") {
                s.data = DataTerm::Intensity;
            } else if (name == "colour") {
                s.data = DataTerm::Colour;
            } else if (name == "census") {
                s.data = DataTerm::Census;
            } else {
                throw UsageError("--data: intensity, colour or census, not '" + name + "'");
            }
        } else if (arg == "--data-cap") {
            s.cap = parseNonNegative(arg, optionValue(argc, argv, i));
        } else if (arg == "--colour") {
            s.colour = optionValue(argc, argv, i);
        } else {
            args.take(argc, argv, i);
        }
    }
    if (args.helpShown) {
        return exitSuccess;
    }
    if (args.isSynthetic(3, "LEFT.png RIGHT.png OUT.png")) {
        if (s.disparities == 0) {
            s.disparities = 16;
        }
        checkScale(s);
        const StereoInput input =
            makeStereoInput(args.width, args.height, s.disparities, solver.seed);
        const std::string base = args.synthetic + "/stereo-";
        writeImage(base + "left.png", input.left);
        writeImage(base + "right.png", input.right);
        std::vector<int> truth(input.disparity.begin(), input.disparity.end());
        Settings truthSettings = s;
        truthSettings.colour = base + "truth-colour.png";
        writeResults(base + "truth.png", truth, args.width, args.height, truthSettings);
        Image occlusion(args.width, args.height, 1);
        for (std::size_t p = 0; p < args.width * args.height; ++p) {
            occlusion.pixels[p] = input.occluded[p] ? 255 : 0;
        }
        writeImage(base + "occlusion.png", occlusion);
        if (s.colour.empty()) {
            s.colour = base + "disparity-colour.png";
        }
        checkResults(base + "disparity.png", s);
        const std::vector<int> d = disparities(input.left, input.right, s, solver);
        writeResults(base + "disparity.png", d, args.width, args.height, s);
        std::size_t bad = 0;
        std::size_t visible = 0;
        for (std::size_t p = 0; p < args.width * args.height; ++p) {
            if (!input.occluded[p]) {
                ++visible;
                bad += std::abs(d[p] - truth[p]) > 1 ? 1 : 0;
            }
        }
        if (visible == 0) {
            std::printf("bad pixels: none visible (every pixel is occluded)\n");
        } else {
            std::printf("bad pixels: %.4f %%\n", 100.0 * double(bad) / double(visible));
        }
        return exitSuccess;
    }
    if (s.disparities == 0) {
        throw UsageError("--disparities is required");
    }
    checkScale(s);
    const Image left = readImage(args.files[0]);
    const Image right = readImage(args.files[1]);
    if (left.width != right.width || left.height != right.height) {
        throw ImageError(args.files[1] + ": the right picture is " + std::to_string(right.width) +
                         " x " + std::to_string(right.height) + ", the left one " +
                         std::to_string(left.width) + " x " + std::to_string(left.height));
    }
    checkResults(args.files[2], s);
    writeResults(args.files[2], disparities(left, right, s, solver), left.width, left.height, s);
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv) {
    return runProgram("kovarn-stereo", std::string(usage) + solveUsage + exitText,
                      [&] { return run(argc, argv); });
}
