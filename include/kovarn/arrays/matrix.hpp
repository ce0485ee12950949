// Matrix: two-dimensional Tensa with shape (m, n). A zero extent gives an empty matrix;
// element (c0, c1) is read with the two-coordinate operator().
#pragma once

#include <cstddef>
#include <memory>

#include "kovarn/arrays/assert.hpp"
#include "kovarn/arrays/constants.hpp"
#include "kovarn/arrays/coordinate_order.hpp"
#include "kovarn/arrays/geometry.hpp"
#include "kovarn/arrays/tensa.hpp"
#include "kovarn/arrays/view.hpp"

namespace tensa {

template<class T, class A = std::allocator<std::size_t>>
class Matrix : public Tensa<T, A> {
    using Base = Tensa<T, A>;

public:
    explicit Matrix(const A& allocator = A()) : Base(allocator) { testInvariant(); }

    // An m x n matrix with every element set to value, laid out in order; empty when m or n is
    // 0. Throws std::runtime_error ("Assertion failed.") if m x n overflows std::size_t.
    Matrix(const std::size_t m, const std::size_t n, const T& value = T(),
           const CoordinateOrder order = defaultOrder, const A& allocator = A())
        : Base(allocator) {
        if (m > 0 && n > 0) {
            std::size_t count = 0;
            tensa_detail::Assert(tensa_detail::multiplyWithoutOverflow(m, n, count));
            const std::size_t shape[2] = {m, n};
            this->allocateAndAssign(shape, shape + 2, count, value, order);
        }
        testInvariant();
    }

    Matrix(const Matrix& other) : Base(other) { testInvariant(); }
    Matrix(Matrix&&) noexcept = default;

    // The target takes the source's shape, whatever its own was.
    Matrix& operator=(const Matrix& other) {
        other.testInvariant();
        Base::operator=(other);
        testInvariant();
        return *this;
    }

    Matrix& operator=(Matrix&&) noexcept = default;
    ~Matrix() = default;

    // The view's invariant, then: empty, or simple with dimension 2.
    void testInvariant() const {
        View<T, Mutable, A>::testInvariant();
        tensa_detail::Assert(this->data_ == nullptr ||
                             (this->geometry_.isSimple() && this->geometry_.dimension() == 2));
    }
};

} // namespace tensa
