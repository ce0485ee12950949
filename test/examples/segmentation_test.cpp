// Segmentation by minimum cuts against known masks: the synthetic two-region picture, and a
// textured one whose regions each mix two colours, seeded by a single short scribble per region.
#include "common/segmentation.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/image.hpp"
#include "common/synthetic.hpp"

namespace {

using namespace kovarn_examples;

void expectSeedsKept(const std::vector<char>& mask, const Image& seeds) {
    for (std::size_t k = 0; k < mask.size(); ++k) {
        const std::uint8_t* s = &seeds.pixels[3 * k];
        if (s[0] == 255 || s[2] == 255) {
            ASSERT_EQ(mask[k], s[0] == 255 ? 1 : 0) << k;
        }
    }
}

TEST(Segmentation, RecoversTheTwoRegions) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const SegmentationInput input = makeSegmentationInput(64, 48, seed);
        const std::vector<char> mask = segment(input.picture, input.seeds, "seeds");
        ASSERT_EQ(mask.size(), input.object.size());
        EXPECT_LE(maskError(mask, input.object), 0.01);
        expectSeedsKept(mask, input.seeds);
    }
}

// A disc of red and green patches on a background of yellow and dark grey patches, 4 x 4 pixels
// each in a checkerboard, with noise: both regions have the same mean colour, so only mixtures
// tell them apart. One horizontal scribble of 6 pixels per region, across two patches.
SegmentationInput texturedInput(unsigned seed) {
    const std::size_t w = 64;
    const std::size_t h = 48;
    SegmentationInput input;
    input.picture = Image(w, h, 3);
    input.seeds = Image(w, h, 3, 0);
    input.object.assign(w * h, 0);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 12.0);
    const double colours[4][3] = {{200, 40, 40}, {40, 200, 40}, {200, 200, 40}, {40, 40, 40}};
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const double dx = (double(x) - 30.0) / 18.0;
            const double dy = (double(y) - 24.0) / 15.0;
            const bool inside = dx * dx + dy * dy < 1.0;
            input.object[y * w + x] = inside ? 1 : 0;
            const double* c = colours[(inside ? 0 : 2) + (x / 4 + y / 4) % 2];
            for (std::size_t k = 0; k < 3; ++k) {
                const double v = c[k] + noise(random);
                input.picture.at(x, y, k) = std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    for (std::size_t x = 26; x < 32; ++x) {
        input.seeds.at(x, 25, 0) = 255;     // object
        input.seeds.at(x - 22, 5, 2) = 255; // background
    }
    return input;
}

TEST(Segmentation, OneScribblePerRegionOnTexturedRegions) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const SegmentationInput input = texturedInput(seed);
        std::vector<SegmentRound> rounds;
        SegmentOptions options;
        options.progress = [&](const SegmentRound& r) { rounds.push_back(r); };
        const std::vector<char> mask = segment(input.picture, input.seeds, "seeds", options);
        EXPECT_LE(maskError(mask, input.object), 0.02);
        expectSeedsKept(mask, input.seeds);
        // Rounds are numbered, at most as many as asked, the last one's counts describe the mask.
        ASSERT_FALSE(rounds.empty());
        ASSERT_LE(rounds.size(), options.rounds);
        std::size_t object = 0;
        for (const char m : mask) {
            object += m ? 1 : 0;
        }
        EXPECT_EQ(rounds.back().object, object);
        EXPECT_EQ(rounds.front().changed, mask.size());
        for (std::size_t k = 0; k < rounds.size(); ++k) {
            EXPECT_EQ(rounds[k].round, k + 1);
        }
    }
}

TEST(Segmentation, SameCutsOnEveryThreadCount) {
    // 160 x 120 pixels: five blocks of the colour models' loops.
    const SegmentationInput input = makeSegmentationInput(160, 120, 4);
    std::vector<std::vector<double>> cuts;
    std::vector<std::vector<char>> masks;
    for (const std::size_t threads : {1u, 3u, 0u}) {
        SegmentOptions options;
        options.threads = threads;
        cuts.emplace_back();
        options.progress = [&](const SegmentRound& r) { cuts.back().push_back(r.cut); };
        masks.push_back(segment(input.picture, input.seeds, "seeds", options));
    }
    EXPECT_LE(maskError(masks[0], input.object), 0.01);
    for (std::size_t k = 1; k < masks.size(); ++k) {
        EXPECT_EQ(masks[k], masks[0]);
        EXPECT_EQ(cuts[k], cuts[0]);
    }
}

TEST(Segmentation, RefusesUnfitSeeds) {
    const SegmentationInput input = makeSegmentationInput(16, 12, 1);
    EXPECT_THROW(segment(input.picture, Image(15, 12, 3), "seeds"), ImageError);
    Image onlyRed(16, 12, 3);
    onlyRed.at(3, 3, 0) = 255;
    EXPECT_THROW(segment(input.picture, onlyRed, "seeds"), ImageError);
}

TEST(Segmentation, OverlayOutlinesTheObject) {
    Image picture(4, 3, 1, 100);
    const std::vector<char> mask = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    const Image overlay = overlayImage(picture, mask);
    ASSERT_EQ(overlay.channels, 3u);
    EXPECT_EQ(overlay.at(1, 1, 2), 0);   // yellow outline
    EXPECT_EQ(overlay.at(0, 0, 2), 100); // picture elsewhere
    EXPECT_EQ(maskImage(mask, 4, 3).pixels[5], 255);
}

} // namespace
