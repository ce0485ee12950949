// kovarn-denoise: restoration on the pixel grid. With 256 labels each pixel pays (I_p - l)^2
// for level l and neighbours lambda * min((a - b)^2, truncation), every channel of a colour
// picture restored on its own; with 2 labels the picture's luminance is binarised between the
// two levels that best split its histogram, under a Potts term of weight lambda.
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
    "usage: kovarn-denoise IN.png OUT.png [--labels 256|2] [--lambda L] [--truncation T]\n"
    "                      [solver options]\n"
    "       kovarn-denoise --synthetic DIR [--size WxH] [options]\n"
    "Restores a grey or colour picture: data cost (I - l)^2, smoothness\n"
    "lambda * min((a - b)^2, T); a colour picture is restored channel by channel (R, G and B\n"
    "each a solve of its own) and written in colour. --labels 2 binarises: the luminance of a\n"
    "colour picture is used and the output is black and white; the data costs measure the\n"
    "distance to the dark and the bright level that best split the picture's histogram, so the\n"
    "cut follows the picture rather than mid-grey.\n"
    "--synthetic makes a noisy piecewise-smooth picture and its truth in DIR, restores it and\n"
    "prints the RMS error of the noisy and the restored picture against the truth.\n"
    "Options:\n"
    "  --labels N        256 (default) or 2\n"
    "  --lambda L        smoothness weight (default 4 for 256 labels; for 2,\n"
    "                    2 x (bright - dark) x max(spread, (bright - dark) / 4), spread the\n"
    "                    standard deviation of the levels about their class's mean)\n"
    "  --truncation T    truncation of the squared difference (default 400)\n";
struct Settings {
    std::size_t labels = 256;
    double lambda = -1.0; // negative: the default of the label count
    double truncation = 400.0;
};

// The means of the dark and the bright class of the threshold that maximises the variance
// between the classes of the grey picture's histogram, and the standard deviation within them.
void splitLevels(const Image& grey, double& dark, double& bright, double& spread) {
    double histogram[256] = {};
    for (const std::uint8_t v : grey.pixels) {
        histogram[v] += 1.0;
    }
    double total = 0.0;
    double sum = 0.0;
    for (int v = 0; v < 256; ++v) {
        total += histogram[v];
        sum += v * histogram[v];
    }
    double best = -1.0;
    double below = 0.0;
    double belowSum = 0.0;
    dark = bright = sum / total;
    for (int t = 1; t < 256; ++t) { // dark: levels < t
        below += histogram[t - 1];
        belowSum += (t - 1) * histogram[t - 1];
        const double above = total - below;
        if (below == 0.0 || above == 0.0) {
            continue;
        }
        const double m0 = belowSum / below;
        const double m1 = (sum - belowSum) / above;
        const double between = below * above * (m1 - m0) * (m1 - m0);
        if (between > best) {
            best = between;
            dark = m0;
            bright = m1;
        }
    }
    double within = 0.0;
    for (int v = 0; v < 256; ++v) {
        const double m = std::fabs(v - dark) < std::fabs(v - bright) ? dark : bright;
        within += histogram[v] * (v - m) * (v - m);
    }
    spread = std::sqrt(within / total);
}

