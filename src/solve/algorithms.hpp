#pragma once
// The algorithms of kovarn-solve, one row each: the name of -a, a summary for --help, the
// grid-engine method it runs on 4-connected grids with equal label counts, and the model
// library's optimiser it runs elsewhere (or with --native). Every switch reads these rows.

#include <string>
#include <vector>

namespace kovarn_solve {

// Optimisers of the MRF library's grid engine.
enum class GridMethod { NONE, TRWS, BPS, MAXPRODBP, ICM, EXPANSION, SWAP };

// Optimisers of the model library, for any model.
enum class NativeMethod {
    NONE,
    AUTO, // TRW-S on models of order at most 2, BP then an ICM polish on higher orders
    TRWS,
    BP,
    ICM,
    EXPANSION,
    SWAP,
    BRUTEFORCE
};

struct AlgorithmRow {
    const char* name;
    const char* summary;
    GridMethod grid;
    NativeMethod native;
};

const std::vector<AlgorithmRow>& algorithmRows();

// The row named name, or null.
const AlgorithmRow* findAlgorithm(const std::string& name);

} // namespace kovarn_solve
