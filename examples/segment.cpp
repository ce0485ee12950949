// kovarn-segment: binary segmentation of a colour picture from seed scribbles by minimum cuts;
// the files and options around segmentation.hpp.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/image.hpp"
#include "common/progress.hpp"
#include "common/segmentation.hpp"
#include "common/synthetic.hpp"

namespace {

using namespace kovarn_examples;

// Help text, joined with exitText both in run and in main. The limits it states for --components
// are enforced in run, so the two have to change together; run also caps --rounds at 1000 and
// --threads at 4096, which the text leaves out.
const char* const usage =
    "usage: kovarn-segment IN.png SEEDS.png OUT.png [options]\n"
    "       kovarn-segment --synthetic DIR [--size WxH] [options]\n"
    "Segments IN into object and background by minimum cuts. In SEEDS.png, pure red pixels are\n"
    "object, pure blue ones background, anything else unknown; one or two scribbles per region\n"
    "usually suffice. Each region's colours are a mixture of Gaussians, fitted to the seeds in\n"
    "the first round and to the last round's regions in every later one; OUT.png is the mask of\n"
    "the last round (white object).\n"
    "--synthetic makes a two-region picture, its seeds and its true mask in DIR, segments it\n"
    "and prints the fraction of wrong pixels.\n"
    "Options:\n"
    "  --lambda auto|L   weight of the contrast-sensitive smoothness (default auto: 50, the\n"
    "                    contrast measured from the picture's own neighbour differences)\n"
    "  --rounds N        at most N cuts, stopping once one changes nothing (default 5)\n"
    "  --components K    Gaussians per region, 1 to 16 (default 5)\n"
    "  --overlay F.png   also write the picture with the object's outline in yellow\n"
    "  --seed S          seed of the mixtures' first centres and of the synthetic input\n"
    "  -j, --threads N   threads of the colour models (default 0: every core this process\n"
    "                    may use; the mask is the same for every count)\n"
    "  -q, --quiet       no progress on standard error\n";

// Parses every option before any picture is read or made, then takes one of two paths, synthetic
// or files. Both end in the same order: check the outputs, segment, finish the progress line,
// write. Bad option values leave by a thrown UsageError, not by a return code.
int run(int argc, char** argv) {
    std::string overlay;
    ProgramArguments args(std::string(usage) + exitText, 160, 120);
    SegmentOptions options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        // Copied before optionValue gets i, which has to move past the option's value so that the
        // loop does not read that value as an argument of its own. An option given twice keeps its
        // last value.
        const std::string arg = argv[i];
        if (arg == "--overlay") {
            overlay = optionValue(argc, argv, i);
        } else if (arg == "--lambda") {
            const std::string value = optionValue(argc, argv, i);
            // The -1 stands for auto. It lies outside the range accepted for a typed weight, so an
            // explicit 0 stays a real weight.
            options.lambda = value == "auto" ? -1.0 : parseNonNegative(arg, value);
        } else if (arg == "--rounds") {
            options.rounds = parseCount(arg, optionValue(argc, argv, i), 1000);
            // parseCount is given only an upper limit, so zero needs its own test here and for
            // --components; --threads has none because 0 is meaningful there.
            if (options.rounds == 0) {
                throw UsageError("--rounds: must be at least 1");
            }
        } else if (arg == "--components") {
            options.components = parseCount(arg, optionValue(argc, argv, i), 16);
            if (options.components == 0) {
                throw UsageError("--components: from 1 to 16");
            }
        } else if (arg == "--seed") {
            options.seed = parseSeed(arg, optionValue(argc, argv, i));
        } else if (arg == "-j" || arg == "--threads") {
            options.threads = parseCount(arg, optionValue(argc, argv, i), 4096);
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else {
            // Has to stay the last branch: file names, --synthetic and --size all arrive here.
            args.take(argc, argv, i);
        }
    }
    if (args.helpShown) {
        return exitSuccess;
    }
    ProgressLine line(quiet);
    // Taken before the pictures are read or generated, so the seconds shown include that work and
    // add up over the rounds.
    const auto start = std::chrono::steady_clock::now();
    // Holds references to line, start and options, all locals of run, so it may be called only
    // while run is active.
    options.progress = [&](const SegmentRound& r) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        char text[160];
        std::snprintf(text, sizeof text,
                      "round %zu/%zu: cut %.6g, %zu pixels changed, %zu object, %.2f s", r.round,
                      options.rounds, r.cut, r.changed, r.object, elapsed.count());
        line.show(text);
    };
    // The 3 is the number of file names the other form needs; files[0] to files[2] are indexed
    // below with no further test.
    if (args.isSynthetic(3, "IN.png SEEDS.png OUT.png")) {
        // One seed drives both the generated picture and the mixtures' first centres, so --seed
        // changes the two together.
        const SegmentationInput input =
            makeSegmentationInput(args.width, args.height, options.seed);
        const std::string base = args.synthetic + "/segment-";
        writeImage(base + "input.png", input.picture);
        writeImage(base + "seeds.png", input.seeds);
        writeImage(base + "truth.png", maskImage(input.object, args.width, args.height));
        // Checked ahead of the cuts, so that an unusable output path is reported before the long
        // computation.
        checkOutput(base + "mask.png");
        checkOutput(base + "overlay.png");
        const std::vector<char> mask =
            segment(input.picture, input.seeds, base + "seeds.png", options);
        line.finish();
        writeImage(base + "mask.png", maskImage(mask, args.width, args.height));
        writeImage(base + "overlay.png", overlayImage(input.picture, mask));
        // maskError gives a fraction: 0.0125 prints as 1.2500 %.
        std::printf("wrong pixels: %.4f %%\n", 100.0 * maskError(mask, input.object));
        return exitSuccess;
    }
    const Image picture = readImage(args.files[0]);
    const Image seeds = readImage(args.files[1]);
    checkOutput(args.files[2]);
    if (!overlay.empty()) {
        checkOutput(overlay);
    }
    const std::vector<char> mask = segment(picture, seeds, args.files[1], options);
    line.finish();
    // The mask is a flat vector without dimensions, so its width and height come from the picture.
    writeImage(args.files[2], maskImage(mask, picture.width, picture.height));
    if (!overlay.empty()) {
        writeImage(overlay, overlayImage(picture, mask));
    }
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv) {
    return runProgram("kovarn-segment", std::string(usage) + exitText,
                      [&] { return run(argc, argv); });
}
