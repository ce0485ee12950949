// PNG through libpng's simplified interface (which does the 16-bit, alpha and palette
// conversions); PGM/PPM by hand, the declared size checked against the limits and against the
// bytes the file holds before anything is allocated.
#include "image.hpp"

#include "io/output.hpp"

#include <png.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kovarn_examples {
namespace {

// Puts the path in front of each reason. Being noreturn, it lets a function that must return a
// value, such as readImage, end with a call to it.
[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw ImageError(path + ": " + reason);
}

void checkSize(const std::string& path, std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) {
        fail(path, "the picture is empty");
    }
    // The sides are tested first, so the product is formed only from values up to 2^14 and cannot
    // wrap. The area limit still matters after that: 16384 x 4096 is exactly 2^26 pixels and
    // passes, 16384 x 4097 does not.
    if (width > maxImageSide || height > maxImageSide || width * height > maxImagePixels) {
        fail(path,
             "the declared size " + std::to_string(width) + " x " + std::to_string(height) +
                 " exceeds the limit");
    }
}

// The length test comes first because the subtraction would wrap for a string shorter than the
// suffix. Case counts: writeImage treats a path ending in ".PNG" as a PGM/PPM target.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Works in libpng's two steps: the first parses the header, which gives the size to check, and the
// second decodes straight into the image's own storage. The struct must be zeroed and carry the
// version before the first call.
Image readPng(const std::string& path) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        const std::string message = png.message;
        png_image_free(&png);
        fail(path, "not a readable PNG file (" + message + ")");
    }
    const std::size_t width = png.width;
    const std::size_t height = png.height;
    // The png struct has no destructor, so the read state opened above is released by hand before
    // the size error travels on.
    try {
        checkSize(path, width, height);
    } catch (...) {
        png_image_free(&png);
        throw;
    }
    // Until here format describes the file; overwriting it tells libpng what to deliver. Only the
    // colour flag is kept, so alpha and palette disappear and samples arrive as 8 bits.
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    Image image(width, height, colour ? 3 : 1);
    // Dropping alpha needs a background to blend onto. The stride counts components, not pixels,
    // and has no padding, which matches the packed rows of Image.
    const png_color white = {255, 255, 255};
    if (!png_image_finish_read(&png, &white, image.pixels.data(),
                               static_cast<png_int_32>(width * image.channels), nullptr)) {
        const std::string message = png.message;
        png_image_free(&png);
        fail(path, "truncated or malformed PNG file (" + message + ")");
    }
    return image;
}

// Reads the next header number of a PGM/PPM file, skipping white space and comments.
std::size_t headerNumber(const std::string& path, const std::string& data, std::size_t& at) {
    // Loops because a comment may be followed by more white space or by another comment; two
    // comment lines before the width take two rounds, and a third stops at its first digit.
    for (;;) {
        while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) {
            ++at;
        }
        if (at < data.size() && data[at] == '#') {
            while (at < data.size() && data[at] != '\n') {
                ++at;
            }
            continue;
        }
        break;
    }
    if (at >= data.size() || !std::isdigit(static_cast<unsigned char>(data[at]))) {
        fail(path, "malformed PGM/PPM header");
    }
    std::size_t value = 0;
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) {
        value = value * 10 + static_cast<std::size_t>(data[at] - '0');
        // Tested after every digit, so value is at most 2^32 before the next multiplication and a
        // long run of digits cannot overflow a 64-bit size_t.
        if (value > (std::size_t(1) << 32)) {
            fail(path, "the declared size exceeds the limit");
        }
        ++at;
    }
    return value;
}

// PGM (P5) and PPM (P6); a maximum above 255 means two bytes per sample, most significant first.
Image readPnm(const std::string& path, const std::string& data) {
    // Relies on readImage having matched "P5" or "P6", so data holds at least two bytes.
    const std::size_t channels = data[1] == '5' ? 1 : 3;
    std::size_t at = 2;
    const std::size_t width = headerNumber(path, data, at);
    const std::size_t height = headerNumber(path, data, at);
    const std::size_t maximum = headerNumber(path, data, at);
    if (maximum == 0 || maximum > 65535) {
        fail(path, "malformed PGM/PPM header (maximum value " + std::to_string(maximum) + ")");
    }
    // Has to come before samples is computed: with the area held to 2^26, the byte count below is
    // at most 2^26 * 6.
    checkSize(path, width, height);
    if (at >= data.size() || !std::isspace(static_cast<unsigned char>(data[at]))) {
        fail(path, "malformed PGM/PPM header");
    }
    // Exactly one white-space byte ends the header. Skipping a run of them would swallow pixels
    // whose value happens to be 10 or 32.
    ++at;
    const std::size_t bytesPerSample = maximum > 255 ? 2 : 1;
    const std::size_t samples = width * height * channels;
    // The check above left at no greater than data.size(), so the subtraction cannot wrap. Bytes
    // beyond the declared pixels are ignored.
    if (data.size() - at < samples * bytesPerSample) {
        fail(path,
             "truncated file: " + std::to_string(samples * bytesPerSample) +
                 " bytes of pixels declared, " + std::to_string(data.size() - at) + " present");
    }
    Image image(width, height, channels);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data() + at);
    for (std::size_t k = 0; k < samples; ++k) {
        const std::size_t value =
            bytesPerSample == 1 ? bytes[k] : (std::size_t(bytes[2 * k]) << 8) | bytes[2 * k + 1];
        const std::size_t clamped = value > maximum ? maximum : value;
        // Rescales to 0..255, with half the maximum added to round to nearest: for maximum 1023
        // and value 512, (130560 + 511) / 1023 gives 128.
        image.pixels[k] = static_cast<std::uint8_t>((clamped * 255 + maximum / 2) / maximum);
    }
    return image;
}

