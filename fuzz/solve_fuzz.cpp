// Fuzz target for kovarn-solve's whole run: read, fit, solve, write. The first byte picks the
// algorithm (and --native), the rest is a UAI model, optionally followed by a NUL byte and an
// evidence file. The run must end with a documented exit status; a solved run's claims are
// checked against enumeration of the model as read: the result file holds a labelling in range,
// the printed energy is its energy, no bound exceeds the optimum, and an OPTIMUM is one.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kovarn/io/uai.hpp"
#include "methods.hpp"
#include "options.hpp"
#include "solver.hpp"

namespace {

// Models beyond these sizes are skipped: each run must stay far below a second.
constexpr double maxLabellings = 4096;
constexpr std::size_t maxTableEntries = 4096;

void require(bool condition, const std::string& what, const std::string& log) {
    if (!condition) {
        std::fprintf(stderr, "solve_fuzz: %s\n%s\n", what.c_str(), log.c_str());
        std::abort();
    }
}

bool close(double a, double b) {
    return a == b ||
        std::fabs(a - b) <= 1e-4 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

// Scratch files of this process.
std::string scratch(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/solve_fuzz." +
        std::to_string(::getpid()) + "." + name;
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The number after label at the start of a line of the summary, if there is one.
std::optional<double> reported(const std::string& summary, const std::string& label) {
    const std::size_t at = summary.find("\n" + label);
    const std::size_t start = summary.compare(0, label.size(), label) == 0 ? 0 : at;
    if (start == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(summary.c_str() + start + (start == 0 ? 0 : 1) + label.size(), nullptr);
}

bool hasLine(const std::string& summary, const std::string& line) {
    return summary.find("\n" + line + "\n") != std::string::npos;
}

// Whether x takes every observed label.
bool honours(const std::vector<std::size_t>& x, const kovarn::uai::Evidence& evidence) {
    for (const auto& o : evidence.observations) {
        if (x[o.variable] != o.label) {
            return false;
        }
    }
    return true;
}

// The lowest energy over every labelling that honours the evidence (+infinity if none does).
double optimum(const kovarn::uai::Model& gm, const kovarn::uai::Evidence& evidence) {
    std::vector<std::size_t> x(gm.numberOfVariables(), 0);
    double best = std::numeric_limits<double>::infinity();
    for (;;) {
        if (honours(x, evidence)) {
            best = std::min(best, static_cast<double>(gm.evaluate(x)));
        }
        std::size_t v = 0;
        while (v < x.size() && ++x[v] == gm.numberOfLabels(v)) {
            x[v++] = 0;
        }
        if (v == x.size()) {
            return best;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto& rows = kovarn_solve::algorithmRows();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nul = text.find('\0');
    const std::string modelText = text.substr(0, nul);

    kovarn_solve::Options options;
    options.algorithm = rows[(data[0] >> 1) % rows.size()].name;
    options.native = (data[0] & 1) != 0;
    options.iterations = 20;
    options.timeLimit = 2.0;
    options.verbosity = kovarn_solve::Verbosity::QUIET;
    options.model = scratch("uai");
    options.output = scratch("MPE");
    put(options.model, modelText);
    if (nul != std::string::npos) {
        options.evidence = scratch("evid");
        put(*options.evidence, text.substr(nul + 1));
    }
    std::remove(options.output->c_str());

    // The model as the solver reads it, to enumerate; models too large to enumerate are skipped.
    std::optional<kovarn::uai::Model> gm;
    kovarn::uai::Evidence evidence;
    try {
        kovarn::uai::ReadInfo info;
        kovarn::uai::Model read = kovarn::uai::readModel(options.model, options.read, &info);
        double labellings = 1;
        for (std::size_t v = 0; v < read.numberOfVariables(); ++v) {
            labellings *= static_cast<double>(read.numberOfLabels(v));
        }
        std::size_t entries = 0;
        for (std::size_t f = 0; f < read.numberOfFactors(); ++f) {
            entries += read[f].size();
        }
        if (labellings > maxLabellings || entries > maxTableEntries) {
            return 0;
        }
        if (options.evidence) {
            evidence = kovarn::uai::readEvidence(*options.evidence);
            // Refuses evidence out of the model's range, as the solver does.
            static_cast<void>(kovarn::uai::applyEvidence(read, evidence, info.hardCost));
        }
        gm = std::move(read);
    } catch (const kovarn::uai::ParseError&) {
    } catch (const kovarn::RuntimeError&) {}

    std::ostringstream out;
    std::ostringstream err;
    const int status = kovarn_solve::run(options, out, err);
    const std::string summary = "\n" + out.str();
    const std::string log = "-a " + options.algorithm + (options.native ? " --native" : "") +
        "\nexit " + std::to_string(status) + "\n" + out.str() + err.str();
    require(status == kovarn_solve::SOLVED || status == kovarn_solve::INPUT_ERROR ||
                status == kovarn_solve::NOT_APPLICABLE || status == kovarn_solve::TIME_LIMIT,
            "an undocumented exit status", log);
    if (!gm) {
        require(status != kovarn_solve::SOLVED, "a model the reader refuses was solved", log);
        return 0;
    }
    if (status != kovarn_solve::SOLVED && status != kovarn_solve::TIME_LIMIT) {
        require(!err.str().empty(), "a refusal without a message", log);
        return 0;
    }

    std::vector<std::size_t> labels;
    try {
        labels = kovarn::uai::readResult(*options.output);
    } catch (const std::exception& e) {
        require(false, std::string("no readable result file: ") + e.what(), log);
    }
    require(labels.size() == gm->numberOfVariables(), "the result has the wrong length", log);
    for (std::size_t v = 0; v < labels.size(); ++v) {
        require(labels[v] < gm->numberOfLabels(v), "a label out of range", log);
    }
    const double energy = static_cast<double>(gm->evaluate(labels));
    const std::optional<double> printed = reported(summary, "energy ");
    require(printed.has_value(), "no energy line", log);
    require(close(*printed, energy), "the printed energy is not the result's", log);
    require(honours(labels, evidence), "the result contradicts the evidence", log);
    const double best = optimum(*gm, evidence);
    require(energy >= best - 1e-4 * std::fmax(1.0, std::fabs(best)), "below the optimum", log);
    if (const std::optional<double> bound = reported(summary, "bound ")) {
        require(*bound <= best + 1e-4 * std::fmax(1.0, std::fabs(best)),
                "a bound above the optimum", log);
    }
    if (hasLine(summary, "OPTIMUM")) {
        require(close(energy, best), "an OPTIMUM that is not one", log);
    }
    return 0;
}
