// Tests of the kovarn-selftest program: runs the built program, checks its exit status and reads
// its report line by line. Every printed value and bound is recomputed here on the same generated
// models, through the same adapter configuration, and checked against the model's own evaluation
// of the returned labelling and, for TRW-S, against exhaustive search.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kovarn/blackbox/blackboxtestgrid.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/inference/external/mrflib.hpp"

#include "model_testing.hpp"

#ifndef KOVARN_SELFTEST_EXE
#error "KOVARN_SELFTEST_EXE must name the kovarn-selftest program"
#endif

namespace {

typedef kovarn::GraphicalModelType Model;
typedef kovarn::BlackBoxTestGrid<Model> GridTest;
typedef kovarn::external::MRFLIB<Model> Adapter;
typedef std::vector<std::size_t> Labelling;

using kovarn_test::optimum;

struct RunResult {
    int status = -1; // raw wait status from pclose
    std::vector<std::string> lines;
};

RunResult runSelftest() {
    RunResult result;
    std::FILE* pipe = popen(KOVARN_SELFTEST_EXE, "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << KOVARN_SELFTEST_EXE;
        return result;
    }
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    result.status = pclose(pipe);
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line)) {
        result.lines.push_back(line);
    }
    // The last line must end with a newline like every other.
    EXPECT_TRUE(output.empty() || output.back() == '\n');
    return result;
}

std::string formatted(const float v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// One model as the program runs it: the family's generated model, the adapter with the
// program's parameter, and what the report must say about it.
struct Expected {
    std::string value;
    std::string bound;
    float modelValue; // the model's evaluation of the adapter's labelling
    float boundValue;
};

Expected solve(const Model& gm, const Adapter::InferenceType inference) {
    Adapter::Parameter para;
    para.inferenceType_ = inference;
    para.energyType_ = Adapter::VIEW;
    para.numberOfIterations_ = 10;
    Adapter inf(gm, para);
    EXPECT_EQ(inf.infer(), kovarn::NORMAL);
    Labelling labels;
    EXPECT_EQ(inf.arg(labels), kovarn::NORMAL);
    Expected e;
    e.value = formatted(inf.value());
    e.bound = formatted(inf.bound());
    e.modelValue = gm.evaluate(labels);
    e.boundValue = inf.bound();
    return e;
}

// Splits "<prefix>value = V  ,  bound = B" into its three parts; false if the line has another form.
bool splitValueLine(const std::string& line, std::string& prefix, std::string& value,
                    std::string& bound) {
    const std::string valueTag = "value = ";
    const std::string boundTag = "  ,  bound = ";
    const std::size_t v = line.find(valueTag);
    if (v == std::string::npos) {
        return false;
    }
    const std::size_t b = line.find(boundTag, v + valueTag.size());
    if (b == std::string::npos) {
        return false;
    }
    prefix = line.substr(0, v);
    value = line.substr(v + valueTag.size(), b - v - valueTag.size());
    bound = line.substr(b + boundTag.size());
    return !value.empty() && !bound.empty();
}

struct Family {
    GridTest test;
    const char* info;
};

TEST(Selftest, ReportsEveryModelAndExitsZero) {
    Family families[] = {
        {GridTest(4, 4, 2, false, true, GridTest::POTTS, kovarn::PASS, 1, 0),
         "    - 2nd order grid model with 16 variables and 2 states (functionType = potts with "
         "unary )"},
        {GridTest(3, 3, 2, false, true, GridTest::POTTS, kovarn::PASS, 3, 0),
         "    - 2nd order grid model with 9 variables and 2 states (functionType = potts with "
         "unary )"},
        {GridTest(3, 3, 2, false, false, GridTest::POTTS, kovarn::PASS, 3, 0),
         "    - 2nd order grid model with 9 variables and 2 states (functionType = potts without "
         "unary )"},
    };
    struct Run {
        const char* header;
        Adapter::InferenceType inference;
    };
    const Run runs[] = {{"Test MRFLIB-ICM ...", Adapter::ICM},
                        {"Test MRFLIB-TRWS ...", Adapter::TRWS}};

    const RunResult result = runSelftest();
    ASSERT_TRUE(WIFEXITED(result.status)) << "raw status " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    ASSERT_EQ(result.lines.size(), 22u);

    std::size_t next = 0;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.header);
        EXPECT_EQ(result.lines[next++], run.header);
        for (Family& family : families) {
            const std::size_t models = family.test.numberOfTests();
            for (std::size_t m = 0; m < models; ++m) {
                SCOPED_TRACE(testing::Message() << family.info << ", model " << m);
                const std::string& line = result.lines[next++];
                std::string prefix;
                std::string value;
                std::string bound;
                ASSERT_TRUE(splitValueLine(line, prefix, value, bound)) << line;
                EXPECT_EQ(prefix, m == 0 ? std::string(family.info) + " *" : std::string("*"));

                const Model gm = family.test.getModel(m);
                const Expected e = solve(gm, run.inference);
                EXPECT_EQ(value, e.value);
                EXPECT_EQ(bound, e.bound);
                const float printedValue = std::strtof(value.c_str(), nullptr);
                // Six significant digits of values below 100.
                EXPECT_NEAR(printedValue, e.modelValue, 1e-4);
                if (run.inference == Adapter::ICM) {
                    EXPECT_EQ(bound, "-inf");
                } else {
                    const float best = optimum(gm);
                    EXPECT_NEAR(e.modelValue, best, 1e-5);
                    EXPECT_NEAR(printedValue, best, 1e-4);
                    EXPECT_LE(e.boundValue, e.modelValue + 1e-5f);
                    EXPECT_LE(std::strtof(bound.c_str(), nullptr), printedValue);
                }
            }
            EXPECT_EQ(result.lines[next++], " PASS!");
        }
    }
    EXPECT_EQ(next, result.lines.size());
}

} // namespace
