// Tensa: multi-dimensional array that owns its elements; a View whose storage it allocates.
// A non-empty Tensa owns exactly size() contiguous elements and is always simple (memory order
// equals scalar-index order). Copies are deep; assignment reallocates the elements only when
// the element count changes; a moved-from array is empty.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "kovarn/arrays/assert.hpp"
#include "kovarn/arrays/constants.hpp"
#include "kovarn/arrays/coordinate_order.hpp"
#include "kovarn/arrays/geometry.hpp"
#include "kovarn/arrays/view.hpp"

namespace tensa {

template<class T, class A = std::allocator<std::size_t>>
class Tensa : public View<T, Mutable, A> {
    using Base = View<T, Mutable, A>;

public:
    using typename Base::const_reference;
    using typename Base::pointer;
    using typename Base::reference;
    using typename Base::value_type;
    using data_allocator_type = typename std::allocator_traits<A>::template rebind_alloc<T>;

    // An empty array: null data, size 0.
    explicit Tensa(const A& allocator = A()) : Base(allocator), dataAllocator_(allocator) {}

    // An array of the shape [begin, end) with every element set to value, laid out in order.
    // An empty range gives a scalar (dimension 0, one element). Throws std::runtime_error
    // ("Assertion failed.") if an extent is 0 or the element count overflows std::size_t.
    template<class ShapeIterator>
    Tensa(ShapeIterator begin, ShapeIterator end, const T& value = T(),
          const CoordinateOrder order = defaultOrder, const A& allocator = A())
        : Base(allocator), dataAllocator_(allocator) {
        std::size_t count = 0;
        const bool fits = tensa_detail::elementCount(begin, end, count);
        tensa_detail::Assert(fits && count != 0);
        allocateAndAssign(begin, end, count, value, order);
        testInvariant();
    }

    Tensa(const Tensa& other)
        : Base(other.geometry_.get_allocator()),
          dataAllocator_(
              std::allocator_traits<data_allocator_type>::select_on_container_copy_construction(
                  other.dataAllocator_)) {
        other.testInvariant();
        pointer copy = nullptr;
        if (other.data_ != nullptr) {
            copy = allocateCopy(other.data_, other.size());
        }
        try {
            this->geometry_ = other.geometry_;
        } catch (...) {
            release(copy, other.size());
            throw;
        }
        this->data_ = copy;
        testInvariant();
    }

    Tensa(Tensa&& other) noexcept : Base(std::move(other)), dataAllocator_(other.dataAllocator_) {}

    // Takes the shape and elements of other. Throws std::bad_alloc if storage for a changed
    // element count cannot be allocated; this array is then unchanged.
    Tensa& operator=(const Tensa& other) {
        testInvariant();
        other.testInvariant();
        if (this == &other) {
            return *this;
        }
        const std::size_t oldCount = this->size();
        if (other.data_ != nullptr) {
            pointer fresh = nullptr;
            if (this->data_ == nullptr || oldCount != other.size()) {
                fresh = allocateCopy(other.data_, other.size());
            }
            try {
                this->geometry_ = other.geometry_;
            } catch (...) {
                release(fresh, other.size());
                throw;
            }
            if (fresh != nullptr) {
                release(this->data_, oldCount);
                this->data_ = fresh;
            } else {
                for (std::size_t k = 0; k < oldCount; ++k) {
                    this->data_[k] = other.data_[k];
                }
            }
        } else {
            this->geometry_ = other.geometry_;
            release(this->data_, oldCount);
            this->data_ = nullptr;
        }
        testInvariant();
        return *this;
    }

    Tensa& operator=(Tensa&& other) noexcept {
        std::swap(this->data_, other.data_);
        this->geometry_.swap(other.geometry_);
        std::swap(dataAllocator_, other.dataAllocator_);
        return *this;
    }

    ~Tensa() { release(this->data_, this->size()); }

    // The view's invariant, then: the geometry is simple. Throws std::runtime_error
    // ("Assertion failed.") otherwise.
    void testInvariant() const {
        Base::testInvariant();
        tensa_detail::Assert(this->geometry_.isSimple());
    }

protected:
    // For an empty array: allocates count elements set to value and gives them the shape
    // [begin, end) in order (as both memory and index order). On failure the array stays empty.
    template<class ShapeIterator>
    void allocateAndAssign(ShapeIterator begin, ShapeIterator end, const std::size_t count,
                           const T& value, const CoordinateOrder order) {
        pointer storage = allocateFilled(count, value);
        try {
            Base::assign(begin, end, storage, order, order, this->geometry_.get_allocator());
        } catch (...) {
            this->data_ = nullptr;
            this->geometry_ = typename Base::geometry_type(this->geometry_.get_allocator());
            release(storage, count);
            throw;
        }
    }

    data_allocator_type dataAllocator_;

private:
    using DataTraits = std::allocator_traits<data_allocator_type>;

    pointer allocateFilled(const std::size_t count, const T& value) {
        pointer storage = DataTraits::allocate(dataAllocator_, count);
        std::size_t built = 0;
        try {
            for (; built < count; ++built) {
                DataTraits::construct(dataAllocator_, storage + built, value);
            }
        } catch (...) {
            destroy(storage, built);
            DataTraits::deallocate(dataAllocator_, storage, count);
            throw;
        }
        return storage;
    }

    pointer allocateCopy(const T* source, const std::size_t count) {
        pointer storage = DataTraits::allocate(dataAllocator_, count);
        std::size_t built = 0;
        try {
            for (; built < count; ++built) {
                DataTraits::construct(dataAllocator_, storage + built, source[built]);
            }
        } catch (...) {
            destroy(storage, built);
            DataTraits::deallocate(dataAllocator_, storage, count);
            throw;
        }
        return storage;
    }

    void destroy(pointer storage, const std::size_t count) noexcept {
        for (std::size_t k = 0; k < count; ++k) {
            DataTraits::destroy(dataAllocator_, storage + k);
        }
    }

    void release(pointer storage, const std::size_t count) noexcept {
        if (storage != nullptr) {
            destroy(storage, count);
            DataTraits::deallocate(dataAllocator_, storage, count);
        }
    }
};

} // namespace tensa
