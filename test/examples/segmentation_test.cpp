// Segmentation by max-flow on the synthetic two-region picture, against its true mask.
#include "common/segmentation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/image.hpp"
#include "common/synthetic.hpp"

namespace {

using namespace kovarn_examples;

TEST(Segmentation, RecoversTheTwoRegions) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const SegmentationInput input = makeSegmentationInput(64, 48, seed);
        const std::vector<char> mask = segment(input.picture, input.seeds, "seeds", 2.0);
        ASSERT_EQ(mask.size(), input.object.size());
        EXPECT_LE(maskError(mask, input.object), 0.01);
        // Seeds are hard constraints.
        for (std::size_t k = 0; k < mask.size(); ++k) {
            const std::uint8_t* s = &input.seeds.pixels[3 * k];
            if (s[0] == 255 || s[2] == 255) {
                ASSERT_EQ(mask[k], s[0] == 255 ? 1 : 0) << k;
            }
        }
    }
}

TEST(Segmentation, RefusesUnfitSeeds) {
    const SegmentationInput input = makeSegmentationInput(16, 12, 1);
    EXPECT_THROW(segment(input.picture, Image(15, 12, 3), "seeds", 1.0), ImageError);
    Image onlyRed(16, 12, 3);
    onlyRed.at(3, 3, 0) = 255;
    EXPECT_THROW(segment(input.picture, onlyRed, "seeds", 1.0), ImageError);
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
