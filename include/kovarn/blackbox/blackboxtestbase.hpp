#pragma once
// BlackBoxTestBase: a family of models on which an inference algorithm is run as a black
// box. A test says how many models it has, hands out model i by value, describes itself
// in one line and states the outcome it expects (BlackBoxBehaviour).
// Tests are owned by the driver and deleted through this base.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovarn {

// The outcome a test expects.
enum BlackBoxBehaviour : std::int32_t {
    PASS = 0,    // the inference runs and every check holds
    OPTIMAL = 1, // as PASS, and the value equals the exhaustive-search optimum
    FAIL = 2     // the inference ends with an exception
};

template<class GM>
class BlackBoxTestBase {
public:
    virtual std::string infoText() = 0;
    // Model number index, for index below numberOfTests().
    virtual GM getModel(std::size_t index) = 0;
    virtual std::size_t numberOfTests() = 0;
    virtual BlackBoxBehaviour behaviour() = 0;
    virtual ~BlackBoxTestBase() = default;

protected:
    BlackBoxTestBase() = default;
    BlackBoxTestBase(const BlackBoxTestBase&) = default;
    BlackBoxTestBase& operator=(const BlackBoxTestBase&) = default;
};

} // namespace kovarn
