// Image reading and writing: round trips through every format, the conversions of 16-bit and
// palette PNG files, and the refusal of missing, foreign, truncated and oversized files.
#include "common/image.hpp"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kovarn_examples::Image;
using kovarn_examples::ImageError;
using kovarn_examples::readImage;
using kovarn_examples::writeImage;

// A scratch file name unique to the running test.
std::string scratch(const std::string& suffix) {
    // current_test_info() is null outside a running test, so scratch must be called from within a
    // test body. The name is relative, which puts the file in the working directory.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("image_test_") + info->name() + suffix;
}

// Binary mode keeps newline bytes as they are, and embedded zero bytes are written because the
// string knows its length. Opening truncates the old content, so one path can serve many cases;
// the stream closes on return, before anyone reads the file.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The most significant byte goes first, as PNG requires: 20000 is 0x4e20 and becomes 00 00 4e 20.
std::string bigEndian(std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG chunk: length, type and data, and the checksum of type and data.
std::string pngChunk(const std::string& typeAndData) {
    // The CRC-32 that PNG uses starts from all ones and is complemented at the end.
    std::uint32_t crc = 0xffffffffu;
    for (const char c : typeAndData) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is mixed in only when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    // The length field excludes the four type bytes, so "IDAT" alone declares 0. The argument must
    // therefore hold at least the type, or the subtraction wraps.
    return bigEndian(std::uint32_t(typeAndData.size() - 4)) + typeAndData + bigEndian(~crc);
}

// A well-formed 8-bit grey PNG file of the given declared size whose pixel data is empty.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    // IHDR holds 13 bytes: two 4-byte sides, bit depth 8, then zeros for grey, compression, filter
    // and interlace. The braces pick the initializer-list constructor, which keeps the zero bytes
    // that a C string would end at.
    return std::string("\x89PNG\r\n\x1a\n") +
        pngChunk("IHDR" + bigEndian(width) + bigEndian(height) + std::string{8, 0, 0, 0, 0}) +
        pngChunk("IDAT") + pngChunk("IEND");
}

// The seed fixes the picture, since the standard prescribes the output of std::mt19937.
Image randomImage(std::size_t w, std::size_t h, std::size_t channels, unsigned seed) {
    std::mt19937 random(seed);
    Image image(w, h, channels);
    for (auto& p : image.pixels) {
        p = static_cast<std::uint8_t>(random() % 256);
    }
    return image;
}

// Runs f, which must throw ImageError naming path; returns the message.
template<class F>
std::string errorOf(const std::string& path, F f) {
    // The message must start with the path, a colon and a space, hence path.size() + 2 characters.
    // An exception of another type is not caught here and fails the test.
    try {
        f();
    } catch (const ImageError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.compare(0, path.size() + 2, path + ": "), 0) << what;
        return what;
    }
    ADD_FAILURE() << "no ImageError for " << path;
    return "";
}

TEST(Image, RoundTripsEveryFormat) {
    struct Case {
        const char* suffix;
        std::size_t channels;
    };
    const Case cases[] = {{".png", 1}, {".png", 3}, {".pgm", 1}, {".ppm", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " " + std::to_string(c.channels));
        // Unequal sides reveal a swap of width and height, and noise exposes any lost or reordered
        // byte. All these formats are lossless, so the pixels must match exactly.
        const Image image = randomImage(7, 5, c.channels, 11);
        const std::string path = scratch(c.suffix);
        writeImage(path, image);
        const Image back = readImage(path);
        EXPECT_EQ(back.width, 7u);
        EXPECT_EQ(back.height, 5u);
        EXPECT_EQ(back.channels, c.channels);
        EXPECT_EQ(back.pixels, image.pixels);
        std::remove(path.c_str());
    }
}

// PNG files libpng writes with 16-bit samples, a palette, and an alpha channel.
TEST(Image, ConvertsSixteenBitPaletteAndAlphaPng) {
    const std::string path = scratch(".png");
    png_image png;
    // 16-bit grey: 0, 65535, 32768 (linear), read as 8-bit sRGB grey.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = 3;
    png.height = 1;
    png.format = PNG_FORMAT_LINEAR_Y;
    const png_uint_16 wide[] = {0, 65535, 32768};
    // The third argument, 0, keeps the samples at 16 bits in the file instead of converting them
    // to 8; a row stride of 0 means tightly packed rows.
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, wide, 0, nullptr));
    Image grey = readImage(path);
    ASSERT_EQ(grey.channels, 1u);
    ASSERT_EQ(grey.pixels.size(), 3u);
    EXPECT_EQ(grey.pixels[0], 0);
    EXPECT_EQ(grey.pixels[1], 255);
    // Half intensity encodes to about 188 in sRGB, so a reader that merely kept the high byte of
    // 32768 would give 128 and fail.
    EXPECT_GT(grey.pixels[2], 128) << "linear half intensity is brighter than 128 in sRGB";

    // Palette of two colours.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = 2;
    png.height = 2;
    png.format = PNG_FORMAT_RGB_COLORMAP;
    png.colormap_entries = 2;
    const png_byte map[] = {255, 0, 0, 0, 0, 255};
    const png_byte indices[] = {0, 1, 1, 0};
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, indices, 0, map));
    Image colour = readImage(path);
    ASSERT_EQ(colour.channels, 3u);
    EXPECT_EQ(colour.pixels,
              (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0}));

    // RGBA: opaque red, transparent (on white).
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = 2;
    png.height = 1;
    png.format = PNG_FORMAT_RGBA;
    // The transparent pixel is itself black, so the white expected below can only come from
    // blending with the background; dropping alpha would leave 0, 0, 0.
    const png_byte rgba[] = {255, 0, 0, 255, 0, 0, 0, 0};
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgba, 0, nullptr));
    colour = readImage(path);
    ASSERT_EQ(colour.channels, 3u);
    EXPECT_EQ(colour.pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 255}));
    std::remove(path.c_str());
}

