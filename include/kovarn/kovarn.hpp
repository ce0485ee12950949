#pragma once
// kovarn: the header-only graphical-model library in one include. Label spaces, value tables,
// models and their factor graphs, decompositions, generators and the optimisers that need no
// compiled library. The MRF adapter (kovarn/inference/external/mrflib.hpp) and the grid API
// link the compiled MRF library and are included on their own.

#include "kovarn/arrays/arrays.hpp"
#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/decomposition/graphicalmodeldecomposition.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/graphicalmodel/graphviews/factorgraph.hpp"
#include "kovarn/graphicalmodel/modelgenerators/syntheticmodelgenerator.hpp"
#include "kovarn/graphicalmodel/space/discretespace.hpp"
#include "kovarn/inference/beliefpropagation.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/icm.hpp"
#include "kovarn/inference/inference.hpp"
#include "kovarn/inference/movemaker.hpp"
#include "kovarn/inference/trws.hpp"
#include "kovarn/inference/visitors.hpp"
#include "kovarn/io/uai.hpp"
#include "kovarn/utilities/adder.hpp"
#include "kovarn/utilities/assert.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/maximizer.hpp"
#include "kovarn/utilities/minimizer.hpp"
