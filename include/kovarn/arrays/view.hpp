// View: non-owning strided window onto a block of elements.
// Element (c0, ..., cn) is at data_ + sum(ci * strides(i)); the scalar index k names the k-th
// element in the geometry's internal coordinate order. The invariant is checked wherever the
// geometry or the data pointer changes (construction, assign, assignment), so that element
// reads and queries run only their argument and bounds checks.
// The viewed storage must outlive the view; destroying a view releases only its geometry.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "kovarn/arrays/assert.hpp"
#include "kovarn/arrays/constants.hpp"
#include "kovarn/arrays/coordinate_order.hpp"
#include "kovarn/arrays/geometry.hpp"

namespace tensa {

// Empty root of the view hierarchy.
template<class E, class T>
class ViewExpression {};

template<class T, bool isConst = Mutable, class A = std::allocator<std::size_t>>
class View;

namespace tensa_detail {

// One-argument element access, chosen at compile time: integer arguments are scalar indices
// (signed ones converted to std::size_t, so a negative index fails the size check), anything
// else is an iterator over coordinates.
template<bool isIntegral>
struct AccessOperatorHelper;

template<>
struct AccessOperatorHelper<true> {
    template<class Reference, class ViewType, class Integer>
    static Reference execute(ViewType& view, const Integer index) {
        Assert(view.data_ != nullptr);
        const std::size_t i = static_cast<std::size_t>(index);
        Assert(view.geometry_.dimension() != 0 || i == 0);
        std::size_t offset = 0;
        view.indexToOffset(i, offset);
        return view.data_[offset];
    }
};

template<>
struct AccessOperatorHelper<false> {
    template<class Reference, class ViewType, class CoordinateIterator>
    static Reference execute(ViewType& view, CoordinateIterator coordinates) {
        Assert(view.data_ != nullptr);
        Assert(view.geometry_.dimension() != 0 || static_cast<std::size_t>(*coordinates) == 0);
        std::size_t offset = 0;
        view.coordinatesToOffset(coordinates, offset);
        return view.data_[offset];
    }
};

} // namespace tensa_detail

template<class T, bool isConst, class A>
class View : public ViewExpression<View<T, isConst, A>, T> {
public:
    using value_type = T;
    using ValueType = T;
    using pointer = std::conditional_t<isConst, const T*, T*>;
    using reference = std::conditional_t<isConst, const T&, T&>;
    using const_reference = const T&;
    using allocator_type = A;
    using geometry_type = tensa_detail::Geometry<A>;

    // An empty view: null data, default geometry, size 0.
    explicit View(const A& allocator = A()) : data_(nullptr), geometry_(allocator) {
        testInvariant();
    }

    // A view of data with the shape [begin, end); see assign.
    template<class ShapeIterator>
    View(ShapeIterator begin, ShapeIterator end, pointer data,
         const CoordinateOrder externalOrder = defaultOrder,
         const CoordinateOrder internalOrder = defaultOrder, const A& allocator = A())
        : data_(nullptr), geometry_(allocator) {
        assign(begin, end, data, externalOrder, internalOrder, allocator);
    }

    View(const View&) = default;
    View& operator=(const View&) = default;

    View(View&& other) noexcept : data_(other.data_), geometry_(std::move(other.geometry_)) {
        other.data_ = nullptr;
    }

    View& operator=(View&& other) noexcept {
        std::swap(data_, other.data_);
        geometry_.swap(other.geometry_);
        return *this;
    }

    ~View() = default;

    // Makes this a view of data with the shape [begin, end): memory laid out in externalOrder,
    // scalar indices enumerated in internalOrder. Throws std::runtime_error ("Assertion
    // failed.") if the element count overflows (view unchanged) or if the result breaks the
    // invariant (the new geometry and data pointer are then already in place).
    template<class ShapeIterator>
    void assign(ShapeIterator begin, ShapeIterator end, pointer data,
                const CoordinateOrder externalOrder = defaultOrder,
                const CoordinateOrder internalOrder = defaultOrder, const A& allocator = A()) {
        const geometry_type geometry(begin, end, externalOrder, internalOrder, allocator);
        geometry_ = geometry;
        data_ = data;
        testInvariant();
    }

    // Throws std::runtime_error ("Assertion failed.") on an empty view.
    std::size_t dimension() const {
        tensa_detail::Assert(data_ != nullptr);
        return geometry_.dimension();
    }

    // Number of elements; 0 for an empty view.
    std::size_t size() const noexcept { return geometry_.size(); }

    // Extent and memory stride of coordinate i. Throw std::runtime_error ("Assertion failed.")
    // on an empty view or unless i < dimension().
    std::size_t shape(const std::size_t i) const {
        tensa_detail::Assert(data_ != nullptr);
        tensa_detail::Assert(i < geometry_.dimension());
        return geometry_.shape(i);
    }

    std::size_t strides(const std::size_t i) const {
        tensa_detail::Assert(data_ != nullptr);
        tensa_detail::Assert(i < geometry_.dimension());
        return geometry_.strides(i);
    }

    bool isSimple() const { return geometry_.isSimple(); }

