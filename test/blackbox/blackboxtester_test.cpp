/*
 * Checks the two check macros and the driver that runs an inference class over registered test
 * models. The driver is given fakes scripted by a parameter struct and is judged by captured
 * standard output, the error that leaves it, and a shared log of the calls made on the fakes. That
 * log outlives a single test, so it must be cleared before a run whose calls are compared.
 * Expected texts quote line numbers of the driver's source, so moving its checks means updating
 * them here. The final test uses exhaustive search on generated grids instead of fakes.
 */
#include "kovarn/blackbox/blackboxtester.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/blackbox/blackboxtestbase.hpp"
#include "kovarn/blackbox/blackboxtestgrid.hpp"
#include "kovarn/functions/explicit_function.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/inference/inference.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/integrator.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace {

using GM = kovarn::GraphicalModelType;
using Labels = std::vector<std::size_t>;
using Tester = kovarn::InferenceBlackBoxTester<GM>;

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------------
// The checks.

std::string messageOf(const std::function<void()>& f) {
    // Only std::logic_error, the type the checks throw, is turned into text. Another exception
    // type leaves this function and fails the calling test.
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

#define KOVARN_TEST_FOUR 4

TEST(KovarnCheck, ThrowsLogicErrorWithExpressionAndLine) {
    const int two = 2;
    // A check that holds must do nothing; a throw here would end the test as a failure.
    KOVARN_CHECK(two + 1 == 3);
    // clang-format off
    const int line = __LINE__ + 1;
    // The line number is taken one line earlier, so the check must stay directly below it. The
    // missing spaces in two+1 must also survive formatting, because the expected text repeats
    // them.
    const std::string text = messageOf([&] { KOVARN_CHECK(two+1 == 4); });
    // clang-format on
    EXPECT_EQ(text, "two+1 == 4 does not hold [line " + std::to_string(line) + "]");
    // The text is the source as written, not its macro expansion.
    const int macroLine = __LINE__ + 1;
    const std::string macroText = messageOf([&] { KOVARN_CHECK(two == KOVARN_TEST_FOUR); });
    EXPECT_EQ(macroText,
              "two == KOVARN_TEST_FOUR does not hold [line " + std::to_string(macroLine) + "]");
}

TEST(KovarnCheckNear, ToleranceIsOneHundredThousandth) {
    struct Case {
        float a;
        float b;
        bool holds;
        const char* name;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows lie on both sides of 1e-5. Floats near 2 are about 2.4e-7 apart, so differences of
    // 8e-6 and 2e-5 survive rounding. The NaN rows hold, and so does the row of equal infinities,
    // whose difference is NaN as well.
    const Case cases[] = {
        {2.0f, 2.0f, true, "equal"},
        {2.000008f, 2.0f, true, "8e-6 above"},
        {2.0f, 2.000008f, true, "8e-6 below"},
        {0.0f, 1e-5f, true, "exactly the float nearest 1e-5"},
        {2.00002f, 2.0f, false, "2e-5 above"},
        {2.0f, 2.00002f, false, "2e-5 below"},
        {nan, 1.0f, true, "nan left"},
        {1.0f, nan, true, "nan right"},
        {kInf, kInf, true, "equal infinities"},
        {kInf, 1.0f, false, "infinity and a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float a = c.a;
        const float b = c.b;
        const std::string text = messageOf([&] { KOVARN_CHECK_NEAR(a, b); });
        // The marker from messageOf means that the check did not throw, so this comparison yields
        // the outcome to match against the table.
        EXPECT_EQ(text == "(nothing thrown)", c.holds) << text;
    }
    const float value = 2.5f;
    const float optimum = 2.0f;
    const int line = __LINE__ + 1;
    // The message prints the evaluated operands, 2.5 and 2, and then their source text, so the
    // second operand appears as optimum * 1.
    const std::string text = messageOf([&] { KOVARN_CHECK_NEAR(value, optimum * 1); });
    EXPECT_EQ(text, "2.5 != 2 [line " + std::to_string(line) + ": value == optimum * 1 ]");
    const int macroLine = __LINE__ + 1;
    const std::string macroText = messageOf([&] { KOVARN_CHECK_NEAR(value, KOVARN_TEST_FOUR); });
    EXPECT_EQ(macroText,
              "2.5 != 4 [line " + std::to_string(macroLine) + ": value == KOVARN_TEST_FOUR ]");
}

// ---------------------------------------------------------------------------------------------
// Capturing standard output, with the text present at every flush.

class SnapshotBuffer : public std::stringbuf {
public:
    std::vector<std::string> flushes;

protected:
    // std::flush and std::endl reach the buffer through this call. Each flush stores the whole
    // text so far, not just the part added since the last one.
    int sync() override {
        flushes.push_back(str());
        // Zero reports success; -1 would make the stream set badbit and drop later output.
        return 0;
    }
};

// Redirects std::cout for its own lifetime and restores the former buffer on destruction, also
// when the tested code throws. The restoring happens in the destructor body, before buffer_ is
// destroyed, so std::cout does not keep a pointer to a dead buffer.
class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(&buffer_)) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }
    const std::vector<std::string>& flushes() const { return buffer_.flushes; }

private:
    // Must be declared before old_: members are initialised in declaration order, and the
    // initialiser of old_ installs this buffer in std::cout.
    SnapshotBuffer buffer_;
    std::streambuf* old_;
};

