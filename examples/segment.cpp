// kovarn-segment: binary segmentation of a colour picture from seed scribbles by one max-flow;
// the files and options around segmentation.hpp.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/image.hpp"
#include "common/segmentation.hpp"
#include "common/synthetic.hpp"

namespace {

using namespace kovarn_examples;

const char* const usage =
    "usage: kovarn-segment IN.png SEEDS.png OUT.png [--overlay FILE.png] [--lambda L]\n"
    "       kovarn-segment --synthetic DIR [--size WxH] [--seed S] [--lambda L]\n"
    "Segments IN into object and background by max-flow. In SEEDS.png, pure red pixels are\n"
    "object, pure blue ones background, anything else unknown. OUT.png is the mask (white\n"
    "object); --overlay writes the picture with the object's outline in yellow.\n"
    "--synthetic makes a two-region picture, its seeds and its true mask in DIR, segments it\n"
    "and prints the fraction of wrong pixels.\n"
    "Exit status: 0 success, 1 usage error, 2 unreadable or unwritable file.\n";

int run(int argc, char** argv) {
    std::string overlay;
    ProgramArguments args(usage, 160, 120);
    unsigned seed = 1;
    double lambda = 2.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--overlay") {
            overlay = optionValue(argc, argv, i);
        } else if (arg == "--lambda") {
            lambda = parseNonNegative(arg, optionValue(argc, argv, i));
        } else if (arg == "--seed") {
            seed = static_cast<unsigned>(parseCount(arg, optionValue(argc, argv, i), 4294967295u));
        } else {
            args.take(argc, argv, i);
        }
    }
    if (args.helpShown) {
        return exitSuccess;
    }
    if (args.isSynthetic(3, "IN.png SEEDS.png OUT.png")) {
        const SegmentationInput input = makeSegmentationInput(args.width, args.height, seed);
        const std::string base = args.synthetic + "/segment-";
        writeImage(base + "input.png", input.picture);
        writeImage(base + "seeds.png", input.seeds);
        writeImage(base + "truth.png", maskImage(input.object, args.width, args.height));
        checkOutput(base + "mask.png");
        checkOutput(base + "overlay.png");
        const std::vector<char> mask =
            segment(input.picture, input.seeds, base + "seeds.png", lambda);
        writeImage(base + "mask.png", maskImage(mask, args.width, args.height));
        writeImage(base + "overlay.png", overlayImage(input.picture, mask));
        std::printf("wrong pixels: %.4f %%\n", 100.0 * maskError(mask, input.object));
        return exitSuccess;
    }
    const Image picture = readImage(args.files[0]);
    const Image seeds = readImage(args.files[1]);
    checkOutput(args.files[2]);
    if (!overlay.empty()) {
        checkOutput(overlay);
    }
    const std::vector<char> mask = segment(picture, seeds, args.files[1], lambda);
    writeImage(args.files[2], maskImage(mask, picture.width, picture.height));
    if (!overlay.empty()) {
        writeImage(overlay, overlayImage(picture, mask));
    }
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv) {
    return runProgram("kovarn-segment", usage, [&] { return run(argc, argv); });
}
