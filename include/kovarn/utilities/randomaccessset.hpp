// RandomAccessSet: a set kept as a sorted vector, so that the i-th smallest key is a constant-
// time lookup and membership is a binary search. Keys are strictly ascending under COMPARE.
// Insertion is linear in the size of the set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kovarn {

template<class KEY, class COMPARE = std::less<KEY>, class ALLOC = std::allocator<KEY>>
class RandomAccessSet {
public:
    typedef KEY key_type;
    typedef KEY value_type;
    typedef COMPARE key_compare;
    typedef COMPARE value_compare;
    typedef ALLOC allocator_type;
    typedef std::vector<KEY, ALLOC> VectorType;
    typedef typename VectorType::size_type size_type;
    typedef typename VectorType::difference_type difference_type;
    typedef typename VectorType::const_reference const_reference;
    typedef typename VectorType::const_iterator const_iterator;
    typedef const_iterator iterator;

    explicit RandomAccessSet(const COMPARE& compare = COMPARE(), const ALLOC& alloc = ALLOC())
        : vector_(alloc), compare_(compare) {}

    // Inserts key unless an equal key is present. Returns the position of the key and whether
    // it was inserted.
    std::pair<const_iterator, bool> insert(const KEY& key) {
        typename VectorType::iterator position =
            std::lower_bound(vector_.begin(), vector_.end(), key, compare_);
        if (position == vector_.end() || compare_(key, *position)) {
            position = vector_.insert(position, key);
            return std::make_pair(const_iterator(position), true);
        }
        return std::make_pair(const_iterator(position), false);
    }

    size_type size() const noexcept { return vector_.size(); }
    bool empty() const noexcept { return vector_.empty(); }

    // The i-th smallest key; i must be below size() (unchecked).
    const_reference operator[](size_type i) const { return vector_[i]; }

    const_iterator begin() const noexcept { return vector_.begin(); }
    const_iterator end() const noexcept { return vector_.end(); }

    // First position whose key is not less than key.
    const_iterator lower_bound(const KEY& key) const {
        return std::lower_bound(vector_.begin(), vector_.end(), key, compare_);
    }

    // Position of the key equal to key, or end().
    const_iterator find(const KEY& key) const {
        const_iterator position = lower_bound(key);
        if (position != vector_.end() && !compare_(key, *position)) {
            return position;
        }
        return vector_.end();
    }

    size_type count(const KEY& key) const { return find(key) == end() ? 0 : 1; }

    void clear() noexcept { vector_.clear(); }
    void reserve(size_type n) { vector_.reserve(n); }

private:
    VectorType vector_;
    COMPARE compare_;
};

} // namespace kovarn
