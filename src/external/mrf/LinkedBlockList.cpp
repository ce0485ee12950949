// LinkedBlockList: blocks of four item pointers; the neighbour-list helpers of non-grid problems.

#include "kovarn/mrf/LinkedBlockList.h"

#include "kovarn/mrf/mrf.h"

namespace mrfLib {

// Keeps untyped pointers in a chain of fixed-size blocks, newest block first, and builds neighbour
// lists from it. Only the head block may be partly filled, up to m_headCount. An empty list has a
// null head and m_headCount at kBlockSize, which makes the first insertion allocate a block. The
// list frees its blocks but not the items, so freeNeighbourLists deletes the records that
// addNeighbourPair created. Reading uses one cursor kept in the list: setCursorFront first, then
// next for as long as hasNext holds.
LinkedBlockList::LinkedBlockList()
    : m_head(nullptr), m_headCount(kBlockSize), m_cursor(nullptr), m_cursorPosition(0) {}

LinkedBlockList::~LinkedBlockList() {
  while (m_head != nullptr) {
    Block* older = m_head->next;
    delete m_head;
    m_head = older;
  }
}

// Returns false with the list unchanged if a needed block cannot be allocated.
bool LinkedBlockList::addFront(void* item) {
  if (m_headCount == kBlockSize) {
    Block* block = detail::allocationAllowed() ? new (std::nothrow) Block : nullptr;
    if (block == nullptr) {
      return false;
    }
    block->next = m_head;
    m_head = block;
    m_headCount = 0;
  }
  m_head->item[m_headCount] = item;
  ++m_headCount;
  return true;
}

// Needs a non-empty list. It drops the item added last without deleting it, so the caller still
// has to.
void LinkedBlockList::removeFront() {
  --m_headCount;
  if (m_headCount == 0) {
    Block* older = m_head->next;
    delete m_head;
    m_head = older;
    m_headCount = kBlockSize;  // older blocks are always full
  }
}

void LinkedBlockList::setCursorFront() {
  m_cursor = m_head;
  m_cursorPosition = 0;
}

void* LinkedBlockList::next() {
  void* item = m_cursor->item[m_cursorPosition];
  ++m_cursorPosition;
  // The head ends at m_headCount, older blocks at kBlockSize. Six items in blocks of four come out
  // as 5, 6, 1, 2, 3, 4.
  if ((m_cursor == m_head && m_cursorPosition == m_headCount) || m_cursorPosition == kBlockSize) {
    m_cursor = m_cursor->next;
    m_cursorPosition = 0;
  }
  return item;
}

LinkedBlockList* allocNeighbourLists(int nPixels) {
  return allocArray<LinkedBlockList>(elementCount(nPixels));
}

namespace {
NeighbourRecord* newRecord(int pixel, double weight) {
  return detail::allocationAllowed() ? new (std::nothrow) NeighbourRecord{pixel, weight} : nullptr;
}
}  // namespace

bool addNeighbourPair(LinkedBlockList* lists, int pixel1, int pixel2, double weight) {
  NeighbourRecord* toSecond = newRecord(pixel2, weight);
  NeighbourRecord* toFirst = newRecord(pixel1, weight);
  // The first list is touched only once both records exist. Deleting a null record has no effect,
  // so one exit serves all three failures.
  if (toSecond == nullptr || toFirst == nullptr || !lists[pixel1].addFront(toSecond)) {
    delete toSecond;
    delete toFirst;
    return false;
  }
  if (!lists[pixel2].addFront(toFirst)) {
    // Undo the first insertion so that no half edge is left behind.
    lists[pixel1].removeFront();
    delete toSecond;
    delete toFirst;
    return false;
  }
  return true;
}

void freeNeighbourLists(LinkedBlockList*& lists, int nPixels) {
  if (lists == nullptr) {
    return;
  }
  for (int p = 0; p < nPixels; ++p) {
    // Every record sits in exactly one list, so each is deleted once.
    lists[p].setCursorFront();
    while (lists[p].hasNext()) {
      delete static_cast<NeighbourRecord*>(lists[p].next());
    }
  }
  delete[] lists;
  lists = nullptr;
}

}  // namespace mrfLib
