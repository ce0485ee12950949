// Graph construction and the preparation step that lays the arcs out by node.
// The search itself is in maxflow.cpp.

#include "kovarn/mrf/graph.h"

#include "kovarn/mrf/mrf.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace mrfLib {

void failedCheck(const char* expression, const char* file, unsigned line, const char* function) {
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::fflush(stderr);
  std::abort();
}

Graph::Graph(ErrorFunction errorFunction)
    : m_firstNodeBlock(nullptr),
      m_lastNodeBlock(nullptr),
      m_arcs(nullptr),
      m_arcCount(0),
      m_arcCapacity(0),
      m_arcRefs(nullptr),
      m_orphanBlock(nullptr),
      m_errorFunction(errorFunction),
      flow(0.0),
      m_queueFirst{nullptr, nullptr},
      m_queueLast{nullptr, nullptr},
      m_orphanFirst(nullptr),
      m_orphanLast(nullptr),
      time(0),
      m_prepared(false) {}

Graph::~Graph() {
  while (m_firstNodeBlock != nullptr) {
    NodeBlock* next = m_firstNodeBlock->next;
    delete[] m_firstNodeBlock;
    m_firstNodeBlock = next;
  }
  std::free(m_arcs);
  delete[] m_arcRefs;
}

void Graph::fail(const char* message) const {
  if (m_errorFunction != nullptr) m_errorFunction(message);
  std::exit(1);
}

Graph::node_id Graph::add_node() {
  assert(!m_prepared);
  // The last slot of a block is the end marker of its arc ranges, never a node.
  if (m_lastNodeBlock == nullptr || m_lastNodeBlock->used == kNodeBlockSize - 1) {
    NodeBlock* block = allocArray<NodeBlock>(1);
    if (block == nullptr) fail("Not enough memory!");
    block->used = 0;
    block->next = nullptr;
    if (m_lastNodeBlock == nullptr)
      m_firstNodeBlock = block;
    else
      m_lastNodeBlock->next = block;
    m_lastNodeBlock = block;
  }
  node_st* i = &m_lastNodeBlock->nodes[m_lastNodeBlock->used++];
  i->outCount = 0;
  i->inCount = 0;
  i->parentArc = 0;
  i->nextActive = nullptr;
  i->timestamp = 0;
  i->distance = 0;
  i->inSinkTree = 0;
  i->terminalCapacity = 0.0;
  return i;
}

// Makes room for at least `count` arc records. The array doubles, so that adding arcs costs
// amortised constant time; realloc moves large arrays by remapping pages, not by copying.
void Graph::reserveArcs(std::size_t count) {
  if (count <= m_arcCapacity) return;
  std::size_t capacity = m_arcCapacity == 0 ? kFirstArcCapacity : m_arcCapacity;
  while (capacity < count) {
    if (capacity > SIZE_MAX / 2 / sizeof(arc_st)) fail("Not enough memory!");
    capacity *= 2;
  }
  void* grown =
      detail::allocationAllowed() ? std::realloc(m_arcs, capacity * sizeof(arc_st)) : nullptr;
  if (grown == nullptr) fail("Not enough memory!");
  m_arcs = static_cast<arc_st*>(grown);
  m_arcCapacity = capacity;
}

void Graph::add_edge(node_id from, node_id to, double cap, double revCap) {
  assert(!m_prepared);
  assert(from != to);
  assert(cap >= 0 && revCap >= 0);
  if (m_arcCount == m_arcCapacity) reserveArcs(m_arcCount + 1);
  node_st* i = static_cast<node_st*>(from);
  node_st* j = static_cast<node_st*>(to);
  arc_st& a = m_arcs[m_arcCount++];
  a.tail = i;
  a.head = j;
  a.r_cap = cap;
  a.r_rev_cap = revCap;
  ++i->outCount;
  ++j->inCount;
}

void Graph::add_tweights(node_id id, double capSource, double capSink) {
  node_st* i = static_cast<node_st*>(id);
  const double t = i->terminalCapacity;
  if (t > 0)
    capSource += t;
  else
    capSink -= t;
  flow += capSource < capSink ? capSource : capSink;
  i->terminalCapacity = capSource - capSink;
}

int Graph::what_segment(node_id id) const {
  const node_st* i = static_cast<const node_st*>(id);
  return (i->parentArc != 0 && !i->inSinkTree) ? SOURCE : SINK;
}

// Gives every node one contiguous range of outgoing arc records and one of incoming
// references, in node order: the records are sorted by tail in place, then the references
// are filled in. A node's range ends where the next node's begins; the end marker after the
// last node of a block closes its ranges.
void Graph::prepare() {
  m_prepared = true;
  // At least one slot each, so that every range pointer is a valid position.
  reserveArcs(1);
  m_arcRefs = allocArray<arc_reverse>(m_arcCount > 0 ? m_arcCount : 1);
  if (m_arcRefs == nullptr) fail("Not enough memory!");

  // Out ranges: outArcs is a cursor from the range start, parentArc (unused until the
  // search starts) holds the range end. In ranges: inArcs points at the range end.
  std::size_t outPos = 0;
  std::size_t inPos = 0;
  for (NodeBlock* b = m_firstNodeBlock; b != nullptr; b = b->next) {
    for (int k = 0; k < b->used; ++k) {
      node_st* i = &b->nodes[k];
      const std::size_t nOut = i->outCount;
      const std::size_t nIn = i->inCount;
      if (nOut > kMaxArcsPerNode || nIn > kMaxArcsPerNode)
        fail("# of arcs per node exceeds block size!");
      i->outArcs = m_arcs + outPos;
      outPos += nOut;
      i->parentArc = reinterpret_cast<std::uintptr_t>(m_arcs + outPos);
      inPos += nIn;
      i->inArcs = m_arcRefs + inPos;
    }
    b->nodes[b->used].inArcs = m_arcRefs + inPos;
  }

  // In-place sort by tail: every swap puts one record into its tail's range for good.
  for (NodeBlock* b = m_firstNodeBlock; b != nullptr; b = b->next) {
    for (int k = 0; k < b->used; ++k) {
      node_st* i = &b->nodes[k];
      arc_st* end = reinterpret_cast<arc_st*>(i->parentArc);
      while (i->outArcs < end) {
        arc_st* a = i->outArcs;
        node_st* t = a->tail;
        if (t != i) {
          arc_st moved = *a;
          *a = *t->outArcs;
          *t->outArcs++ = moved;
        } else {
          ++i->outArcs;
        }
      }
    }
  }

  // Every cursor now sits at its range end, which is where the next node's range starts.
  arc_st* start = m_arcs;
  for (NodeBlock* b = m_firstNodeBlock; b != nullptr; b = b->next) {
    for (int k = 0; k < b->used; ++k) {
      node_st* i = &b->nodes[k];
      arc_st* end = i->outArcs;
      i->outArcs = start;
      start = end;
    }
    b->nodes[b->used].outArcs = start;
  }

  for (std::size_t k = 0; k < m_arcCount; ++k) {
    arc_st* a = &m_arcs[k];
    (--a->head->inArcs)->sister = a;
  }
}

}  // namespace mrfLib
