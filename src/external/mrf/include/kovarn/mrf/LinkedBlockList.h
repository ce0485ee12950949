#pragma once
// LinkedBlockList: a singly linked list of blocks of four item pointers, used as the neighbour
// list of one pixel of a non-grid problem. It owns its blocks, never its items.
// Iteration yields the newest block's items in insertion order, then each older (full) block's
// items in insertion order.

namespace mrfLib {

// One end of an edge of a non-grid problem, kept in the neighbour list of the other end.
struct NeighbourRecord {
  int pixel;      // the other pixel of the edge
  double weight;  // the edge weight
};

class LinkedBlockList {
 public:
  LinkedBlockList();
  ~LinkedBlockList();

  LinkedBlockList(const LinkedBlockList&) = delete;
  LinkedBlockList& operator=(const LinkedBlockList&) = delete;

  // Adds an item to the head block, allocating a new head block when the current one is full.
  // Returns false, with the list unchanged, when that block cannot be allocated.
  bool addFront(void* item);
  // Removes the item added last (the list must not be empty); frees the head block when it empties.
  // Invalidates the cursor.
  void removeFront();
  bool isEmpty() const { return m_head == nullptr; }

  // Cursor iteration: setCursorFront(); while (hasNext()) item = next();
  void setCursorFront();
  bool hasNext() const { return m_cursor != nullptr; }
  void* next();

 private:
  static constexpr unsigned char kBlockSize = 4;
  struct Block {
    void* item[kBlockSize];
    Block* next;  // the next older block
  };

  Block* m_head;              // owned, with every older block; null when empty
  unsigned char m_headCount;  // items in the head block; 4 when a new block is needed
  Block* m_cursor;            // borrowed
  unsigned char m_cursorPosition;
};

// Helpers for the optimisers that keep one list per pixel (neighbour records allocated here).

// Allocates `nPixels` empty lists; null when they cannot be allocated. Free with
// freeNeighbourLists.
LinkedBlockList* allocNeighbourLists(int nPixels);

// Adds the edge (pixel1, pixel2) with `weight`: record (pixel2, weight) at the front of pixel1's
// list, record (pixel1, weight) at the front of pixel2's list. Returns false, leaving both lists
// unchanged, when a record or block cannot be allocated. The pixels must be in range.
bool addNeighbourPair(LinkedBlockList* lists, int pixel1, int pixel2, double weight);

// Deletes every NeighbourRecord held by the `nPixels` lists, then the lists; sets `lists` to null.
// Does nothing for null.
void freeNeighbourLists(LinkedBlockList*& lists, int nPixels);

// Calls f(pixel, weight) with every record of one pixel's list, in iteration order.
template <class F>
void forEachNeighbour(LinkedBlockList& list, F f) {
  list.setCursorFront();
  while (list.hasNext()) {
    const NeighbourRecord* r = static_cast<const NeighbourRecord*>(list.next());
    f(r->pixel, r->weight);
  }
}

}  // namespace mrfLib
