#pragma once
// DBlock: a free-list allocator of fixed-size items, grown in blocks of `size` items.
// Items are handed out from the free list and returned to it with Delete; memory goes back
// to the system only when the allocator is destroyed. A failed block allocation reports
// "Not enough memory!" through the error function (when given) and ends the process (status 1).

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "kovarn/mrf/mrf.h"

namespace mrfLib {

template <class Type>
class DBlock {
  static_assert(std::is_trivial<Type>::value, "DBlock items are reused without construction");

 public:
  typedef void (*ErrorFunction)(const char*);

  DBlock(int size, ErrorFunction errorFunction = nullptr)
      : m_blockSize(size > 0 ? size : 1),
        m_firstBlock(nullptr),
        m_firstFree(nullptr),
        m_errorFunction(errorFunction) {}

  ~DBlock() {
    while (m_firstBlock != nullptr) {
      Item* previous = m_firstBlock[0].nextFree;
      delete[] m_firstBlock;
      m_firstBlock = previous;
    }
  }

  DBlock(const DBlock&) = delete;
  DBlock& operator=(const DBlock&) = delete;

  // Returns uninitialised storage for one item; the caller sets every field it reads.
  Type* New() {
    if (m_firstFree == nullptr) {
      // Slot 0 links the block to the previous one; slots 1..size are the items.
      Item* block = allocArray<Item>(static_cast<std::size_t>(m_blockSize) + 1);
      if (block == nullptr) {
        if (m_errorFunction != nullptr) m_errorFunction("Not enough memory!");
        std::exit(1);
      }
      block[0].nextFree = m_firstBlock;
      m_firstBlock = block;
      Item* items = block + 1;
      for (int k = 0; k < m_blockSize - 1; ++k) items[k].nextFree = &items[k + 1];
      items[m_blockSize - 1].nextFree = nullptr;
      m_firstFree = items;
    }
    Item* item = m_firstFree;
    m_firstFree = item->nextFree;
    return &item->value;
  }

  // Returns an item obtained from New to the free list.
  void Delete(Type* item) {
    Item* slot = reinterpret_cast<Item*>(item);
    slot->nextFree = m_firstFree;
    m_firstFree = slot;
  }

 private:
  union Item {
    Type value;
    Item* nextFree;
  };

  int m_blockSize;
  Item* m_firstBlock;  // owned, newest first
  Item* m_firstFree;   // borrowed from the blocks
  ErrorFunction m_errorFunction;
};

}  // namespace mrfLib
