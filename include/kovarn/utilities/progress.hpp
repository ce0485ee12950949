#pragma once
// Progress of an optimiser, one rule for every front end: the state after a step, its relative
// gap and the one-line report ("step 10  value 12.50  bound 12.00  gap 4.00%  0.31 s").

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <optional>
#include <ostream>

namespace kovarn {

// The state after one step.
struct Progress {
    std::size_t step = 0;        // 1 for the first step
    double energy = 0.0;         // energy of the current labelling
    std::optional<double> bound; // lower bound, when the method has one
    double seconds = 0.0;        // since the solve started
};

// (energy - bound) / max(|energy|, 1); +infinity unless both are finite.
inline double relativeGap(const double energy, const double bound) {
    if (!std::isfinite(energy) || !std::isfinite(bound)) {
        return std::numeric_limits<double>::infinity();
    }
    return (energy - bound) / std::fmax(std::fabs(energy), 1.0);
}

inline double relativeGap(const Progress& p) {
    return p.bound ? relativeGap(p.energy, *p.bound) : std::numeric_limits<double>::infinity();
}

// Writes the progress line of p, a missing bound as -inf; the stream's format is kept.
inline void printProgress(std::ostream& out, const Progress& p) {
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    const double bound = p.bound.value_or(-std::numeric_limits<double>::infinity());
    const double gap = relativeGap(p.energy, bound);
    out << std::fixed << std::setprecision(2) << "step " << p.step << "  value " << p.energy
        << "  bound " << bound;
    if (std::isfinite(gap)) {
        out << "  gap " << 100.0 * gap << "%";
    }
    out << "  " << p.seconds << " s\n";
    out.flags(flags);
    out.precision(precision);
}

} // namespace kovarn
