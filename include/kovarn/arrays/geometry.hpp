// Geometry: shape and strides of a view. Extents, shape strides and memory strides live in one
// owned block of 3 x dimension sizes. Memory strides follow the external coordinate order (how
// elements lie in memory), shape strides the internal order (how a scalar index enumerates
// them); the geometry is simple when both agree, so that a scalar index is a memory offset.
// The product of the non-zero extents always fits in std::size_t, so no stride or size wraps.
#pragma once

#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "kovarn/arrays/assert.hpp"
#include "kovarn/arrays/coordinate_order.hpp"

namespace tensa {
namespace tensa_detail {

// Writes one stride per extent of [begin, end) to strides: the fastest coordinate has stride 1,
// each further one the product of the extents that vary faster. Random-access iterators.
// Throws std::runtime_error ("Assertion failed.") if the shape range is empty.
template<class ShapeIterator, class StridesIterator>
inline void stridesFromShape(ShapeIterator begin, ShapeIterator end, StridesIterator strides,
                             const CoordinateOrder order) {
    Assert(begin != end);
    const std::size_t d = static_cast<std::size_t>(std::distance(begin, end));
    if (order == LastCoordinateFastest) {
        strides[d - 1] = 1;
        for (std::size_t k = d - 1; k > 0; --k) {
            strides[k - 1] = strides[k] * static_cast<std::size_t>(begin[k]);
        }
    } else {
        strides[0] = 1;
        for (std::size_t k = 1; k < d; ++k) {
            strides[k] = strides[k - 1] * static_cast<std::size_t>(begin[k - 1]);
        }
    }
}

// a * b into product; false (product untouched) when the result does not fit in std::size_t.
inline bool multiplyWithoutOverflow(const std::size_t a, const std::size_t b,
                                    std::size_t& product) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) {
        return false;
    }
    product = a * b;
    return true;
}

// Element count of a shape: the product of its extents (1 for an empty range). Returns false
// when the product of the non-zero extents overflows std::size_t; that bound also covers every
// stride of the shape, whatever the coordinate order.
template<class ShapeIterator>
inline bool elementCount(ShapeIterator begin, ShapeIterator end, std::size_t& count) {
    std::size_t nonZeroProduct = 1;
    bool hasZero = false;
    for (; begin != end; ++begin) {
        const std::size_t extent = static_cast<std::size_t>(*begin);
        if (extent == 0) {
            hasZero = true;
        } else if (!multiplyWithoutOverflow(nonZeroProduct, extent, nonZeroProduct)) {
            return false;
        }
    }
    count = hasZero ? 0 : nonZeroProduct;
    return true;
}

template<class A = std::allocator<std::size_t>>
class Geometry {
    static_assert(std::is_same<typename std::allocator_traits<A>::value_type, std::size_t>::value,
                  "Geometry needs an allocator of std::size_t values");
    using Traits = std::allocator_traits<A>;

public:
    using allocator_type = A;

    // The default geometry: no block, dimension 0, size 0, FirstCoordinateFastest, simple.
    explicit Geometry(const A& allocator = A()) noexcept(noexcept(A(allocator)))
        : allocator_(allocator) {}

    // Geometry of the shape [begin, end) (forward iterators over extents). An empty range gives
    // a scalar: dimension 0, size 1. Throws std::runtime_error ("Assertion failed.") if the
    // element count overflows std::size_t; std::bad_alloc if the block cannot be allocated.
    template<class ShapeIterator>
    Geometry(ShapeIterator begin, ShapeIterator end, const CoordinateOrder externalOrder,
             const CoordinateOrder internalOrder, const A& allocator = A())
        : allocator_(allocator), coordinateOrder_(internalOrder) {
        std::size_t count = 0;
        Assert(elementCount(begin, end, count));
        const std::size_t d = static_cast<std::size_t>(std::distance(begin, end));
        size_ = 1;
        if (d > 0) {
            allocateBlock(d);
            dimension_ = d;
            isSimple_ = (externalOrder == internalOrder);
            std::size_t k = 0;
            for (ShapeIterator it = begin; it != end; ++it, ++k) {
                shape_[k] = static_cast<std::size_t>(*it);
            }
            size_ = count;
            stridesFromShape(shape_, shape_ + d, strides_, externalOrder);
            stridesFromShape(shape_, shape_ + d, shapeStrides_, internalOrder);
        }
    }

