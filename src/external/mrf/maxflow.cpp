// Graph::maxflow: two search trees, one rooted at the source and one at the sink, grow from
// active nodes until they touch; the flow is pushed along the path found, the nodes cut off
// from their tree become orphans, and each orphan either adopts a new parent in its tree or
// becomes free. Distances to the terminals, stamped with the time of their last check, keep
// the trees shallow and let each path be walked at most once per time step.

#include <cassert>

#include "kovarn/mrf/graph.h"

namespace mrfLib {

void Graph::setActive(node_st* i) {
  if (i->nextActive != nullptr) return;
  if (m_queueLast[1] != nullptr)
    m_queueLast[1]->nextActive = i;
  else
    m_queueFirst[1] = i;
  m_queueLast[1] = i;
  i->nextActive = i;
}

// The next active node that is still in a tree, or null when there is none.
Graph::node_st* Graph::nextActive() {
  for (;;) {
    node_st* i = m_queueFirst[0];
    if (i == nullptr) {
      m_queueFirst[0] = i = m_queueFirst[1];
      m_queueLast[0] = m_queueLast[1];
      m_queueFirst[1] = nullptr;
      m_queueLast[1] = nullptr;
      if (i == nullptr) return nullptr;
    }
    if (i->nextActive == i)
      m_queueFirst[0] = m_queueLast[0] = nullptr;
    else
      m_queueFirst[0] = i->nextActive;
    i->nextActive = nullptr;
    if (i->parentArc != 0) return i;
  }
}

void Graph::setOrphanFront(node_st* i) {
  i->parentArc = kOrphan;
  nodeptr_st* np = m_orphanBlock->New();
  np->ptr = i;
  np->next = m_orphanFirst;
  m_orphanFirst = np;
  if (m_orphanLast == nullptr) m_orphanLast = np;
}

void Graph::setOrphanRear(node_st* i) {
  i->parentArc = kOrphan;
  nodeptr_st* np = m_orphanBlock->New();
  np->ptr = i;
  np->next = nullptr;
  if (m_orphanLast != nullptr)
    m_orphanLast->next = np;
  else
    m_orphanFirst = np;
  m_orphanLast = np;
}

void Graph::initialise() {
  m_queueFirst[0] = m_queueLast[0] = nullptr;
  m_queueFirst[1] = m_queueLast[1] = nullptr;
  m_orphanFirst = m_orphanLast = nullptr;
  for (NodeBlock* b = m_firstNodeBlock; b != nullptr; b = b->next) {
    for (int k = 0; k < b->used; ++k) {
      node_st* i = &b->nodes[k];
      i->nextActive = nullptr;
      i->timestamp = 0;
      if (i->terminalCapacity > 0) {
        i->inSinkTree = 0;
        i->parentArc = kTerminal;
        setActive(i);
        i->distance = 1;
      } else if (i->terminalCapacity < 0) {
        i->inSinkTree = 1;
        i->parentArc = kTerminal;
        setActive(i);
        i->distance = 1;
      } else {
        i->parentArc = 0;
      }
    }
  }
  time = 0;
}

// The smaller of `bottleneck` and the residual capacities along the tree path from i to its
// root and on to the terminal, in the direction of the flow: parent -> node and source -> root
// in the source tree, node -> parent and root -> sink in the sink tree (kSink).
template <bool kSink>
inline double Graph::pathBottleneck(const node_st* i, double bottleneck) {
  for (;;) {
    const std::uintptr_t p = i->parentArc;
    if (p == kTerminal) break;
    const arc_st* a = arcOf(p);
    const double cap = enters(p) != kSink ? a->r_cap : a->r_rev_cap;
    if (cap < bottleneck) bottleneck = cap;
    i = parentOf(i);
  }
  const double terminal = kSink ? -i->terminalCapacity : i->terminalCapacity;
  if (terminal < bottleneck) bottleneck = terminal;
  return bottleneck;
}

// Pushes `bottleneck` along the tree path from i to its terminal, in the directions of
// pathBottleneck. The arc (or terminal link) that reaches exactly zero detaches its node.
template <bool kSink>
inline void Graph::pushAlongPath(node_st* i, double bottleneck) {
  for (;;) {
    const std::uintptr_t p = i->parentArc;
    if (p == kTerminal) break;
    arc_st* a = arcOf(p);
    node_st* parent = parentOf(i);
    if (enters(p) != kSink) {
      a->r_rev_cap += bottleneck;
      a->r_cap -= bottleneck;
      if (a->r_cap == 0) setOrphanFront(i);
    } else {
      a->r_cap += bottleneck;
      a->r_rev_cap -= bottleneck;
      if (a->r_rev_cap == 0) setOrphanFront(i);
    }
    i = parent;
  }
  if (kSink)
    i->terminalCapacity += bottleneck;
  else
    i->terminalCapacity -= bottleneck;
  if (i->terminalCapacity == 0) setOrphanFront(i);
}

// Pushes the bottleneck along source root ... s -> t ... sink root. The middle arc runs
// s -> t in the direction of its record when sourceIsTail, against it otherwise.
void Graph::augment(node_st* s, node_st* t, arc_st* middle, bool sourceIsTail) {
  double bottleneck = sourceIsTail ? middle->r_cap : middle->r_rev_cap;
  bottleneck = pathBottleneck<false>(s, bottleneck);
  bottleneck = pathBottleneck<true>(t, bottleneck);

  if (sourceIsTail) {
    middle->r_rev_cap += bottleneck;
    middle->r_cap -= bottleneck;
  } else {
    middle->r_cap += bottleneck;
    middle->r_rev_cap -= bottleneck;
  }

  pushAlongPath<false>(s, bottleneck);
  pushAlongPath<true>(t, bottleneck);

  flow += bottleneck;
}

// Distance from j to its terminal along parent arcs, or kInfiniteDistance when the path
// meets an orphan. Nodes on a finite path are stamped with the current time.
int Graph::distanceToTerminal(node_st* j) {
  int d = 0;
  node_st* k = j;
  for (;;) {
    if (k->timestamp == time) {
      d += k->distance;
      break;
    }
    const std::uintptr_t p = k->parentArc;
    ++d;
    if (p == kTerminal) {
      k->timestamp = time;
      k->distance = 1;
      break;
    }
    if (p == kOrphan) return kInfiniteDistance;
    k = parentOf(k);
  }
  int dk = d;
  for (k = j; k->timestamp != time; k = parentOf(k)) {
    k->timestamp = time;
    k->distance = dk--;
  }
  return d;
}

// The orphan i of the source tree, or of the sink tree when kSink, adopts a new parent or becomes
// free. The sink version is the mirror image: residual directions swapped, the other tree.
template <bool kSink>
void Graph::processOrphan(node_st* i) {
  // Residual capacity between i and its neighbour j over an arc leaving i (j its head) or
  // entering it (j its tail), in the direction of the tree's flow: j -> i in the source tree,
  // i -> j in the sink tree.
  auto leaving = [](const arc_st* a) { return kSink ? a->r_cap : a->r_rev_cap; };
  auto entering = [](const arc_st* a) { return kSink ? a->r_rev_cap : a->r_cap; };
  auto otherTree = [](const node_st* j) { return (j->inSinkTree != 0) != kSink; };

  std::uintptr_t best = 0;
  int dMin = kInfiniteDistance;

  // A new parent j needs that residual capacity and a finite path to the terminal.
  for (arc_st* a = i->outArcs; a < (i + 1)->outArcs; ++a) {
    if (leaving(a) == 0) continue;
    node_st* j = a->head;
    if (otherTree(j) || j->parentArc == 0) continue;
    const int d = distanceToTerminal(j);
    if (d < dMin) {
      dMin = d;
      best = reinterpret_cast<std::uintptr_t>(a);
    }
  }
  for (arc_reverse* r = i->inArcs; r < (i + 1)->inArcs; ++r) {
    arc_st* a = r->sister;
    if (entering(a) == 0) continue;
    node_st* j = a->tail;
    if (otherTree(j) || j->parentArc == 0) continue;
    const int d = distanceToTerminal(j);
    if (d < dMin) {
      dMin = d;
      best = reinterpret_cast<std::uintptr_t>(a) | 1;
    }
  }

  if (best != 0) {
    i->parentArc = best;
    i->timestamp = time;
    i->distance = dMin + 1;
    return;
  }

  // No parent: i becomes free; its neighbours in the tree with that residual capacity are
  // activated and its children become orphans.
  i->parentArc = 0;
  i->timestamp = 0;
  for (arc_st* a = i->outArcs; a < (i + 1)->outArcs; ++a) {
    node_st* j = a->head;
    const std::uintptr_t p = j->parentArc;
    if (otherTree(j) || p == 0) continue;
    if (leaving(a) != 0) setActive(j);
    if (p != kTerminal && p != kOrphan && parentOf(j) == i) setOrphanRear(j);
  }
  for (arc_reverse* r = i->inArcs; r < (i + 1)->inArcs; ++r) {
    arc_st* a = r->sister;
    node_st* j = a->tail;
    const std::uintptr_t p = j->parentArc;
    if (otherTree(j) || p == 0) continue;
    if (entering(a) != 0) setActive(j);
    if (p != kTerminal && p != kOrphan && parentOf(j) == i) setOrphanRear(j);
  }
}

// Inline, so that the main loop below calls the two versions directly.
inline void Graph::process_source_orphan(node_st* i) { processOrphan<false>(i); }

inline void Graph::process_sink_orphan(node_st* i) { processOrphan<true>(i); }

// One step of the growth of i's tree (the sink tree when kSink) to its neighbour j over the
// residual arc a, which leaves i (kOutgoing; j is its head) or enters it (j is its tail): a free
// j joins the tree with i as its parent and becomes active, and a j of the same tree takes i as
// its parent when its stamp is no newer and i gives it a shorter path. Returns true, changing
// nothing, when j is in the other tree: a closes a path.
template <bool kSink, bool kOutgoing>
inline bool Graph::grow(const node_st* i, node_st* j, arc_st* a) {
  if (j->parentArc == 0) {
    j->inSinkTree = kSink ? 1 : 0;
    j->parentArc = reinterpret_cast<std::uintptr_t>(a) | (kOutgoing ? 1 : 0);
    j->timestamp = i->timestamp;
    j->distance = i->distance + 1;
    setActive(j);
  } else if ((j->inSinkTree != 0) != kSink) {
    return true;
  } else if (j->timestamp <= i->timestamp && j->distance > i->distance) {
    j->parentArc = reinterpret_cast<std::uintptr_t>(a) | (kOutgoing ? 1 : 0);
    j->timestamp = i->timestamp;
    j->distance = i->distance + 1;
  }
  return false;
}

double Graph::maxflow() {
  assert(!m_prepared && "maxflow runs once per graph");
  prepare();
  initialise();
  DBlock<nodeptr_st> orphans(128, m_errorFunction);
  m_orphanBlock = &orphans;

  node_st* current = nullptr;
  for (;;) {
    node_st* i = current;
    if (i != nullptr) {
      i->nextActive = nullptr;
      if (i->parentArc == 0) i = nullptr;
    }
    if (i == nullptr) {
      i = nextActive();
      if (i == nullptr) break;
    }

    // Growth: the first arc into the other tree gives the path.
    node_st* s = nullptr;
    node_st* t = nullptr;
    arc_st* middle = nullptr;
    bool sourceIsTail = false;
    if (!i->inSinkTree) {
      for (arc_st* a = i->outArcs; a < (i + 1)->outArcs; ++a) {
        if (a->r_cap == 0) continue;
        node_st* j = a->head;
        if (grow<false, true>(i, j, a)) {
          s = i;
          t = j;
          middle = a;
          sourceIsTail = true;
          break;
        }
      }
      if (middle == nullptr) {
        for (arc_reverse* r = i->inArcs; r < (i + 1)->inArcs; ++r) {
          arc_st* a = r->sister;
          if (a->r_rev_cap == 0) continue;
          node_st* j = a->tail;
          if (grow<false, false>(i, j, a)) {
            s = i;
            t = j;
            middle = a;
            sourceIsTail = false;
            break;
          }
        }
      }
    } else {
      // The sink tree grows over all incoming arcs even after an outgoing arc has
      // given a path; a path found among them replaces the first one.
      for (arc_st* a = i->outArcs; a < (i + 1)->outArcs; ++a) {
        if (a->r_rev_cap == 0) continue;
        node_st* j = a->head;
        if (grow<true, true>(i, j, a)) {
          s = j;
          t = i;
          middle = a;
          sourceIsTail = false;
          break;
        }
      }
      for (arc_reverse* r = i->inArcs; r < (i + 1)->inArcs; ++r) {
        arc_st* a = r->sister;
        if (a->r_cap == 0) continue;
        node_st* j = a->tail;
        if (grow<true, false>(i, j, a)) {
          s = j;
          t = i;
          middle = a;
          sourceIsTail = true;
          break;
        }
      }
    }

    ++time;

    if (middle == nullptr) {
      current = nullptr;
      continue;
    }

    // i stays active and is scanned again next; marking it queued keeps it out of the queue.
    i->nextActive = i;
    current = i;
    augment(s, t, middle, sourceIsTail);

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
        node_st* orphan = np->ptr;
        orphans.Delete(np);
        if (orphan->inSinkTree)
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
