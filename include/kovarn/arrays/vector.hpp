// Vector: one-dimensional Tensa. Length 0 gives an empty vector; otherwise it owns n elements.
#pragma once

#include <cstddef>
#include <memory>

#include "kovarn/arrays/assert.hpp"
#include "kovarn/arrays/constants.hpp"
#include "kovarn/arrays/tensa.hpp"
#include "kovarn/arrays/view.hpp"

namespace tensa {

template<class T, class A = std::allocator<std::size_t>>
class Vector : public Tensa<T, A> {
    using Base = Tensa<T, A>;

public:
    using typename Base::const_reference;
    using typename Base::reference;

    explicit Vector(const A& allocator = A()) : Base(allocator) { testInvariant(); }

    // n elements set to value; n == 0 gives an empty vector.
    explicit Vector(const std::size_t n, const T& value = T(), const A& allocator = A())
        : Base(allocator) {
        if (n > 0) {
            const std::size_t shape[1] = {n};
            this->allocateAndAssign(shape, shape + 1, n, value, defaultOrder);
        }
        testInvariant();
    }

    Vector(const Vector& other) : Base(other) { testInvariant(); }
    Vector(Vector&&) noexcept = default;

    Vector& operator=(const Vector& other) {
        other.testInvariant();
        Base::operator=(other);
        testInvariant();
        return *this;
    }

    Vector& operator=(Vector&&) noexcept = default;
    ~Vector() = default;

    // Throws std::runtime_error ("Assertion failed.") unless i < size().
    reference operator[](const std::size_t i) { return (*this)(i); }

    const_reference operator[](const std::size_t i) const { return (*this)(i); }

    // The view's invariant, then: empty, or simple with dimension 1.
    void testInvariant() const {
        View<T, Mutable, A>::testInvariant();
        tensa_detail::Assert(this->data_ == nullptr ||
                             (this->geometry_.isSimple() && this->geometry_.dimension() == 1));
    }
};

} // namespace tensa
