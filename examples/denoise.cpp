// kovarn-denoise: grey-level restoration on the pixel grid. With 256 labels each pixel pays
// (I_p - l)^2 for grey level l and neighbours lambda * min((a - b)^2, truncation); with 2 labels
// the picture is binarised (levels 0 and 255) under a Potts term of weight lambda.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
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
    "Restores a grey picture: data cost (I - l)^2, smoothness lambda * min((a - b)^2, T); with\n"
    "--labels 2 a binarisation (levels 0 and 255) with a Potts term.\n"
    "--synthetic makes a noisy piecewise-smooth picture and its truth in DIR, restores it and\n"
    "prints the RMS error of the noisy and the restored picture against the truth.\n"
    "Options:\n"
    "  --labels N        256 (default) or 2\n"
    "  --lambda L        smoothness weight (default 4 for 256 labels, 20000 for 2)\n"
    "  --truncation T    truncation of the squared difference (default 400)\n";
const char* const exitText =
    "Exit status: 0 success, 1 usage error, 2 unreadable or unwritable file, 3 not enough\n"
    "memory.\n";

struct Settings {
    std::size_t labels = 256;
    double lambda = -1.0; // negative: the default of the label count
    double truncation = 400.0;
};

// The level of label l.
int levelOf(std::size_t labels, int l) { return labels == 2 ? 255 * l : l; }

Image restore(const Image& noisy, const Settings& s, const SolveSettings& solver) {
    const std::size_t w = noisy.width;
    const std::size_t h = noisy.height;
    const std::size_t L = s.labels;
    std::vector<double> costs(w * h * L);
    for (std::size_t p = 0; p < w * h; ++p) {
        for (std::size_t l = 0; l < L; ++l) {
            const double d = double(noisy.pixels[p]) - levelOf(L, int(l));
            costs[p * L + l] = d * d;
        }
    }
    kovarn::grid::Problem problem(w, h, L, costs.data(), kovarn::grid::Layout::LabelFastest);
    const double lambda = s.lambda >= 0 ? s.lambda : (L == 2 ? 20000.0 : 4.0);
    problem.setSmoothness(L == 2 ? kovarn::grid::Smoothness::potts()
                                 : kovarn::grid::Smoothness::truncatedQuadratic(s.truncation),
                          lambda);
    const kovarn::grid::Result result = runSolve(problem, solver);
    Image out(w, h, 1);
    for (std::size_t p = 0; p < w * h; ++p) {
        out.pixels[p] = static_cast<std::uint8_t>(levelOf(L, result.labels[p]));
    }
    std::fprintf(stderr, "%s: energy %.6g after %zu steps, %.3f s\n",
                 kovarn::grid::methodName(solver.method), result.energy, result.iterations,
                 result.seconds);
    return out;
}

double rmsError(const Image& a, const Image& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.pixels.size(); ++k) {
        const double d = double(a.pixels[k]) - double(b.pixels[k]);
        sum += d * d;
    }
    return std::sqrt(sum / double(a.pixels.size()));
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
    const Image noisy = toGrey(readImage(args.files[0]));
    checkOutput(args.files[1]);
    writeImage(args.files[1], restore(noisy, s, solver));
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv) {
    return runProgram("kovarn-denoise", std::string(usage) + solveUsage + exitText,
                      [&] { return run(argc, argv); });
}