// One plane of levels restored; labels are levels 0 .. 255.
std::vector<int> restorePlane(const std::vector<std::uint8_t>& plane, std::size_t w, std::size_t h,
                              const Settings& s, const SolveSettings& solver,
                              const std::string& what) {
    const std::size_t L = s.labels;
    double levels[2] = {0.0, 255.0};
    double noise = 0.0;
    if (L == 2) {
        Image grey(w, h, 1);
        grey.pixels = plane;
        splitLevels(grey, levels[0], levels[1], noise);
        if (levels[1] - levels[0] < 1.0) { // one level only: nothing to split
            levels[0] = 0.0;
            levels[1] = 255.0;
        }
    }
    std::vector<double> costs(w * h * L);
    for (std::size_t p = 0; p < w * h; ++p) {
        for (std::size_t l = 0; l < L; ++l) {
            const double d = double(plane[p]) - (L == 2 ? levels[l] : double(l));
            costs[p * L + l] = d * d;
        }
    }
    kovarn::grid::Problem problem(w, h, L, std::move(costs));
    // A pixel's two data costs differ by 2 (bright - dark) |I - midpoint|, about
    // 2 (bright - dark) x noise for a pixel pushed across the midpoint by noise: the Potts weight
    // of the binarisation is of that size, so that isolated flips are smoothed away.
    const double distance = levels[1] - levels[0];
    const double lambda =
        s.lambda >= 0 ? s.lambda : (L == 2 ? 2.0 * distance * std::max(noise, distance / 4) : 4.0);
    problem.setSmoothness(L == 2 ? kovarn::grid::Smoothness::potts()
                                 : kovarn::grid::Smoothness::truncatedQuadratic(s.truncation),
                          lambda);
    kovarn::grid::Result result = runSolve(problem, solver, what);
    if (!solver.quiet) {
        std::fprintf(stderr, "%s%s: energy %.10g after %zu steps, %.3f s\n", what.c_str(),
                     kovarn::grid::methodName(solver.method), result.energy, result.iterations,
                     result.seconds);
    }
    return std::move(result.labels);
}

Image restore(const Image& noisy, const Settings& s, const SolveSettings& solver) {
    const std::size_t w = noisy.width;
    const std::size_t h = noisy.height;
    checkMemory(w, h, s.labels, solver, 0);
    // Binarising works on the luminance; restoring keeps every channel.
    const Image input = s.labels == 2 ? toGrey(noisy) : noisy;
    if (s.labels == 2 && noisy.channels == 3 && !solver.quiet) {
        std::fprintf(stderr,
                     "kovarn-denoise: binarising the luminance of a colour picture; the "
                     "output is black and white\n");
    }
    const std::size_t channels = input.channels;
    Image out(w, h, channels);
    std::vector<std::uint8_t> plane(w * h);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t p = 0; p < w * h; ++p) {
            plane[p] = input.pixels[p * channels + c];
        }
        const std::string what =
            channels == 1 ? std::string() : std::string("RGB").substr(c, 1) + " channel: ";
        const std::vector<int> labels = restorePlane(plane, w, h, s, solver, what);
        for (std::size_t p = 0; p < w * h; ++p) {
            out.pixels[p * channels + c] =
                static_cast<std::uint8_t>(s.labels == 2 ? 255 * labels[p] : labels[p]);
        }
    }
    return out;
}

int run(int argc, char** argv) {
    Settings s;
    SolveSettings solver(kovarn::grid::Method::TRWS, 20);
    ProgramArguments args(std::string(usage) + solveUsage + exitText, 128, 96);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (parseSolveOption(argc, argv, i, solver)) {
            continue;
        }
        if (arg == "--labels") {
            s.labels = parseCount(arg, optionValue(argc, argv, i), 256);
            if (s.labels != 2 && s.labels != 256) {
                throw UsageError("--labels: 256 or 2");
            }
        } else if (arg == "--lambda") {
            s.lambda = parseNonNegative(arg, optionValue(argc, argv, i));
        } else if (arg == "--truncation") {
            s.truncation = parseNonNegative(arg, optionValue(argc, argv, i));
        } else {
            args.take(argc, argv, i);
        }
    }
    if (args.helpShown) {
        return exitSuccess;
    }
    if (args.isSynthetic(2, "IN.png OUT.png")) {
        DenoiseInput input = makeDenoiseInput(args.width, args.height, s.labels == 2 ? 60.0 : 20.0,
                                              solver.seed, s.labels == 2);
        const std::string base = args.synthetic + "/denoise-";
        writeImage(base + "truth.png", input.truth);
        writeImage(base + "noisy.png", input.noisy);
        const Image restored = restore(input.noisy, s, solver);
        writeImage(base + "restored.png", restored);
        std::printf("rms error: noisy %.3f, restored %.3f\n", rmsError(input.noisy, input.truth),
                    rmsError(restored, input.truth));
        return exitSuccess;
    }
    const Image noisy = readImage(args.files[0]);
    checkOutput(args.files[1]);
    writeImage(args.files[1], restore(noisy, s, solver));
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv) {
    return runProgram("kovarn-denoise", std::string(usage) + solveUsage + exitText,
                      [&] { return run(argc, argv); });
}
