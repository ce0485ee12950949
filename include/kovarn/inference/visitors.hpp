#pragma once
// Visitors: the hooks an inference algorithm calls while it runs.
// An algorithm's infer(visitor) calls begin once before the first step, the call
// operator after steps and end once at the end, each with the algorithm itself and
// optionally two values. A call operator may return bool: false asks the algorithm to stop
// after the current step (see visitStep). All visitors here are stateless and resolved at
// compile time.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <iostream>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovarn/utilities/progress.hpp"

namespace kovarn {

// Calls visitor(args...) after a step and tells whether the algorithm may go on: true unless the
// call operator returns a bool that is false. A visitor returning void never stops anything.
template<class VISITOR, class... ARGS>
bool visitStep(VISITOR& visitor, ARGS&&... args) {
    typedef decltype(visitor(std::forward<ARGS>(args)...)) Result;
    if constexpr (std::is_void<Result>::value) {
        visitor(std::forward<ARGS>(args)...);
        return true;
    } else {
        return static_cast<bool>(visitor(std::forward<ARGS>(args)...));
    }
}

namespace detail_visitor {

// Tag selecting the behaviour that does nothing.
struct EmptyVisitor {};

// The behaviour of a visitor; specialised per tag.
template<class INFERENCE_TYPE, class TAG>
class VisitorImplementation;

template<class INFERENCE_TYPE>
class VisitorImplementation<INFERENCE_TYPE, EmptyVisitor> {
public:
    void beginVisit(const INFERENCE_TYPE&) const {}
    void visit(const INFERENCE_TYPE&) const {}
    void endVisit(const INFERENCE_TYPE&) const {}

    template<class A, class B>
    void beginVisit(const A&, const B&) const {}
    template<class A, class B>
    void visit(const A&, const B&) const {}
    template<class A, class B>
    void endVisit(const A&, const B&) const {}
};

// Front end of a visitor: forwards either the inference object or the two values
// to the implementation of its tag, which it holds as a private base (no data members).
template<class INFERENCE_TYPE, class TAG>
class Visitor : private VisitorImplementation<INFERENCE_TYPE, TAG> {
    typedef VisitorImplementation<INFERENCE_TYPE, TAG> ImplementationType;

public:
    void begin(const INFERENCE_TYPE& inf) const { implementation().beginVisit(inf); }
    void operator()(const INFERENCE_TYPE& inf) const { implementation().visit(inf); }
    void end(const INFERENCE_TYPE& inf) const { implementation().endVisit(inf); }

    template<class A, class B>
    void begin(const INFERENCE_TYPE&, const A& a, const B& b) const {
        implementation().beginVisit(a, b);
    }
    template<class A, class B>
    void operator()(const INFERENCE_TYPE&, const A& a, const B& b) const {
        implementation().visit(a, b);
    }
    template<class A, class B>
    void end(const INFERENCE_TYPE&, const A& a, const B& b) const {
        implementation().endVisit(a, b);
    }

private:
    const ImplementationType& implementation() const { return *this; }
};

} // namespace detail_visitor

template<class INFERENCE_TYPE>
class EmptyVisitorBase
    : public detail_visitor::Visitor<INFERENCE_TYPE, detail_visitor::EmptyVisitor> {};

// The visitor that infer() without arguments uses.
template<class INFERENCE_TYPE>
class EmptyVisitor : public EmptyVisitorBase<INFERENCE_TYPE> {};

// TimingVisitor: records, at every step, the step number (from 1), the seconds since begin
// (steady clock), the algorithm's value() and bound(). Prints one line every printEvery steps
// (0: never) and asks the algorithm to stop once timeLimit seconds have passed or the relative gap
// (value - bound) / max(|value|, 1) is at most gapLimit (a fraction). A gap is only known with a
// finite value and bound.
template<class INFERENCE_TYPE>
class TimingVisitor {
public:
    typedef typename INFERENCE_TYPE::ValueType ValueType;
    enum StopReason { NONE = 0, TIME_LIMIT = 1, GAP = 2 };

    explicit TimingVisitor(const std::size_t printEvery = 0,
                           const double timeLimit = std::numeric_limits<double>::infinity(),
                           const double gapLimit = 0.0, std::ostream& out = std::cerr)
        : printEvery_(printEvery), timeLimit_(timeLimit), gapLimit_(gapLimit), out_(&out) {}

    // Starts the clock and forgets earlier records.
    void begin(const INFERENCE_TYPE&) {
        start_ = std::chrono::steady_clock::now();
        steps_.clear();
        seconds_.clear();
        values_.clear();
        bounds_.clear();
        stopReason_ = NONE;
    }

    // Records the step; false asks the algorithm to stop.
    bool operator()(const INFERENCE_TYPE& inf) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const ValueType value = inf.value();
        const ValueType bound = inf.bound();
        steps_.push_back(steps_.size() + 1);
        seconds_.push_back(elapsed);
        values_.push_back(value);
        bounds_.push_back(bound);
        const double gap = relativeGap(value, bound);
        if (printEvery_ != 0 && steps_.back() % printEvery_ == 0) {
            printProgress(*out_,
                          Progress{steps_.back(), static_cast<double>(value),
                                   static_cast<double>(bound), elapsed});
        }
        if (elapsed >= timeLimit_) {
            stopReason_ = TIME_LIMIT;
        } else if (gap <= gapLimit_) {
            stopReason_ = GAP;
        }
        return stopReason_ == NONE;
    }

    void end(const INFERENCE_TYPE&) {}

    // The forms with two numbers ignore the numbers.
    template<class A, class B>
    void begin(const INFERENCE_TYPE& inf, const A&, const B&) {
        begin(inf);
    }
    template<class A, class B>
    bool operator()(const INFERENCE_TYPE& inf, const A&, const B&) {
        return (*this)(inf);
    }
    template<class A, class B>
    void end(const INFERENCE_TYPE&, const A&, const B&) {}

    const std::vector<std::size_t>& steps() const { return steps_; }
    const std::vector<double>& seconds() const { return seconds_; }
    const std::vector<ValueType>& values() const { return values_; }
    const std::vector<ValueType>& bounds() const { return bounds_; }
    StopReason stopReason() const { return stopReason_; }

private:
    std::size_t printEvery_;
    double timeLimit_;
    double gapLimit_;
    std::ostream* out_; // borrowed
    std::chrono::steady_clock::time_point start_{std::chrono::steady_clock::now()};
    std::vector<std::size_t> steps_;
    std::vector<double> seconds_;
    std::vector<ValueType> values_;
    std::vector<ValueType> bounds_;
    StopReason stopReason_ = NONE;
};

} // namespace kovarn
