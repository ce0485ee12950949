// The algorithm table of kovarn-solve.
#include "algorithms.hpp"

namespace kovarn_solve {

// The table is built on the first call and lives until the program ends, so the row pointers that
// findAlgorithm returns stay valid.
const std::vector<AlgorithmRow>& algorithmRows() {
    // NONE in a method column marks a row with no optimiser on that side: bps has only a grid
    // method, bp only a native one.
    static const std::vector<AlgorithmRow> rows = {
        {"auto", "TRW-S up to order 2, else BP then ICM (the default)", GridMethod::TRWS,
         NativeMethod::AUTO},
        {"trws", "sequential tree-reweighted message passing, with a lower bound", GridMethod::TRWS,
         NativeMethod::TRWS},
        {"bps", "sequential belief propagation (grids only)", GridMethod::BPS, NativeMethod::NONE},
        {"maxprodbp", "max-product loopy belief propagation (grids only)", GridMethod::MAXPRODBP,
         NativeMethod::NONE},
        {"icm", "iterated conditional modes", GridMethod::ICM, NativeMethod::ICM},
        {"bp", "loopy min-sum belief propagation on the factor graph", GridMethod::NONE,
         NativeMethod::BP},
        {"expansion", "alpha-expansion moves (order 2, equal label counts)", GridMethod::EXPANSION,
         NativeMethod::EXPANSION},
        {"swap", "alpha-beta swap moves (order 2, equal label counts)", GridMethod::SWAP,
         NativeMethod::SWAP},
        {"bruteforce", "exhaustive search, at most 2^20 labellings, no time limit",
         GridMethod::NONE, NativeMethod::BRUTEFORCE},
    };
    return rows;
}

// Compares by content, exactly and with case: "icm" finds its row, while "ICM" or an empty name
// falls through to null, which callers must test.
const AlgorithmRow* findAlgorithm(const std::string& name) {
    for (const AlgorithmRow& row : algorithmRows()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace kovarn_solve
