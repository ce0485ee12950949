#pragma once
// Visitors: the hooks an inference algorithm calls while it runs.
// An algorithm's infer(visitor) calls begin once before the first step, the call
// operator after steps and end once at the end, each with the algorithm itself and
// optionally two values. A call operator may return bool: false asks the algorithm to stop
// after the current step (see visitStep). All visitors here are stateless and resolved at
// compile time.

#include <type_traits>
#include <utility>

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

} // namespace kovarn