// Everything the fakes are asked, in order.
std::vector<std::string>& events() {
    // Built on first use and kept until the program ends, so entries of earlier tests remain until
    // someone clears them.
    static std::vector<std::string> log;
    return log;
}

// ---------------------------------------------------------------------------------------------
// Fake tests and inference classes.

// One variable with the unary table values.
GM unaryModel(const std::vector<float>& values) {
    // One array serves as both the label space and the function's shape, since a unary function
    // has a single axis as long as the label count. The values {2.5, 2}, for example, give one
    // variable with two labels and the optimum 2 at label 1.
    const std::size_t labels[] = {values.size()};
    GM gm(kovarn::DiscreteSpace<std::size_t, std::size_t>(labels, labels + 1));
    kovarn::ExplicitFunction<float> f(labels, labels + 1);
    for (std::size_t l = 0; l < values.size(); ++l) {
        f(l) = values[l];
    }
    const std::size_t vars[] = {0};
    // The function goes in first, because addFactor needs the identifier that addFunction returns.
    gm.addFactor(gm.addFunction(f), vars, vars + 1);
    return gm;
}

// Logs each question the driver asks and answers from the constructor arguments. It also logs its
// own deletion, which lets the tests see that the tester owns the pointers given to addTest and
// when it releases them.
class FakeTest : public kovarn::BlackBoxTestBase<GM> {
public:
    FakeTest(std::string info, kovarn::BlackBoxBehaviour behaviour, std::size_t models,
             std::function<GM(std::size_t)> model)
        : info_(std::move(info)), behaviour_(behaviour), models_(models), model_(std::move(model)) {
    }
    ~FakeTest() override { events().push_back("delete " + info_); }
    std::string infoText() override {
        events().push_back("infoText");
        return info_;
    }
    GM getModel(std::size_t index) override {
        // Logged before the callback runs, so a callback that throws still leaves its entry.
        events().push_back("getModel " + std::to_string(index));
        return model_(index);
    }
    std::size_t numberOfTests() override {
        events().push_back("numberOfTests");
        return models_;
    }
    kovarn::BlackBoxBehaviour behaviour() override {
        events().push_back("behaviour");
        return behaviour_;
    }

private:
    std::string info_;
    kovarn::BlackBoxBehaviour behaviour_;
    std::size_t models_;
    std::function<GM(std::size_t)> model_;
};

