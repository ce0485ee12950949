// Graph::maxflow: two search trees, one rooted at the source and one at the sink, grow from
// active nodes until they touch; the flow is pushed along the path found, the nodes cut off
// from their tree become orphans, and each orphan either adopts a new parent in its tree or
// becomes free. Distances to the terminals, stamped with the time of their last check, keep
// the trees shallow and let each path be walked at most once per time step.
//
// A tree node's parent is given by the arc from the node to its parent. Flow runs from the
// parent to the node in the source tree (over the parent arc's sister) and from the node to
// the parent in the sink tree (over the parent arc itself).

#include <cassert>
#include <climits>

#include "kovarn/mrf/graph.h"

namespace mrfLib {

// Activating a node that is not queued appends it to the queue.
void Graph::setActive(index i) {
  node_st& n = m_nodes[i];
  if (n.queued) return;
  n.queued = 1;
  std::size_t tail = m_queueHead + m_queueSize;
  if (tail >= m_queueCapacity) tail -= m_queueCapacity;
  m_queue[tail] = i;
  ++m_queueSize;
}

// The next active node that is still in a tree, or kNone when there is none.
Graph::index Graph::nextActive() {
  while (m_queueSize != 0) {
    const index i = m_queue[m_queueHead];
    if (++m_queueHead == m_queueCapacity) m_queueHead = 0;
    --m_queueSize;
    m_nodes[i].queued = 0;
    if (m_nodes[i].parent != kFree) return i;
  }
  return kNone;
}

void Graph::setOrphanFront(index i) {
  m_nodes[i].parent = kOrphan;
  nodeptr_st* np = m_orphanBlock->New();
  np->node = i;
  np->next = m_orphanFirst;
  m_orphanFirst = np;
  if (m_orphanLast == nullptr) m_orphanLast = np;
}

void Graph::setOrphanRear(index i) {
  m_nodes[i].parent = kOrphan;
  nodeptr_st* np = m_orphanBlock->New();
  np->node = i;
  np->next = nullptr;
  if (m_orphanLast != nullptr)
    m_orphanLast->next = np;
  else
    m_orphanFirst = np;
  m_orphanLast = np;
}

void Graph::initialise() {
  m_queueHead = 0;
  m_queueSize = 0;
  m_orphanFirst = m_orphanLast = nullptr;
  for (std::size_t k = 0; k < m_nodeCount; ++k) {
    node_st& i = m_nodes[k];
    i.queued = 0;
    i.timestamp = 0;
    if (i.terminalCapacity != 0) {
      i.inSinkTree = i.terminalCapacity < 0 ? 1 : 0;
      i.parent = kTerminal;
      setActive(static_cast<index>(k));
      i.distance = 1;
    } else {
      i.parent = kFree;
    }
  }
  time = 0;
}

// Moves every timestamp back to 0 before the counter would overflow. Stamps only order the
// validity of distances, so forgetting their order costs at most some extra walks.
void Graph::restartClock() {
  for (std::size_t k = 0; k < m_nodeCount; ++k) m_nodes[k].timestamp = 0;
  time = 0;
}

// The smaller of `bottleneck` and the residual capacities along the tree path from i to its
// root and on to the terminal, in the direction of the flow: parent -> node and source -> root
// in the source tree, node -> parent and root -> sink in the sink tree (kSink).
template <bool kSink>
inline double Graph::pathBottleneck(index i, double bottleneck) const {
  for (index p; (p = m_nodes[i].parent) != kTerminal; i = m_nodes[i].parentNode) {
    const arc_st& toParent = m_arcs[p];
    const double cap = kSink ? toParent.r_cap : m_arcs[toParent.sister].r_cap;
    if (cap < bottleneck) bottleneck = cap;
  }
  const double terminal = kSink ? -m_nodes[i].terminalCapacity : m_nodes[i].terminalCapacity;
  return terminal < bottleneck ? terminal : bottleneck;
}

// Pushes `bottleneck` along the tree path from i to its terminal, in the directions of
// pathBottleneck. The arc (or terminal link) that reaches exactly zero detaches its node.
template <bool kSink>
inline void Graph::pushAlongPath(index i, double bottleneck) {
  for (index p; (p = m_nodes[i].parent) != kTerminal;) {
    arc_st& toParent = m_arcs[p];
    arc_st& fromParent = m_arcs[toParent.sister];
    arc_st& forward = kSink ? toParent : fromParent;
    arc_st& backward = kSink ? fromParent : toParent;
    const index parent = m_nodes[i].parentNode;
    backward.r_cap += bottleneck;
    forward.r_cap -= bottleneck;
    if (forward.r_cap == 0) setOrphanFront(i);
    i = parent;
  }
  if (kSink)
    m_nodes[i].terminalCapacity += bottleneck;
  else
    m_nodes[i].terminalCapacity -= bottleneck;
  if (m_nodes[i].terminalCapacity == 0) setOrphanFront(i);
}

// Pushes the bottleneck along source root ... s -> t ... sink root, where `middle` is the arc
// s -> t.
void Graph::augment(index s, index t, index middle) {
  double bottleneck = m_arcs[middle].r_cap;
  bottleneck = pathBottleneck<false>(s, bottleneck);
  bottleneck = pathBottleneck<true>(t, bottleneck);

  m_arcs[m_arcs[middle].sister].r_cap += bottleneck;
  m_arcs[middle].r_cap -= bottleneck;

  pushAlongPath<false>(s, bottleneck);
  pushAlongPath<true>(t, bottleneck);

  flow += bottleneck;
}

// Distance from j to its terminal along parent arcs, or kInfiniteDistance when the path
// meets an orphan or is no shorter than `bound` (the walk then stops there and stamps nothing,
// as the caller has a parent at least as close). The nodes walked are stamped with the current time and their distance, so
// that no path is walked twice in one step; a node found cut off keeps the infinite distance
// for the rest of the step, even if the orphan above it adopts a parent meanwhile (it is then
// only passed over as a parent, which every correct search allows).
int Graph::distanceToTerminal(index j, int bound) {
  int d = 0;
  index k = j;
  for (;;) {
    node_st& n = m_nodes[k];
    if (n.timestamp == time) {
      d = n.distance >= kInfiniteDistance ? kInfiniteDistance : d + n.distance;
      break;
    }
    const index p = n.parent;
    if (p == kOrphan) {
      d = kInfiniteDistance;
      break;
    }
    if (++d >= bound) return kInfiniteDistance;
    if (p == kTerminal) {
      n.timestamp = time;
      n.distance = 1;
      break;
    }
    k = n.parentNode;
  }
  int dk = d;
  for (k = j; m_nodes[k].timestamp != time && m_nodes[k].parent != kOrphan;
       k = m_nodes[k].parentNode) {
    m_nodes[k].timestamp = time;
    m_nodes[k].distance = d == kInfiniteDistance ? d : dk--;
  }
  return d;
}

// The orphan i of the source tree, or of the sink tree when kSink, adopts a new parent or becomes
// free. The sink version is the mirror image: residual directions swapped, the other tree.
template <bool kSink>
void Graph::processOrphan(index i) {
  const index first = m_nodes[i].firstArc;
  const index last = m_nodes[i + 1].firstArc;
  // Residual capacity over the arc a from i to a neighbour in the direction of the tree's
  // flow: towards i in the source tree, away from it in the sink tree.
  auto residual = [this](const arc_st& a) { return kSink ? a.r_cap : m_arcs[a.sister].r_cap; };
  auto sameTree = [](const node_st& j) { return j.parent != kFree && j.inSinkTree == kSink; };

  // A new parent j needs that residual capacity and a finite path to the terminal.
  index best = kFree;
  int dMin = kInfiniteDistance;
  for (index a = first; a < last; ++a) {
    const arc_st& arc = m_arcs[a];
    if (residual(arc) == 0 || !sameTree(m_nodes[arc.head])) continue;
    const int d = distanceToTerminal(arc.head, dMin);
    if (d < dMin) {
      dMin = d;
      best = a;
    }
  }

  node_st& n = m_nodes[i];
  if (best != kFree) {
    n.parent = best;
    n.parentNode = m_arcs[best].head;
    n.timestamp = time;
    n.distance = dMin + 1;
    return;
  }

  // No parent: i becomes free; its neighbours in the tree with that residual capacity are
  // activated and its children become orphans.
  n.parent = kFree;
  n.timestamp = 0;
  for (index a = first; a < last; ++a) {
    const arc_st& arc = m_arcs[a];
    const index j = arc.head;
    node_st& nj = m_nodes[j];
    if (!sameTree(nj)) continue;
    if (residual(arc) != 0) setActive(j);
    const index p = nj.parent;
    if (p != kTerminal && p != kOrphan && nj.parentNode == i) setOrphanRear(j);
  }
}

// One step of the growth of i's tree (the sink tree when kSink) to its neighbour j over the
// residual arc a from i to j: a free j joins the tree with i as its parent and becomes active,
// and a j of the same tree takes i as its parent when its stamp is no newer and i gives it a
// shorter path. Returns true, changing nothing, when j is in the other tree: a closes a path.
template <bool kSink>
inline bool Graph::grow(index i, index j, index a) {
  const node_st& ni = m_nodes[i];
  node_st& nj = m_nodes[j];
  if (nj.parent == kFree) {
    nj.inSinkTree = kSink ? 1 : 0;
    nj.parent = m_arcs[a].sister;
    nj.parentNode = i;
    nj.timestamp = ni.timestamp;
    nj.distance = ni.distance + 1;
    setActive(j);
  } else if (nj.inSinkTree != kSink) {
    return true;
  } else if (nj.timestamp <= ni.timestamp && nj.distance > ni.distance) {
    nj.parent = m_arcs[a].sister;
    nj.parentNode = i;
    nj.timestamp = ni.timestamp;
    nj.distance = ni.distance + 1;
  }
  return false;
}

double Graph::maxflow() {
  assert(!m_prepared && "maxflow runs once per graph");
  prepare();
  initialise();
  DBlock<nodeptr_st> orphans(128, m_errorFunction);
  m_orphanBlock = &orphans;

  index current = kNone;
  for (;;) {
    index i = current;
    if (i != kNone) {
      m_nodes[i].queued = 0;
      if (m_nodes[i].parent == kFree) i = kNone;
    }
    if (i == kNone) {
      i = nextActive();
      if (i == kNone) break;
    }

    // Growth: the first residual arc into the other tree gives the path s -> t.
    const index first = m_nodes[i].firstArc;
    const index last = m_nodes[i + 1].firstArc;
    index s = kNone, t = kNone, middle = kNone;
    if (!m_nodes[i].inSinkTree) {
      for (index a = first; a < last; ++a) {
        const arc_st& arc = m_arcs[a];
        if (arc.r_cap == 0) continue;
        if (grow<false>(i, arc.head, a)) {
          s = i;
          t = arc.head;
          middle = a;
          break;
        }
      }
    } else {
      for (index a = first; a < last; ++a) {
        const arc_st& arc = m_arcs[a];
        if (m_arcs[arc.sister].r_cap == 0) continue;
        if (grow<true>(i, arc.head, a)) {
          s = arc.head;
          t = i;
          middle = arc.sister;
          break;
        }
      }
    }

    if (time == INT_MAX) restartClock();
    ++time;

    if (middle == kNone) {
      current = kNone;
      continue;
    }

    // i stays active and is scanned again next; marking it queued keeps it out of the queue.
    m_nodes[i].queued = 1;
    current = i;
    augment(s, t, middle);

    // Each orphan of the augmentation is processed with the orphans it causes before the
    // next one.
    while (m_orphanFirst != nullptr) {
      nodeptr_st* rest = m_orphanFirst->next;
      m_orphanFirst->next = nullptr;
      m_orphanLast = m_orphanFirst;
      while (m_orphanFirst != nullptr) {
        nodeptr_st* np = m_orphanFirst;
        m_orphanFirst = np->next;
        if (m_orphanFirst == nullptr) m_orphanLast = nullptr;
        const index orphan = np->node;
        orphans.Delete(np);
        if (m_nodes[orphan].inSinkTree)
          process_sink_orphan(orphan);
        else
          process_source_orphan(orphan);
      }
      // The next pass cuts the list after its first item before anything is appended,
      // so the remainder needs no last pointer.
      m_orphanFirst = rest;
      m_orphanLast = nullptr;
    }
  }

  m_orphanBlock = nullptr;
  return flow;
}

}  // namespace mrfLib
