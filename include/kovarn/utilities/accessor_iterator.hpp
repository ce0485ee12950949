// AccessorIterator: a random-access iterator over any accessor that offers size(),
// operator[](i) (returning its value_type by value) and operator==. Positions are clamped to
// [0, size()], so walking past either end stays at that end. Comparing or subtracting
// iterators over different accessors fails a check. Values are returned by value.
#pragma once

#include <cstddef>
#include <iterator>

#include "kovarn/utilities/assert.hpp"

namespace kovarn {

template<class ACCESSOR, bool IS_CONST = true>
class AccessorIterator {
public:
    typedef ACCESSOR AccessorType;
    typedef std::random_access_iterator_tag iterator_category;
    typedef typename ACCESSOR::value_type value_type;
    typedef std::ptrdiff_t difference_type;
    typedef void pointer;
    // Values are computed by the accessor, so they are handed out by value.
    typedef value_type reference;

    AccessorIterator() : accessor_(), index_(0) {}
    AccessorIterator(const ACCESSOR& accessor, std::size_t index)
        : accessor_(accessor), index_(index) {}

    // Throws std::runtime_error at the end of the sequence.
    value_type operator*() const {
        KOVARN_ASSERT(index_ < accessor_.size());
        return accessor_[index_];
    }

    value_type operator[](difference_type n) const {
        AccessorIterator it(*this);
        it += n;
        return *it;
    }

    AccessorIterator& operator++() {
        if (index_ < accessor_.size()) {
            ++index_;
        }
        testInvariant();
        return *this;
    }

    AccessorIterator operator++(int) {
        if (index_ < accessor_.size()) {
            AccessorIterator copy(*this);
            ++index_;
            testInvariant();
            return copy;
        }
        return *this;
    }

    AccessorIterator& operator--() {
        if (index_ > 0) {
            --index_;
        }
        testInvariant();
        return *this;
    }

    AccessorIterator operator--(int) {
        AccessorIterator copy(*this);
        --*this;
        return copy;
    }

    // Moves by n positions, clamped to [0, size()].
    AccessorIterator& operator+=(difference_type n) {
        if (n >= 0) {
            forward(static_cast<std::size_t>(n));
        } else {
            backward(magnitude(n));
        }
        testInvariant();
        return *this;
    }

    AccessorIterator& operator-=(difference_type n) {
        if (n >= 0) {
            backward(static_cast<std::size_t>(n));
        } else {
            forward(magnitude(n));
        }
        testInvariant();
        return *this;
    }

    friend AccessorIterator operator+(AccessorIterator it, difference_type n) { return it += n; }
    friend AccessorIterator operator+(difference_type n, AccessorIterator it) { return it += n; }
    friend AccessorIterator operator-(AccessorIterator it, difference_type n) { return it -= n; }

    // Throws std::runtime_error when the iterators walk different sequences.
    difference_type operator-(const AccessorIterator& it) const {
        KOVARN_ASSERT(this->accessor_ == it.accessor_);
        return static_cast<difference_type>(index_) - static_cast<difference_type>(it.index_);
    }

    bool operator!=(const AccessorIterator& it) const {
        KOVARN_ASSERT(it.accessor_ == accessor_);
        return index_ != it.index_;
    }
    bool operator==(const AccessorIterator& it) const { return !(*this != it); }
    bool operator<(const AccessorIterator& it) const { return *this - it < 0; }
    bool operator>(const AccessorIterator& it) const { return *this - it > 0; }
    bool operator<=(const AccessorIterator& it) const { return *this - it <= 0; }
    bool operator>=(const AccessorIterator& it) const { return *this - it >= 0; }

    std::size_t index() const noexcept { return index_; }
    const ACCESSOR& accessor() const noexcept { return accessor_; }

    void testInvariant() const { KOVARN_ASSERT(index_ <= accessor_.size()); }

private:
    // |n| for a negative n, without overflow at the smallest difference.
    static std::size_t magnitude(difference_type n) {
        return static_cast<std::size_t>(-(n + 1)) + 1;
    }

    void forward(std::size_t step) {
        const std::size_t size = accessor_.size();
        index_ = step > size - index_ ? size : index_ + step;
    }

    void backward(std::size_t step) { index_ = step > index_ ? 0 : index_ - step; }

    ACCESSOR accessor_;
    std::size_t index_;
};

} // namespace kovarn
