// Graph construction and the preparation step that lays the arcs out by node.
// The search itself is in maxflow.cpp.

#include "kovarn/mrf/graph.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kovarn/mrf/mrf.h"

namespace mrfLib {

void failedCheck(const char* expression, const char* file, unsigned line, const char* function) {
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::fflush(stderr);
  std::abort();
}

Graph::Graph(ErrorFunction errorFunction)
    : m_nodes(nullptr),
      m_nodeCount(0),
      m_nodeCapacity(0),
      m_edges(nullptr),
      m_edgeCount(0),
      m_edgeCapacity(0),
      m_arcs(nullptr),
      m_arcCapacity(0),
      m_orphanBlock(nullptr),
      m_errorFunction(errorFunction),
      flow(0.0),
      m_queue(nullptr),
      m_queueCapacity(0),
      m_queueHead(0),
      m_queueSize(0),
      m_orphanFirst(nullptr),
      m_orphanLast(nullptr),
      time(0),
      m_prepared(false) {}

Graph::~Graph() {
  std::free(m_nodes);
  std::free(m_edges);
  std::free(m_arcs);
  std::free(m_queue);
}

void Graph::reset() {
  m_nodeCount = 0;
  m_edgeCount = 0;
  flow = 0.0;
  m_prepared = false;
}

void Graph::fail(const char* message) const {
  if (m_errorFunction != nullptr) m_errorFunction(message);
  std::exit(1);
}

// Makes room for at least `count` elements of a malloc'd array of trivial records. The array
// doubles, so that adding costs amortised constant time; realloc moves large arrays by
// remapping pages, not by copying.
template <class T>
void Graph::reserve(T*& array, std::size_t& capacity, std::size_t count) {
  if (count <= capacity) return;
  std::size_t grown = capacity < 1024 ? 1024 : capacity;
  while (grown < count) {
    if (grown > SIZE_MAX / 2 / sizeof(T)) fail("Not enough memory!");
    grown *= 2;
  }
  void* moved = detail::allocationAllowed() ? std::realloc(array, grown * sizeof(T)) : nullptr;
  if (moved == nullptr) fail("Not enough memory!");
  array = static_cast<T*>(moved);
  capacity = grown;
}

Graph::index Graph::indexOf(node_id id) const {
  const std::uintptr_t k = reinterpret_cast<std::uintptr_t>(id) - 1;
  assert(k < m_nodeCount && "not a node of this graph");
  return static_cast<index>(k);
}

Graph::node_id Graph::add_node() {
  assert(!m_prepared);
  // The node array keeps one slot beyond the nodes for the end marker of the last range.
  if (m_nodeCount >= kMaxIndex) fail("Not enough memory!");
  if (m_nodeCount + 1 >= m_nodeCapacity) reserve(m_nodes, m_nodeCapacity, m_nodeCount + 2);
  node_st& i = m_nodes[m_nodeCount];
  i.firstArc = 0;
  i.parent = kFree;
  i.parentNode = 0;
  i.timestamp = 0;
  i.distance = 0;
  i.inSinkTree = 0;
  i.queued = 0;
  i.terminalCapacity = 0.0;
  return handleOf(static_cast<index>(m_nodeCount++));
}

void Graph::add_edge(node_id from, node_id to, double cap, double revCap) {
  assert(!m_prepared);
  assert(from != to);
  assert(cap >= 0 && revCap >= 0);
  const index i = indexOf(from);
  const index j = indexOf(to);
  // Each added arc becomes two arcs, whose indices stay below the marks.
  if (m_edgeCount >= kMaxIndex / 2) fail("Not enough memory!");
  if (m_edgeCount == m_edgeCapacity) reserve(m_edges, m_edgeCapacity, m_edgeCount + 1);
  m_edges[m_edgeCount++] = edge_st{i, j, cap, revCap};
  ++m_nodes[i].firstArc;
  ++m_nodes[j].parentNode;
}

void Graph::add_tweights(node_id id, double capSource, double capSink) {
  node_st& i = m_nodes[indexOf(id)];
  const double t = i.terminalCapacity;
  if (t > 0)
    capSource += t;
  else
    capSink -= t;
  flow += capSource < capSink ? capSource : capSink;
  i.terminalCapacity = capSource - capSink;
}

int Graph::what_segment(node_id id) const {
  const node_st& i = m_nodes[indexOf(id)];
  return (i.parent != kFree && !i.inSinkTree) ? SOURCE : SINK;
}

// Gives every node one contiguous range of arcs, in node order, holding an arc to the other end
// of every arc added at the node (in the order they were added). One pass over the added arcs
// writes both arcs of each and links them as sisters.
void Graph::prepare() {
  m_prepared = true;
  reserve(m_arcs, m_arcCapacity, 2 * m_edgeCount + 1);
  reserve(m_queue, m_queueCapacity, m_nodeCount + 1);

  // Range starts, and write cursors in the queue's slots (unused until the search starts).
  index start = 0;
  for (std::size_t k = 0; k < m_nodeCount; ++k) {
    node_st& i = m_nodes[k];
    const index nOut = i.firstArc;
    const index nIn = i.parentNode;
    if (nOut > kMaxArcsPerNode || nIn > kMaxArcsPerNode)
      fail("# of arcs per node exceeds block size!");
    i.firstArc = start;
    m_queue[k] = start;
    start += nOut + nIn;
  }
  m_nodes[m_nodeCount].firstArc = start;

  for (std::size_t k = 0; k < m_edgeCount; ++k) {
    const edge_st& e = m_edges[k];
    const index a = m_queue[e.tail]++;
    const index b = m_queue[e.head]++;
    m_arcs[a] = arc_st{e.head, b, e.cap};
    m_arcs[b] = arc_st{e.tail, a, e.revCap};
  }
}

}  // namespace mrfLib
