// The shared skeleton: the order of the visitor calls, the three ways a run stops, and arg.
#include "kovarn/inference/inferencebase.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/utilities/minimizer.hpp"
#include "random_models.hpp"

namespace {

using kovarn_test::Model;

// Counts its steps; converges after `converge` steps; its labelling is the step count.
class Counting final : public kovarn::InferenceBase<Model, kovarn::Minimizer, Counting> {
    typedef kovarn::InferenceBase<Model, kovarn::Minimizer, Counting> Base;
    // maxSteps, step and currentLabels are private here, and the base calls them on the derived
    // type, which needs this friendship.
    friend Base;

public:
    Counting(const Model& gm, std::size_t maxSteps, std::size_t converge)
        : Base(gm), maxSteps_(maxSteps), converge_(converge) {}
    std::string name() const override { return "Counting"; }
    std::vector<std::size_t> steps;

private:
    std::size_t maxSteps() const { return maxSteps_; }
    // The count grows before the comparison: with converge_ 3 the third step is the first to
    // answer false, and every later one does too.
    bool step() {
        steps.push_back(steps.size() + 1);
        return steps.size() < converge_;
    }
    // Gets one entry longer with each step, whatever the model's variable count, so it suits tests
    // of arg but not an evaluation on the model.
    const std::vector<std::size_t>& currentLabels() const { return steps; }

    std::size_t maxSteps_;
    std::size_t converge_;
};

// Records "begin", each step seen and "end"; answers false at step stopAt.
struct Recorder {
    // 0 stops no run: the visitor is asked after a step, when the count is at least 1.
    std::size_t stopAt = 0;
    std::vector<std::string> calls;
    void begin(const Counting& c) { calls.push_back("begin " + std::to_string(c.steps.size())); }
    bool operator()(const Counting& c) {
        calls.push_back("step " + std::to_string(c.steps.size()));
        return c.steps.size() != stopAt;
    }
    void end(const Counting& c) { calls.push_back("end " + std::to_string(c.steps.size())); }
};

TEST(InferenceBase, VisitsEachStepAndStopsAtTheFirstReason) {
    struct Case {
        std::size_t maxSteps, converge, stopAt;
        std::vector<std::string> calls;
        const char* name;
    };
    // In the first row step 2 still answers true (2 < 9), so the limit of 2 ends the run. In the
    // second it answers false (2 < 2) and is visited all the same. No row skips the end call.
    const Case cases[] = {
        {2, 9, 0, {"begin 0", "step 1", "step 2", "end 2"}, "step limit"},
        {9, 2, 0, {"begin 0", "step 1", "step 2", "end 2"}, "converged, last step visited"},
        {9, 9, 1, {"begin 0", "step 1", "end 1"}, "visitor stops"},
        {0, 9, 0, {"begin 0", "end 0"}, "no step"},
    };
    const Model gm = kovarn_test::makeModel({2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counting counting(gm, c.maxSteps, c.converge);
        Recorder recorder;
        recorder.stopAt = c.stopAt;
        // A stop by the visitor or by the step limit counts as NORMAL, just like convergence.
        EXPECT_EQ(counting.infer(recorder), kovarn::NORMAL);
        EXPECT_EQ(recorder.calls, c.calls);
    }
}

TEST(InferenceBase, InferWithoutVisitorRunsTheSameStepsAndArgAnswersTheLabelling) {
    const Model gm = kovarn_test::makeModel({2});
    Counting counting(gm, 5, 3);
    // Compares addresses: the algorithm must refer to the caller's model, not to a copy.
    EXPECT_EQ(&counting.graphicalModel(), &gm);
    EXPECT_EQ(counting.infer(), kovarn::NORMAL);
    EXPECT_EQ(counting.infer(), kovarn::NORMAL); // continues: one more step converges again
    std::vector<std::size_t> labels;
    ASSERT_EQ(counting.arg(labels), kovarn::NORMAL);
    // The first run ends at step 3 (3 < 3 is false); the second adds step 4, which answers false
    // at once.
    EXPECT_EQ(labels, (std::vector<std::size_t>{1, 2, 3, 4}));
    std::vector<std::size_t> untouched = {7};
    EXPECT_EQ(counting.arg(untouched, 2), kovarn::UNKNOWN);
    EXPECT_EQ(untouched, std::vector<std::size_t>{7});
}

} // namespace
