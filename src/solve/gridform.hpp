#pragma once
// Recognises a model as a 4-connected grid and, for the grid engine, finds the tightest
// smoothness form that reproduces every pairwise table: Potts, truncated linear, truncated
// quadratic, then one table shared by all edges; each edge may scale it by its own
// non-negative weight and add a constant. Several factors on one pair add up.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kovarn/io/uai.hpp"

#include "kovarn/grid/solve.hpp"

namespace kovarn_solve {

// The layout of a grid model: variableOfPixel[x + width * y].
struct GridLayout {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::size_t> variableOfPixel;
};

// The layout when gm is a 4-connected grid (a chain or a single variable included) whose
// variables all have the same number of labels.
std::optional<GridLayout> gridLayout(const kovarn::uai::Model& gm);

struct GridForm {
    kovarn::grid::Problem problem;
    // The model's energy of a labelling is the problem's energy plus offset.
    double offset = 0.0;
    // "Potts", "truncated linear", "truncated quadratic" or "one weighted table".
    std::string form;
};

// The grid problem of gm on layout, or nothing (with the reason in why) when its pairwise
// tables fit none of the forms.
std::optional<GridForm> gridForm(const kovarn::uai::Model& gm, const GridLayout& layout,
                                 std::string& why);

} // namespace kovarn_solve
