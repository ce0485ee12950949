#pragma once
// InferenceBlackBoxTester: runs an inference algorithm on every model of the registered
// blackbox tests, checks status, labelling, value and bound (and, for OPTIMAL tests, the
// value against exhaustive search) and reports line by line on standard output.
// The tester owns the registered tests and deletes them, in registration order.
// A failed check inside a model's guarded block is reported and judged by the test's
// behaviour; the checks after it (and errors of getModel) leave test() uncaught.

#include <cstddef>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kovarn/blackbox/blackboxtestbase.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/inference.hpp"
#include "kovarn/utilities/maximizer.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {
namespace detail_blackbox {

[[noreturn]] inline void checkFailed(const char* expression, long line) {
    std::stringstream s;
    s << expression << " does not hold [line " << line << "]";
    throw std::logic_error(s.str());
}

// Fails when a and b differ by more than 1e-5 (single-precision difference compared in
// double); a NaN on either side passes.
inline void checkNear(const float a, const float b, long line, const char* textA,
                      const char* textB) {
    const bool fails = (b > a && static_cast<double>(b - a) > 1e-5) ||
        (a > b && static_cast<double>(a - b) > 1e-5);
    if (fails) {
        std::stringstream s;
        s << a << " != " << b << " [line " << line << ": " << textA << " == " << textB << " ]";
        throw std::logic_error(s.str());
    }
}

} // namespace detail_blackbox
} // namespace kovarn

// Test checks: throw std::logic_error naming the expression and the line.
// The _LINE forms take the reported line number explicitly. Every form stringifies its own
// arguments, so the message shows the expression as written, not its macro expansion.
#define KOVARN_CHECK_LINE(expression, line)                                                        \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            ::kovarn::detail_blackbox::checkFailed(#expression, static_cast<long>(line));          \
        }                                                                                          \
    } while (false)

#define KOVARN_CHECK(expression)                                                                   \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            ::kovarn::detail_blackbox::checkFailed(#expression, static_cast<long>(__LINE__));      \
        }                                                                                          \
    } while (false)

#define KOVARN_CHECK_NEAR_LINE(a, b, line)                                                         \
    ::kovarn::detail_blackbox::checkNear((a), (b), static_cast<long>(line), #a, #b)

#define KOVARN_CHECK_NEAR(a, b)                                                                    \
    ::kovarn::detail_blackbox::checkNear((a), (b), static_cast<long>(__LINE__), #a, #b)

namespace kovarn {

template<class GM>
class InferenceBlackBoxTester {
public:
    typedef GM GraphicalModelType;
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;

    InferenceBlackBoxTester() = default;
    InferenceBlackBoxTester(const InferenceBlackBoxTester&) = delete;
    InferenceBlackBoxTester& operator=(const InferenceBlackBoxTester&) = delete;

    ~InferenceBlackBoxTester() {
        for (std::size_t i = 0; i < tests_.size(); ++i) {
            delete tests_[i];
        }
    }

    // Takes ownership of test, which must have been created with new. If registering
    // fails, the test is deleted and the error is rethrown.
    void addTest(BlackBoxTestBase<GM>* test) {
        try {
            tests_.push_back(test);
        } catch (...) {
            delete test;
            throw;
        }
    }

    // Runs INF, built from each model and para, on every model of every test. The four
    // switches are accepted and have no effect. INF needs a constructor (model, parameter),
    // infer(), arg(labelling, n), bound(), value() and the member type AccumulationType.
    // Throws std::logic_error when a model's outcome contradicts its test's behaviour, and
    // whatever getModel throws.
    template<class INF>
    void test(const typename INF::Parameter& para, bool, bool, bool, bool);

private:
    std::vector<BlackBoxTestBase<GM>*> tests_; // owned
};

template<class GM>
template<class INF>
void InferenceBlackBoxTester<GM>::test(const typename INF::Parameter& para, bool, bool, bool,
                                       bool) {
    typedef typename INF::AccumulationType AccType;
    constexpr bool isMinimizer = std::is_same<AccType, Minimizer>::value;
    constexpr bool isMaximizer = std::is_same<AccType, Maximizer>::value;

    for (std::size_t testId = 0; testId < tests_.size(); ++testId) {
        BlackBoxTestBase<GM>& t = *tests_[testId];
        const std::size_t numberOfModels = t.numberOfTests();
        const BlackBoxBehaviour behaviour = t.behaviour();
        std::cout << t.infoText() << " " << std::flush;
        for (std::size_t modelId = 0; modelId < numberOfModels; ++modelId) {
            std::cout << "*" << std::flush;
            GM gm = t.getModel(modelId);
            bool exceptionFlag = false;
            std::vector<LabelType> state;
            try {
                INF inf(gm, para);
                // clang-format off
                KOVARN_CHECK_LINE(inf.infer()==kovarn::NORMAL, 65);
                // clang-format on
                if constexpr (isMinimizer || isMaximizer) {
                    // The count 1 is passed explicitly: INF need not default it.
                    if (!(inf.arg(state, 1) == kovarn::NORMAL)) {
                        detail_blackbox::checkFailed("inf.arg(state)==kovarn::NORMAL", 67);
                    }
                    // clang-format off
                    KOVARN_CHECK_LINE(state.size()==gm.numberOfVariables(), 68);
                    // clang-format on
                    for (IndexType varId = 0; varId < gm.numberOfVariables(); ++varId) {
                        // clang-format off
                        KOVARN_CHECK_LINE(state[varId]<gm.numberOfLabels(varId), 70);
                        // clang-format on
                    }
                    const ValueType bound = inf.bound();
                    const ValueType value = inf.value();
                    // Tolerance 1e-5 in favour of the bound.
                    const ValueType value2 = isMinimizer
                        ? static_cast<ValueType>(static_cast<double>(value) + 1e-5)
                        : static_cast<ValueType>(static_cast<double>(value) - 1e-5);
                    std::cout << "value = " << value << "  ,  bound = " << bound << std::endl;
                    // clang-format off
                    KOVARN_CHECK_LINE(AccType::bop(bound,value2)|| bound==value2, 82);
                    // clang-format on
                    if (behaviour == OPTIMAL) {
                        Bruteforce<GM, AccType> bf(gm);
                        std::vector<LabelType> optimalState;
                        // clang-format off
                        KOVARN_CHECK_LINE(bf.infer()==kovarn::NORMAL, 87);
                        // clang-format on
                        KOVARN_CHECK_LINE(bf.arg(optimalState) == kovarn::NORMAL, 88);
                        KOVARN_CHECK_LINE(optimalState.size() == gm.numberOfVariables(), 89);
                        for (IndexType i = 0; i < gm.numberOfVariables(); ++i) {
                            KOVARN_CHECK_LINE(optimalState[i] < gm.numberOfLabels(i), 91);
                        }
                        KOVARN_CHECK_NEAR_LINE(gm.evaluate(state), gm.evaluate(optimalState), 93);
                    }
                }
            } catch (const std::exception& e) {
                exceptionFlag = true;
                std::cout << e.what() << std::endl;
            }
            if (behaviour == FAIL) {
                KOVARN_CHECK_LINE(exceptionFlag, 110);
            } else {
                KOVARN_CHECK_LINE(!exceptionFlag, 112);
            }
        }
        if (behaviour == OPTIMAL) {
            std::cout << " OPTIMAL!" << std::endl;
        } else if (behaviour == PASS) {
            std::cout << " PASS!" << std::endl;
        } else {
            std::cout << " OK!" << std::endl;
        }
    }
}

} // namespace kovarn