// Selects how the constructor of FakeInference fails. MODEL_ASSERTION provokes the graphical
// model's own assertion, and NON_STANDARD throws an int, which a handler for std::exception does
// not catch.
enum class Throw { NONE, RUNTIME_ERROR, MODEL_ASSERTION, NON_STANDARD };

// Script for one FakeInference. The defaults describe a run that meets the PASS checks: both
// statuses are NORMAL, label 0 exists in the models used, and a bound of -infinity is below any
// finite value.
struct FakeParameter {
    kovarn::InferenceTermination inferStatus = kovarn::NORMAL;
    kovarn::InferenceTermination argStatus = kovarn::NORMAL;
    bool useLabels = false; // else the all-zero labelling
    Labels labels;
    bool useBound = false; // else the default bound, -infinity
    float bound = 0;
    Throw throwOnConstruction = Throw::NONE;
};

// The driver creates and destroys the inference objects itself, so the fake reports back through
// these globals. A count of zero after a run means that no object was leaked.
int liveFakes = 0;
std::string outputAtDestruction;
// Set by runOne only around the driver call and null otherwise, which tells the destructor of the
// fake whether there is output to copy.
const CaptureStdout* activeCapture = nullptr;

class FakeInference : public kovarn::Inference<GM, kovarn::Minimizer> {
public:
    typedef kovarn::Minimizer AccumulationType;
    typedef FakeParameter Parameter;

    FakeInference(const GM& gm, const Parameter& parameter) : gm_(gm), parameter_(parameter) {
        events().push_back("construct");
        switch (parameter.throwOnConstruction) {
        case Throw::RUNTIME_ERROR:
            throw std::runtime_error("cannot handle this model");
        case Throw::MODEL_ASSERTION:
            // Valid indices end at numberOfVariables() - 1, so this one is just past the end and
            // trips the assertion inside the model.
            static_cast<void>(gm.numberOfLabels(gm.numberOfVariables()));
            break;
        case Throw::NON_STANDARD:
            throw 42;
        case Throw::NONE:
            break;
        }
        // The driver keeps at most one inference object alive.
        if (liveFakes != 0) {
            throw std::logic_error("two inference objects alive");
        }
        // Counted as the last step, because a constructor that throws gets no matching destructor
        // call to take the count back.
        ++liveFakes;
    }
    ~FakeInference() {
        --liveFakes;
        events().push_back("destroy");
        // Keeps the output as it stands at this moment, so a test can tell whether the error text
        // was written before or after the object went away.
        outputAtDestruction = activeCapture != nullptr ? activeCapture->text() : "";
    }
    // A copy would run the destructor without having passed the counting constructor, and
    // liveFakes would drop below the true number.
    FakeInference(const FakeInference&) = delete;
    FakeInference& operator=(const FakeInference&) = delete;

    std::string name() const override { return "Fake"; }
    const GM& graphicalModel() const override { return gm_; }
    kovarn::InferenceTermination infer() override {
        events().push_back("infer");
        return parameter_.inferStatus;
    }
    kovarn::InferenceTermination arg(Labels& labels, const std::size_t n = 1) const override {
        // The requested count is logged for comparison but has no effect on the labelling
        // returned.
        events().push_back("arg " + std::to_string(n));
        labels = parameter_.useLabels ? parameter_.labels : Labels(gm_.numberOfVariables(), 0);
        return parameter_.argStatus;
    }
    float bound() const override {
        events().push_back("bound");
        return parameter_.useBound ? parameter_.bound : Inference::bound();
    }
    float value() const override {
        events().push_back("value");
        // The base class has to ask arg for a labelling to evaluate, which is why the log shows a
        // second "arg 1" right after "value".
        return Inference::value();
    }

private:
    // Held by reference, so the model must outlive the fake.
    const GM& gm_;
    Parameter parameter_;
};