    CoordinateOrder coordinateOrder() const { return geometry_.coordinateOrder(); }

    // Throws std::runtime_error ("Assertion failed.") if the view is inconsistent.
    void testInvariant() const {
        if (TENSA_NO_DEBUG) {
            return;
        }
        const std::size_t d = geometry_.dimension();
        if (d == 0) {
            tensa_detail::Assert(geometry_.isSimple());
            if (data_ != nullptr) {
                tensa_detail::Assert(geometry_.size() == 1);
            }
            return;
        }
        tensa_detail::Assert(data_ != nullptr);
        const std::size_t* shape = geometry_.shapeBegin();
        const std::size_t* shapeStrides = geometry_.shapeStridesBegin();
        const std::size_t* strides = geometry_.stridesBegin();
        std::size_t product = 1;
        for (std::size_t i = 0; i < d; ++i) {
            product *= shape[i];
        }
        tensa_detail::Assert(product == geometry_.size());
        std::size_t expected = 1;
        if (geometry_.coordinateOrder() == FirstCoordinateFastest) {
            for (std::size_t i = 0; i < d; ++i) {
                tensa_detail::Assert(shapeStrides[i] == expected);
                expected *= shape[i];
            }
        } else {
            for (std::size_t i = d; i > 0; --i) {
                tensa_detail::Assert(shapeStrides[i - 1] == expected);
                expected *= shape[i - 1];
            }
        }
        if (geometry_.isSimple()) {
            for (std::size_t i = 0; i < d; ++i) {
                tensa_detail::Assert(strides[i] == shapeStrides[i]);
            }
        }
    }

    // Memory offset of the index-th element in internal order. Throws std::runtime_error
    // ("Assertion failed.") unless index < size().
    void indexToOffset(std::size_t index, std::size_t& offset) const {
        tensa_detail::Assert(index < geometry_.size());
        if (geometry_.isSimple()) {
            offset = index;
            return;
        }
        const std::size_t d = geometry_.dimension();
        const std::size_t* shapeStrides = geometry_.shapeStridesBegin();
        const std::size_t* strides = geometry_.stridesBegin();
        offset = 0;
        if (geometry_.coordinateOrder() == LastCoordinateFastest) {
            for (std::size_t i = 0; i < d; ++i) {
                offset += strides[i] * (index / shapeStrides[i]);
                index %= shapeStrides[i];
            }
        } else {
            for (std::size_t i = d; i > 0; --i) {
                offset += strides[i - 1] * (index / shapeStrides[i - 1]);
                index %= shapeStrides[i - 1];
            }
        }
    }

    // Memory offset of the coordinates read from the iterator, one per dimension. Throws
    // std::runtime_error ("Assertion failed.") unless every coordinate is below its extent
    // (negative coordinates convert to huge sizes and fail).
    template<class CoordinateIterator>
    void coordinatesToOffset(CoordinateIterator coordinates, std::size_t& offset) const {
        const std::size_t d = geometry_.dimension();
        const std::size_t* shape = geometry_.shapeBegin();
        const std::size_t* strides = geometry_.stridesBegin();
        std::size_t result = 0;
        for (std::size_t i = 0; i < d; ++i, ++coordinates) {
            const std::size_t c = static_cast<std::size_t>(*coordinates);
            tensa_detail::Assert(c < shape[i]);
            result += c * strides[i];
        }
        offset = result;
    }

    // Element at a scalar index (integer argument) or at coordinates (iterator or pointer).
    // A zero-dimensional view answers only index 0 or coordinates starting with 0. Throws
    // std::runtime_error ("Assertion failed.") on an empty view or an argument out of range.
    template<class Argument>
    reference operator()(Argument argument) {
        return tensa_detail::AccessOperatorHelper<
            std::is_integral<Argument>::value>::template execute<reference>(*this, argument);
    }

    template<class Argument>
    const_reference operator()(Argument argument) const {
        return tensa_detail::AccessOperatorHelper<
            std::is_integral<Argument>::value>::template execute<const_reference>(*this, argument);
    }

    // Element (c0, c1) of a two-dimensional view. Throws std::runtime_error ("Assertion
    // failed.") unless the view has dimension 2, c0 < shape(0) and c1 < shape(1).
    reference operator()(const std::size_t c0, const std::size_t c1) {
        return data_[offsetOf(c0, c1)];
    }

    const_reference operator()(const std::size_t c0, const std::size_t c1) const {
        return data_[offsetOf(c0, c1)];
    }

protected:
    template<bool>
    friend struct tensa_detail::AccessOperatorHelper;

    std::size_t offsetOf(const std::size_t c0, const std::size_t c1) const {
        tensa_detail::Assert(data_ != nullptr && geometry_.dimension() == 2);
        const std::size_t* shape = geometry_.shapeBegin();
        const std::size_t* strides = geometry_.stridesBegin();
        tensa_detail::Assert(c0 < shape[0] && c1 < shape[1]);
        return c0 * strides[0] + c1 * strides[1];
    }

    pointer data_; // borrowed: the viewed elements; owned by derived arrays
    geometry_type geometry_;
};

} // namespace tensa