    Geometry(const Geometry& other)
        : allocator_(Traits::select_on_container_copy_construction(other.allocator_)) {
        if (other.dimension_ > 0) {
            allocateBlock(other.dimension_);
            dimension_ = other.dimension_;
        }
        copyValuesFrom(other);
    }

    Geometry(Geometry&& other) noexcept : allocator_(other.allocator_) { swap(other); }

    // Copies extents, strides, size, order and the simple flag. The block is reallocated only
    // when the dimensions differ; on an allocation failure this geometry is unchanged.
    Geometry& operator=(const Geometry& other) {
        if (this == &other) {
            return *this;
        }
        if (dimension_ != other.dimension_) {
            std::size_t* block = nullptr;
            if (other.dimension_ > 0) {
                block = Traits::allocate(allocator_, 3 * other.dimension_);
            }
            releaseBlock();
            setBlock(block, other.dimension_);
            dimension_ = other.dimension_;
        }
        copyValuesFrom(other);
        return *this;
    }

    Geometry& operator=(Geometry&& other) noexcept {
        swap(other);
        return *this;
    }

    ~Geometry() { releaseBlock(); }

    void swap(Geometry& other) noexcept {
        using std::swap;
        swap(allocator_, other.allocator_);
        swap(shape_, other.shape_);
        swap(shapeStrides_, other.shapeStrides_);
        swap(strides_, other.strides_);
        swap(dimension_, other.dimension_);
        swap(size_, other.size_);
        swap(coordinateOrder_, other.coordinateOrder_);
        swap(isSimple_, other.isSimple_);
    }

    A get_allocator() const { return allocator_; }

    std::size_t dimension() const noexcept { return dimension_; }
    std::size_t size() const noexcept { return size_; }
    bool isSimple() const noexcept { return isSimple_; }
    CoordinateOrder coordinateOrder() const noexcept { return coordinateOrder_; }

    // Indexed accessors; each throws std::runtime_error ("Assertion failed.") unless
    // i < dimension().
    std::size_t shape(const std::size_t i) const {
        Assert(i < dimension_);
        return shape_[i];
    }
    std::size_t shapeStrides(const std::size_t i) const {
        Assert(i < dimension_);
        return shapeStrides_[i];
    }
    std::size_t strides(const std::size_t i) const {
        Assert(i < dimension_);
        return strides_[i];
    }

    // For the array library's own use.
    const std::size_t* shapeBegin() const noexcept { return shape_; }
    const std::size_t* shapeEnd() const noexcept { return shape_ + dimension_; }
    const std::size_t* stridesBegin() const noexcept { return strides_; }
    const std::size_t* shapeStridesBegin() const noexcept { return shapeStrides_; }
    std::size_t& shape(const std::size_t i) {
        Assert(i < dimension_);
        return shape_[i];
    }
    std::size_t& size() noexcept { return size_; }

private:
    void setBlock(std::size_t* block, const std::size_t d) noexcept {
        shape_ = block;
        shapeStrides_ = block == nullptr ? nullptr : block + d;
        strides_ = block == nullptr ? nullptr : block + 2 * d;
    }

    void allocateBlock(const std::size_t d) { setBlock(Traits::allocate(allocator_, 3 * d), d); }

    void releaseBlock() noexcept {
        if (shape_ != nullptr) {
            Traits::deallocate(allocator_, shape_, 3 * dimension_);
        }
        setBlock(nullptr, 0);
    }

    // Dimensions already agree.
    void copyValuesFrom(const Geometry& other) noexcept {
        for (std::size_t k = 0; k < 3 * dimension_; ++k) {
            shape_[k] = other.shape_[k];
        }
        size_ = other.size_;
        coordinateOrder_ = other.coordinateOrder_;
        isSimple_ = other.isSimple_;
    }

    A allocator_;
    std::size_t* shape_ = nullptr;        // owned: start of the block of 3 x dimension_ values
    std::size_t* shapeStrides_ = nullptr; // borrowed: shape_ + dimension_
    std::size_t* strides_ = nullptr;      // borrowed: shape_ + 2 x dimension_
    std::size_t dimension_ = 0;
    std::size_t size_ = 0;
    CoordinateOrder coordinateOrder_ = FirstCoordinateFastest;
    bool isSimple_ = true;
};

} // namespace tensa_detail
} // namespace tensa