// An algorithm whose accumulation is a sum: only its status is checked.
class IntegratingFake {
public:
    // The driver picks its checks by this type. With Integrator it looks at the status of infer
    // and does not ask for a labelling, value or bound.
    typedef kovarn::Integrator AccumulationType;
    struct Parameter {};
    IntegratingFake(const GM&, const Parameter&) { events().push_back("construct"); }
    kovarn::InferenceTermination infer() {
        events().push_back("infer");
        return kovarn::NORMAL;
    }
    kovarn::InferenceTermination arg(Labels&, const std::size_t = 1) const {
        events().push_back("arg");
        // This status would fail the check made for a minimizer, so a driver that asked for a
        // labelling here would not go unnoticed.
        return kovarn::UNKNOWN;
    }
    float bound() const { return 0; }
    float value() const { return 0; }
};

// Exhaustive search behind the driver's interface. Its arg has no default count: the
// driver asks for the best labelling with the count 1.
class ExactInference {
public:
    typedef kovarn::Minimizer AccumulationType;
    struct Parameter {};
    ExactInference(const GM& gm, const Parameter&) : bf_(gm) {}
    kovarn::InferenceTermination infer() { return bf_.infer(); }
    kovarn::InferenceTermination arg(Labels& labels, const std::size_t n) const {
        return bf_.arg(labels, n);
    }
    float bound() const { return bf_.bound(); }
    float value() const { return bf_.value(); }

private:
    kovarn::Bruteforce<GM, kovarn::Minimizer> bf_;
};

// ---------------------------------------------------------------------------------------------
// The driver's report.

struct Outcome {
    std::string output;
    std::string escaped; // what() of the error that left test(), or empty
};

// Runs one fake test through a fresh tester and collects what was printed and thrown. The log is
// cleared at the start only, so the caller can read it afterwards. It then ends with the deletion
// of the test, because the tester is destroyed when this function returns.
template<class INF>
Outcome runOne(
    kovarn::BlackBoxBehaviour behaviour, std::size_t models,
    const typename INF::Parameter& parameter,
    std::function<GM(std::size_t)> model = [](std::size_t) {
        // Label 0 costs 2.5 and label 1 costs 2, so the all-zero labelling of the fake is valid
        // but not optimal.
        return unaryModel({2.5f, 2.0f});
    }) {
    events().clear();
    Outcome run;
    Tester tester;
    tester.addTest(new FakeTest("INFO", behaviour, models, std::move(model)));
    CaptureStdout capture;
    activeCapture = &capture;
    // Only standard exceptions become text. One of another type would pass straight through, which
    // is why the test that throws an int drives the tester itself.
    try {
        tester.template test<INF>(parameter, false, false, false, false);
    } catch (const std::exception& e) {
        run.escaped = e.what();
    }
    activeCapture = nullptr;
    run.output = capture.text();
    return run;
}

// Report line for the default model with the all-zero labelling and the default bound.
const std::string kValueLine = "value = 2.5  ,  bound = -inf\n";
// Text of the error that leaves the driver when a model fails although the test did not expect it.
// The number refers to a line in the driver's source.
const std::string k112 = "!exceptionFlag does not hold [line 112]";

