// Image: 8-bit grey or colour pictures for the example programs, read from and written to PNG
// (through libpng) and binary PGM/PPM. Pixels are stored row by row, channels interleaved:
// channel c of pixel (x, y) is pixels[(y * width + x) * channels + c]. Reading converts 16-bit,
// alpha (composited on white) and palette PNG files to 8-bit grey or RGB; every failure throws
// ImageError with a message that names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovarn_examples {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest picture a file may declare: 2^14 pixels a side and 2^26 pixels in all, checked before
// any pixel storage is allocated.
inline constexpr std::size_t maxImageSide = std::size_t(1) << 14;
inline constexpr std::size_t maxImagePixels = std::size_t(1) << 26;

struct Image {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t channels = 0; // 1 grey, 3 RGB
    std::vector<std::uint8_t> pixels;

    Image() = default;
    Image(std::size_t w, std::size_t h, std::size_t c, std::uint8_t value = 0)
        : width(w), height(h), channels(c), pixels(w * h * c, value) {}

    std::uint8_t& at(std::size_t x, std::size_t y, std::size_t c = 0) {
        return pixels[(y * width + x) * channels + c];
    }
    std::uint8_t at(std::size_t x, std::size_t y, std::size_t c = 0) const {
        return pixels[(y * width + x) * channels + c];
    }
};

// Reads a PNG, PGM (P5) or PPM (P6) file, recognised by its content. Throws ImageError if the
// file cannot be opened, is of another kind, is truncated or malformed, or declares a picture
// larger than the limits above.
Image readImage(const std::string& path);

// Writes PNG when path ends in ".png", PGM or PPM (by the channel count) otherwise. A regular
// file appears whole or not at all (a link is followed; a device or FIFO is written in place).
// Throws ImageError on an empty or inconsistent image or a failed write.
void writeImage(const std::string& path, const Image& image);

// Writes bytes to path as writeImage does; throws ImageError on a failed write.
void writeFile(const std::string& path, const std::string& bytes);

// Throws ImageError if path cannot be written; called on every output before the solve.
void checkOutput(const std::string& path);

// Grey level (0.299 R + 0.587 G + 0.114 B, rounded) of a colour picture; a grey one is copied.
Image toGrey(const Image& image);

// A colour picture with R = G = B from a grey one; a colour one is copied.
Image toColour(const Image& image);

} // namespace kovarn_examples
