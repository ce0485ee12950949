// kovarn-selftest: runs the MRF adapter, first with ICM and then with TRW-S, on three families
// of small two-label Potts grid models and reports every model's value and bound line by line.
// Exits 0 when every check holds; a failed check leaves main uncaught (non-zero status, its
// message on standard error). Takes no arguments and reads nothing.

#include <iostream>

#include "kovarn/blackbox/blackboxtester.hpp"
#include "kovarn/blackbox/blackboxtestgrid.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/inference/external/mrflib.hpp"

int main() {
    typedef kovarn::GraphicalModelType GraphicalModelType;
    typedef kovarn::BlackBoxTestGrid<GraphicalModelType> GridTest;
    typedef kovarn::external::MRFLIB<GraphicalModelType> MRFLIB;

    kovarn::InferenceBlackBoxTester<GraphicalModelType> tester;
    // height, width, states, varying states, unary terms, pairwise kind, behaviour, models, seed offset
    tester.addTest(new GridTest(4, 4, 2, false, true, GridTest::POTTS, kovarn::PASS, 1, 0));
    tester.addTest(new GridTest(3, 3, 2, false, true, GridTest::POTTS, kovarn::PASS, 3, 0));
    tester.addTest(new GridTest(3, 3, 2, false, false, GridTest::POTTS, kovarn::PASS, 3, 0));

    std::cout << "Test MRFLIB-ICM ..." << std::endl;
    MRFLIB::Parameter para;
    para.inferenceType_ = MRFLIB::ICM;
    para.energyType_ = MRFLIB::VIEW;
    para.numberOfIterations_ = 10;
    tester.test<MRFLIB>(para, true, false, false, false);

    std::cout << "Test MRFLIB-TRWS ..." << std::endl;
    para.inferenceType_ = MRFLIB::TRWS;
    tester.test<MRFLIB>(para, true, false, false, false);
    return 0;
}