TEST(Image, ReadsSixteenBitPgm) {
    const std::string path = scratch(".pgm");
    writeBytes(path,
               std::string("P5\n# comment\n2 1\n65535\n") + '\xff' + '\xff' + '\x80' + '\x00');
    // Samples are big-endian: 0xffff becomes 255, and 0x8000 x 255 / 65535 is about 127.5, read as
    // 128. Unlike the linear PNG above, no sRGB curve is applied. The header comment has to be
    // skipped on the way.
    const Image image = readImage(path);
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{255, 128}));
    std::remove(path.c_str());
}

TEST(Image, RefusesBadFiles) {
    const std::string path = scratch(".bin");
    errorOf("no-such-file.png", [] { readImage("no-such-file.png"); });

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string png;
    {
        const std::string good = scratch(".png");
        writeImage(good, randomImage(40, 30, 3, 5));
        // The 3600 random bytes hardly compress, so half of this file still has a whole header and
        // breaks off within the pixel data.
        png = readBytes(good);
        std::remove(good.c_str());
    }
    // A file of 57 bytes claims 400 million pixels, so the refusal has to rest on the header.
    const std::string hugePng = pngDeclaring(20000, 20000);
    const Case cases[] = {
        {"wrong magic", "GIF89a......"},
        {"empty file", ""},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"PNG with a huge declared size", hugePng},
        {"truncated PGM", "P5 4 4 255\n" + std::string(10, 'a')},
        {"PGM with a huge declared size", "P5 100000 100000 255\n" + std::string(10, 'a')},
        {"PGM with an over-limit pixel count", "P6 16000 16000 255\n"},
        {"PGM with a huge number", "P5 99999999999999999999 2 255\n"},
        {"PGM without a maximum", "P5 2 2\n"},
        {"PGM with a zero side", "P5 0 2 255\n"},
        {"PGM with maximum 0", "P5 2 2 0\nabcd"},
    };
    // Every case goes through the same .bin name, so the format has to be recognised from the
    // content.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, c.bytes);
        const std::string message = errorOf(path, [&] { readImage(path); });
        EXPECT_FALSE(message.empty());
        // The case name selects this stricter check, so renaming a case that contains these words
        // would silently drop it.
        if (std::string(c.name).find("huge declared size") != std::string::npos) {
            EXPECT_NE(message.find("exceeds the limit"), std::string::npos) << message;
        }
    }
    std::remove(path.c_str());
}

TEST(Image, WritesWholeFilesOrNone) {
    const std::string path = scratch(".png");
    errorOf(path, [&] { writeImage(path, Image()); });
    Image broken(2, 2, 3);
    // A 2 x 2 picture with 3 channels needs 12 bytes and now has 11.
    broken.pixels.pop_back();
    errorOf(path, [&] { writeImage(path, broken); });
    // Neither refused write may leave a file behind, not even an empty one.
    EXPECT_FALSE(std::ifstream(path).good());
    const std::string intoMissingFolder = "no-such-folder/out.png";
    errorOf(intoMissingFolder, [&] { writeImage(intoMissingFolder, randomImage(2, 2, 1, 1)); });
}

TEST(Image, GreyAndColourConversions) {
    Image colour(2, 1, 3);
    colour.pixels = {255, 0, 0, 10, 20, 30};
    const Image grey = kovarn_examples::toGrey(colour);
    // Fits the usual luma weights 0.299, 0.587 and 0.114: 0.299 x 255 is 76.2, and 2.99 + 11.74 +
    // 3.42 is 18.15.
    EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{76, 18}));
    // Grey is repeated in all three channels; the original colours do not come back.
    const Image back = kovarn_examples::toColour(grey);
    EXPECT_EQ(back.pixels, (std::vector<std::uint8_t>{76, 76, 76, 18, 18, 18}));
}

} // namespace
