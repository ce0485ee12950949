/*
 * Checks how a visitor object hands its calls to the implementation chosen by its tag, and that
 * the empty visitor carries no state and leaves a search alone. A specialization for a test tag
 * writes each hook call as text into one shared log, which the forwarding test clears, fills
 * through the visitor and compares with the expected lines. The specialization has to stand before
 * the first use of the visitor with that tag. The empty visitor is checked by its type properties
 * and by a small brute force run.
 */
#include "kovarn/inference/visitors.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/inference/bruteforce.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace {

struct FakeInference {
    int id;
};

// A tag whose implementation records every call it receives.
struct RecordingTag {};

// The log lives outside the implementation because the hooks are const. As a local static it is
// built on first use, and it outlives a test, so a test has to clear it first.
std::vector<std::string>& calls() {
    static std::vector<std::string> log;
    return log;
}

} // namespace

namespace kovarn {
namespace detail_visitor {

template<>
class VisitorImplementation<FakeInference, RecordingTag> {
public:
    // Takes the algorithm alone; the templates below take two numbers, so the count of arguments
    // picks the hook.
    void beginVisit(const FakeInference& inf) const { record("beginVisit", inf); }
    void visit(const FakeInference& inf) const { record("visit", inf); }
    void endVisit(const FakeInference& inf) const { record("endVisit", inf); }

    template<class A, class B>
    void beginVisit(const A& a, const B& b) const {
        record("beginVisit", a, b);
    }
    template<class A, class B>
    void visit(const A& a, const B& b) const {
        record("visit", a, b);
    }
    template<class A, class B>
    void endVisit(const A& a, const B& b) const {
        record("endVisit", a, b);
    }

private:
    static void record(const char* what, const FakeInference& inf) {
        calls().push_back(std::string(what) + "(inf " + std::to_string(inf.id) + ")");
    }
    // std::to_string prints a floating-point number with six decimals, so 3.5f appears as
    // 3.500000, while integers appear bare.
    template<class A, class B>
    static void record(const char* what, const A& a, const B& b) {
        calls().push_back(std::string(what) + "(" + std::to_string(a) + ", " + std::to_string(b) +
                          ")");
    }
};

} // namespace detail_visitor
} // namespace kovarn

namespace {

TEST(Visitor, ForwardsEachCallToTheMatchingHook) {
    calls().clear();
    // Const, so the test also requires that all three calls work on a const visitor.
    const kovarn::detail_visitor::Visitor<FakeInference, RecordingTag> visitor;
    const FakeInference inf{7};
    visitor.begin(inf);
    visitor(inf);
    visitor.end(inf);
    // The forms with two numbers pass on the numbers only.
    visitor.begin(inf, 1, 2);
    visitor(inf, 3.5f, 4.5f);
    // An int and an unsigned together: the two arguments may differ in type.
    visitor.end(inf, 5, 6u);
    const std::vector<std::string> expected = {"beginVisit(inf 7)",         "visit(inf 7)",
                                               "endVisit(inf 7)",           "beginVisit(1, 2)",
                                               "visit(3.500000, 4.500000)", "endVisit(5, 6)"};
    EXPECT_EQ(calls(), expected);
}

using GM = kovarn::GraphicalModelType;
using BF = kovarn::Bruteforce<GM, kovarn::Minimizer>;

TEST(EmptyVisitor, IsAStatelessVisitorOfTheEmptyTag) {
    using V = kovarn::EmptyVisitor<BF>;
    static_assert(std::is_base_of<kovarn::EmptyVisitorBase<BF>, V>::value, "");
    static_assert(
        std::is_base_of<kovarn::detail_visitor::Visitor<BF, kovarn::detail_visitor::EmptyVisitor>,
                        V>::value,
        "");
    static_assert(std::is_empty<V>::value, "no data members");
    static_assert(!std::is_polymorphic<V>::value, "no virtual operations");

    // Every calling point accepts the object and its value, and the search is unaffected.
    const std::size_t labels[] = {2, 3};
    // Two variables with 2 and 3 labels and no factors: 6 labellings, all of equal energy, enough
    // for a search to end normally.
    GM gm(kovarn::DiscreteSpace<std::size_t, std::size_t>(labels, labels + 2));
    BF bf(gm);
    V visitor;
    visitor.begin(bf);
    visitor(bf);
    visitor.end(bf);
    visitor.begin(bf, 1.0f, 1.0f);
    visitor(bf, 1.0f, 1.0f);
    visitor.end(bf, 1.0f, 1.0f);
    EXPECT_EQ(bf.infer(visitor), kovarn::NORMAL);
}

} // namespace