std::string encodePnm(const Image& image) {
    std::string bytes = std::string(image.channels == 1 ? "P5" : "P6") + "\n" +
        std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    bytes.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
    return bytes;
}

// The target path serves only the error message; nothing is written here.
std::string encodePng(const std::string& target, const Image& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = image.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    const auto stride = static_cast<png_int_32>(image.width * image.channels);
    // The first call measures, the second encodes.
    png_alloc_size_t size = 0;
    std::string bytes;
    if (png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), stride, nullptr)) {
        bytes.resize(size);
        if (png_image_write_to_memory(&png, &bytes[0], &size, 0, image.pixels.data(), stride,
                                      nullptr)) {
            // Trims the buffer to the size the encoding call reported.
            bytes.resize(size);
            return bytes;
        }
    }
    const std::string message = png.message;
    png_image_free(&png);
    fail(target, "cannot encode the picture (" + message + ")");
}

} // namespace

Image readImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(path, "cannot open the file");
    }
    unsigned char magic[8] = {0};
    in.read(reinterpret_cast<char*>(magic), sizeof magic);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // A file shorter than 8 bytes leaves zeros in magic, so the count is checked along with the
    // bytes.
    if (got == 8 && std::memcmp(magic, pngSignature, 8) == 0) {
        return readPng(path);
    }
    if (got >= 2 && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6')) {
        // A file of fewer than 8 bytes has set the fail bit in the read above, and seeking would
        // then fail too.
        in.clear();
        in.seekg(0, std::ios::end);
        const std::streamoff length = in.tellg();
        // The largest file the limits allow: the pixels at two bytes a sample and a header.
        if (length < 0 || static_cast<std::size_t>(length) > maxImagePixels * 6 + 4096) {
            fail(path, "the file is larger than any picture within the limit");
        }
        in.seekg(0, std::ios::beg);
        std::string data(static_cast<std::size_t>(length), '\0');
        in.read(&data[0], length);
        if (in.gcount() != length) {
            fail(path, "cannot read the file");
        }
        return readPnm(path, data);
    }
    fail(path, "not a PNG, PGM or PPM file");
}

void writeImage(const std::string& path, const Image& image) {
    if (image.width == 0 || image.height == 0 || (image.channels != 1 && image.channels != 3) ||
        image.pixels.size() != image.width * image.height * image.channels) {
        fail(path, "cannot write an empty or inconsistent picture");
    }
    // Encoding finishes before writeFile is called, so a picture that cannot be encoded leaves the
    // target untouched.
    writeFile(path, endsWith(path, ".png") ? encodePng(path, image) : encodePnm(image));
}

// Turns the output layer's error into ImageError, which runProgram maps to exit code 2.
void writeFile(const std::string& path, const std::string& bytes) {
    try {
        kovarn_io::writeOutput(path, bytes);
    } catch (const kovarn_io::OutputError& e) {
        throw ImageError(e.what());
    }
}

void checkOutput(const std::string& path) {
    try {
        kovarn_io::checkOutput(path);
    } catch (const kovarn_io::OutputError& e) {
        throw ImageError(e.what());
    }
}

Image toGrey(const Image& image) {
    if (image.channels == 1) {
        return image;
    }
    Image grey(image.width, image.height, 1);
    for (std::size_t k = 0; k < image.width * image.height; ++k) {
        const std::uint8_t* p = &image.pixels[3 * k];
        // The weights add up to 1, so the result stays within 0..255: pure red gives 76.245,
        // stored as 76.
        grey.pixels[k] =
            static_cast<std::uint8_t>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
    }
    return grey;
}

Image toColour(const Image& image) {
    if (image.channels == 3) {
        return image;
    }
    Image colour(image.width, image.height, 3);
    for (std::size_t k = 0; k < image.width * image.height; ++k) {
        colour.pixels[3 * k] = colour.pixels[3 * k + 1] = colour.pixels[3 * k + 2] =
            image.pixels[k];
    }
    return colour;
}

} // namespace kovarn_examples