TEST(InferenceBlackBoxTester, ReportsEachBehaviour) {
    struct Case {
        kovarn::BlackBoxBehaviour behaviour;
        std::size_t models;
        FakeParameter parameter;
        std::string output;
        std::string escaped;
        const char* name;
    };
    FakeParameter normal;
    FakeParameter notNormal;
    notNormal.inferStatus = kovarn::UNKNOWN;
    FakeParameter argUnknown;
    argUnknown.argStatus = kovarn::UNKNOWN;
    FakeParameter shortLabels;
    shortLabels.useLabels = true;
    // Empty, while the default model has one variable, so the size check fails.
    shortLabels.labels = {};
    FakeParameter outOfRange;
    outOfRange.useLabels = true;
    // The default model has labels 0 and 1, so 2 is the first value out of range.
    outOfRange.labels = {2};
    FakeParameter boundAbove;
    boundAbove.useBound = true;
    // For a minimizer the bound must not lie above the value, which is 2.5 here.
    boundAbove.bound = 2.6f;
    FakeParameter boundWithinTolerance;
    boundWithinTolerance.useBound = true;
    // This exceeds 2.5 by 8e-6, inside the tolerance of 1e-5, while 2.50002 exceeds it by 2e-5.
    // Streams print six significant digits by default, so this bound appears as 2.50001.
    boundWithinTolerance.bound = 2.500008f;
    FakeParameter boundJustAbove;
    boundJustAbove.useBound = true;
    boundJustAbove.bound = 2.50002f;
    FakeParameter boundNan;
    boundNan.useBound = true;
    // A NaN is neither less than nor equal to the value, so the bound is refused, although
    // KOVARN_CHECK_NEAR lets NaN through.
    boundNan.bound = std::numeric_limits<float>::quiet_NaN();
    FakeParameter throws;
    throws.throwOnConstruction = Throw::RUNTIME_ERROR;
    FakeParameter optimalLabels;
    optimalLabels.useLabels = true;
    // Label 1 has the lower value, 2, which is the optimum of the default model.
    optimalLabels.labels = {1};

    // The output has one star per model started, a value line if the run got that far, then the
    // error text or the verdict. An unexpected failure prints its message but no verdict and
    // leaves the driver as an error. In the last row the labelling is valid, so the value line
    // appears, and only the comparison of 2.5 with the optimum 2 fails.
    const Case cases[] = {
        {kovarn::PASS, 2, normal, "INFO *" + kValueLine + "*" + kValueLine + " PASS!\n", "",
         "pass"},
        {kovarn::PASS, 0, normal, "INFO  PASS!\n", "", "no models"},
        {kovarn::OPTIMAL, 0, normal, "INFO  OPTIMAL!\n", "", "no models, optimal"},
        {kovarn::FAIL, 0, normal, "INFO  OK!\n", "", "no models, fail"},
        {static_cast<kovarn::BlackBoxBehaviour>(9), 1, normal, "INFO *" + kValueLine + " OK!\n", "",
         "unknown behaviour: checked as pass, reported as fail"},
        {static_cast<kovarn::BlackBoxBehaviour>(9), 1, throws, "INFO *cannot handle this model\n",
         k112, "unknown behaviour expects no error"},
        {kovarn::PASS, 1, notNormal, "INFO *inf.infer()==kovarn::NORMAL does not hold [line 65]\n",
         k112, "status"},
        {kovarn::PASS, 1, argUnknown,
         "INFO *inf.arg(state)==kovarn::NORMAL does not hold [line 67]\n", k112, "arg status"},
        {kovarn::PASS, 1, shortLabels,
         "INFO *state.size()==gm.numberOfVariables() does not hold [line 68]\n", k112,
         "short labelling"},
        {kovarn::PASS, 1, outOfRange,
         "INFO *state[varId]<gm.numberOfLabels(varId) does not hold [line 70]\n", k112,
         "label out of range"},
        {kovarn::PASS, 1, boundAbove,
         "INFO *value = 2.5  ,  bound = 2.6\n"
         "AccType::bop(bound,value2)|| bound==value2 does not hold [line 82]\n",
         k112, "bound above value"},
        {kovarn::PASS, 1, boundWithinTolerance, "INFO *value = 2.5  ,  bound = 2.50001\n PASS!\n",
         "", "bound above value within tolerance"},
        {kovarn::PASS, 1, boundJustAbove,
         "INFO *value = 2.5  ,  bound = 2.50002\n"
         "AccType::bop(bound,value2)|| bound==value2 does not hold [line 82]\n",
         k112, "bound 2e-5 above value"},
        {kovarn::PASS, 1, boundNan,
         "INFO *value = 2.5  ,  bound = nan\n"
         "AccType::bop(bound,value2)|| bound==value2 does not hold [line 82]\n",
         k112, "nan bound"},
        {kovarn::FAIL, 2, throws,
         "INFO *cannot handle this model\n*cannot handle this model\n OK!\n", "",
         "fail: constructor throws"},
        {kovarn::FAIL, 1, normal, "INFO *" + kValueLine, "exceptionFlag does not hold [line 110]",
         "fail: inference completes"},
        {kovarn::PASS, 1, throws, "INFO *cannot handle this model\n", k112,
         "pass: constructor throws"},
        {kovarn::OPTIMAL, 1, optimalLabels, "INFO *value = 2  ,  bound = -inf\n OPTIMAL!\n", "",
         "optimal"},
        {kovarn::OPTIMAL, 1, normal,
         "INFO *" + kValueLine +
             "2.5 != 2 [line 93: gm.evaluate(state) == gm.evaluate(optimalState) ]\n",
         k112, "not optimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = runOne<FakeInference>(c.behaviour, c.models, c.parameter);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.escaped, c.escaped);
        // Checked for each row, so the error paths too must destroy the inference object.
        EXPECT_EQ(liveFakes, 0);
    }
}

TEST(InferenceBlackBoxTester, ShortLabellingFailsBeforeAnyLabelIsChecked) {
    FakeParameter parameter;
    parameter.useLabels = true;
    parameter.labels = {5}; // one label, out of range, for two variables
    const Outcome run = runOne<FakeInference>(kovarn::PASS, 1, parameter, [](std::size_t) {
        // Two variables and no factors are enough, because the run stops before the model is
        // evaluated.
        const std::size_t labels[] = {2, 2};
        return GM(kovarn::DiscreteSpace<std::size_t, std::size_t>(labels, labels + 2));
    });
    EXPECT_EQ(run.output, "INFO *state.size()==gm.numberOfVariables() does not hold [line 68]\n");
    EXPECT_EQ(run.escaped, k112);
}

TEST(InferenceBlackBoxTester, OptimalWithinToleranceOfTheOptimumPasses) {
    FakeParameter parameter;
    const Outcome run = runOne<FakeInference>(kovarn::OPTIMAL, 1, parameter, [](std::size_t) {
        // Label 0 costs 8e-6 more than the optimum at label 1, less than the tolerance of 1e-5, so
        // the all-zero labelling passes as optimal.
        return unaryModel({2.000008f, 2.0f});
    });
    EXPECT_EQ(run.output, "INFO *value = 2.00001  ,  bound = -inf\n OPTIMAL!\n");
    EXPECT_EQ(run.escaped, "");
}

TEST(InferenceBlackBoxTester, AskTestAndInferenceInOrder) {
    FakeParameter parameter;
    runOne<FakeInference>(kovarn::PASS, 2, parameter);
    const std::vector<std::string> perModel = {"construct", "infer", "arg 1",  "bound",
                                               "value",     "arg 1", "destroy"};
    // Count, behaviour and text are asked for once, ahead of the first model. Model 1 is requested
    // only after the inference object of model 0 has been destroyed.
    std::vector<std::string> expected = {"numberOfTests", "behaviour", "infoText", "getModel 0"};
    expected.insert(expected.end(), perModel.begin(), perModel.end());
    expected.push_back("getModel 1");
    expected.insert(expected.end(), perModel.begin(), perModel.end());
    expected.push_back("delete INFO");
    EXPECT_EQ(events(), expected);
}

TEST(InferenceBlackBoxTester, FlushesAfterInfoTextStarsAndLines) {
    FakeParameter parameter;
    events().clear();
    Tester tester;
    tester.addTest(new FakeTest("INFO", kovarn::PASS, 2, [](std::size_t) {
        return unaryModel({2.5f, 2.0f});
    }));
    CaptureStdout capture;
    // Called directly instead of through runOne, whose Outcome carries the final text but not the
    // snapshots taken at each flush.
    tester.test<FakeInference>(parameter, true, true, true, true);
    // Each entry is the full text at one flush and extends the one before it. A missing flush
    // would drop an entry, and a superfluous one would repeat an entry.
    const std::vector<std::string> expected = {
        "INFO ",
        "INFO *",
        "INFO *" + kValueLine,
        "INFO *" + kValueLine + "*",
        "INFO *" + kValueLine + "*" + kValueLine,
        "INFO *" + kValueLine + "*" + kValueLine + " PASS!\n",
    };
    EXPECT_EQ(capture.flushes(), expected);
}

TEST(InferenceBlackBoxTester, InferenceIsDestroyedBeforeTheHandlerReports) {
    FakeParameter parameter;
    parameter.inferStatus = kovarn::UNKNOWN;
    // Overwrites what an earlier test may have left, so the comparison below cannot succeed unless
    // this run destroys a fake.
    outputAtDestruction = "(not destroyed)";
    const Outcome run = runOne<FakeInference>(kovarn::FAIL, 1, parameter);
    // The failed check unwinds the guarded block, which destroys the object before the handler
    // prints. The snapshot therefore ends at the star, while the final output has the message.
    EXPECT_EQ(outputAtDestruction, "INFO *");
    EXPECT_EQ(run.output, "INFO *inf.infer()==kovarn::NORMAL does not hold [line 65]\n OK!\n");
}

TEST(InferenceBlackBoxTester, ModelAssertionIsFollowedByAnEmptyLine) {
    FakeParameter parameter;
    parameter.throwOnConstruction = Throw::MODEL_ASSERTION;
    const Outcome run = runOne<FakeInference>(kovarn::FAIL, 1, parameter);
    const std::string start =
        "INFO *Kovarn assertion index < this->numberOfVariables() failed in file ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The middle of the message names a file, which depends on the build, so only the two ends are
    // compared.
    EXPECT_EQ(run.output.rfind(start, 0), 0u) << run.output;
    // The driver adds one newline after a message, as in the rows above; the other one belongs to
    // the assertion text itself.
    const std::string end = "\n\n OK!\n";
    // Keeps the subtraction below from wrapping around on short output and ensures that the two
    // compared ends do not overlap.
    ASSERT_GE(run.output.size(), start.size() + end.size());
    EXPECT_EQ(run.output.substr(run.output.size() - end.size()), end) << run.output;
    EXPECT_EQ(run.escaped, "");
}

TEST(InferenceBlackBoxTester, ErrorsOutsideTheGuardedBlockEscape) {
    // From getModel: reported to the caller, not by the driver.
    FakeParameter parameter;
    const Outcome fromModel =
        runOne<FakeInference>(kovarn::FAIL, 2, parameter, [](std::size_t) -> GM {
            // The test expects FAIL, yet this error does not count as the expected one, because
            // the model is fetched outside the guarded block.
            throw kovarn::RuntimeError("no such model");
        });
    // The star is already out when the model is requested, and there is neither a message nor a
    // verdict after it.
    EXPECT_EQ(fromModel.output, "INFO *");
    // The prefix comes from RuntimeError, which puts it in front of the text it is given.
    EXPECT_EQ(fromModel.escaped, "Kovarn error: no such model");

    // Exceptions that are not standard ones are not caught by the guarded block either.
    parameter.throwOnConstruction = Throw::NON_STANDARD;
    events().clear();
    Tester tester;
    tester.addTest(
        new FakeTest("INFO", kovarn::FAIL, 1, [](std::size_t) { return unaryModel({1.0f}); }));
    CaptureStdout capture;
    // Here too the expected FAIL does not absorb the exception: an int is not derived from
    // std::exception, so it reaches the caller unchanged.
    EXPECT_THROW(tester.test<FakeInference>(parameter, false, false, false, false), int);
    EXPECT_EQ(capture.text(), "INFO *");
}

TEST(InferenceBlackBoxTester, IntegratorChecksOnlyTheStatus) {
    const Outcome run = runOne<IntegratingFake>(kovarn::PASS, 1, IntegratingFake::Parameter());
    // No value line appears between the star and the verdict, since value and bound are not
    // reported for an integrator.
    EXPECT_EQ(run.output, "INFO * PASS!\n");
    EXPECT_EQ(run.escaped, "");
    // After "infer" there is no "arg", "bound" or "value". A "destroy" entry is missing only
    // because this fake does not log its destruction.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"numberOfTests", "behaviour", "infoText", "getModel 0",
                                        "construct", "infer", "delete INFO"}));
}

