// Fuzz target for the UAI readers: the first byte picks the reader (model in the potential or
// the log domain, evidence, result), the rest is the file. A reader may refuse the input with a
// ParseError; a model it returns must hold only finite values and survive a log-domain round
// trip with the same energies, and a model read in small pieces must come out as from the whole
// text. Anything else aborts, which libFuzzer and the corpus replay
// report.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/io/uai.hpp"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "uai_fuzz: %s\n", what);
        std::abort();
    }
}

bool close(double a, double b) {
    return a == b ||
        std::fabs(a - b) <= 1e-5 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

void checkModel(const kovarn::uai::Model& gm) {
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& table = gm.functions<0>()[gm[f].functionIndex()];
        for (std::size_t i = 0; i < table.size(); ++i) {
            require(std::isfinite(table(i)), "a table holds a value that is not finite");
        }
    }
    std::ostringstream out;
    kovarn::uai::writeModel(out, gm, kovarn::uai::Domain::LOG);
    std::istringstream in(out.str());
    const kovarn::uai::Model back = kovarn::uai::readModel(in, "back.LG");
    require(back.numberOfFactors() == gm.numberOfFactors(), "the round trip lost factors");
    // A few labellings: all zeros, then labels spread over each variable's range.
    std::vector<std::size_t> x(gm.numberOfVariables(), 0);
    for (std::size_t trial = 0; trial < 4; ++trial) {
        for (std::size_t v = 0; v < x.size(); ++v) {
            x[v] = (trial * (v + 3)) % gm.numberOfLabels(v);
        }
        require(close(gm.evaluate(x), back.evaluate(x)), "the round trip changed an energy");
    }
}

// What reading text gives: the model written back in the log domain, or the refusal.
std::string outcome(const std::function<kovarn::uai::Model()>& read) {
    try {
        std::ostringstream out;
        kovarn::uai::writeModel(out, read(), kovarn::uai::Domain::LOG);
        return out.str();
    } catch (const kovarn::uai::ParseError& e) {
        return std::string("refused: ") + e.what();
    }
}

// The text read in pieces of the given size gives what the whole text gives.
void checkPieces(const std::string& text, const kovarn::uai::ReadOptions& options,
                 std::size_t piece) {
    const std::string whole = outcome([&] {
        std::istringstream in(text);
        return kovarn::uai::readModel(in, "fuzz.uai", options);
    });
    std::size_t at = 0;
    const kovarn::uai::PieceReader pieces = [&](char* buffer, std::size_t n) {
        const std::size_t got = std::min({n, piece, text.size() - at});
        std::copy(text.data() + at, text.data() + at + got, buffer);
        at += got;
        return got;
    };
    require(outcome([&] {
                return kovarn::uai::readModelFrom(pieces, text.size(), "fuzz.uai", options);
            }) == whole,
            "reading in pieces changed the outcome");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    try {
        switch (data[0] % 4) {
        case 0:
        case 1: {
            kovarn::uai::ReadOptions options;
            options.domain =
                data[0] % 4 == 0 ? kovarn::uai::Domain::POTENTIAL : kovarn::uai::Domain::LOG;
            checkPieces(in.str(), options, 1 + data[0] / 4 % 8);
            checkModel(kovarn::uai::readModel(in, "fuzz.uai", options));
            break;
        }
        case 2:
            kovarn::uai::readEvidence(in, "fuzz.evid");
            break;
        default:
            kovarn::uai::readResult(in, "fuzz.MPE");
            break;
        }
    } catch (const kovarn::uai::ParseError&) {
        // Refusing malformed input is the expected outcome.
    }
    return 0;
}