TEST(InferenceBlackBoxTester, RunsTestsInRegistrationOrderAndDeletesThemInOrder) {
    events().clear();
    FakeParameter parameter;
    parameter.throwOnConstruction = Throw::RUNTIME_ERROR;
    {
        Tester tester;
        const auto model = [](std::size_t) { return unaryModel({1.0f}); };
        tester.addTest(new FakeTest("first", kovarn::FAIL, 1, model));
        // With zero models nothing is constructed, so the verdict follows the text at once even
        // though the parameter makes each construction throw.
        tester.addTest(new FakeTest("second", kovarn::FAIL, 0, model));
        CaptureStdout capture;
        tester.test<FakeInference>(parameter, false, false, false, false);
        // Tests stay registered: a second run repeats the report.
        tester.test<FakeInference>(parameter, false, false, false, false);
        const std::string once = "first *cannot handle this model\n OK!\nsecond  OK!\n";
        EXPECT_EQ(capture.text(), once + once);
        // Cleared inside the scope, so that the log holds only what the destructor of the tester
        // adds at the closing brace.
        events().clear();
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"delete first", "delete second"}));
}

TEST(InferenceBlackBoxTester, ExhaustiveSearchPassesGridTests) {
    using Grid = kovarn::BlackBoxTestGrid<GM>;
    Tester tester;
    tester.addTest(new Grid(3, 3, 2, false, true, Grid::POTTS, kovarn::OPTIMAL, 2, 0));
    tester.addTest(new Grid(2, 3, 3, false, true, Grid::RANDOM, kovarn::PASS, 1, 0));
    CaptureStdout capture;
    tester.test<ExactInference>(ExactInference::Parameter(), false, false, false, false);

    // The reported values are the optima of the generated models.
    std::ostringstream expected;
    // Has the same arguments as the registered grid and must generate the same models, or the
    // values computed here would not match the report.
    Grid potts(3, 3, 2, false, true, Grid::POTTS, kovarn::OPTIMAL, 2, 0);
    expected << potts.infoText() << " ";
    for (std::size_t m = 0; m < 2; ++m) {
        const GM gm = potts.getModel(m);
        kovarn::Bruteforce<GM, kovarn::Minimizer> bf(gm);
        bf.infer();
        // Written through a stream, so the values get the default formatting that std::cout
        // applies too; std::to_string would print a fixed six decimals instead.
        expected << "*value = " << bf.value() << "  ,  bound = -inf\n";
    }
    expected << " OPTIMAL!\n";
    Grid random(2, 3, 3, false, true, Grid::RANDOM, kovarn::PASS, 1, 0);
    expected << random.infoText() << " ";
    const GM gm = random.getModel(0);
    kovarn::Bruteforce<GM, kovarn::Minimizer> bf(gm);
    bf.infer();
    expected << "*value = " << bf.value() << "  ,  bound = -inf\n PASS!\n";
    // One comparison covers both tests, so the grids must also be reported in the order of their
    // registration.
    EXPECT_EQ(capture.text(), expected.str());
}

} // namespace
