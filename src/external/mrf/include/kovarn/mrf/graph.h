#pragma once
// Graph: minimum s-t cut of a directed graph with real capacities, by augmenting paths
// found between two search trees grown from the source and the sink, with orphan adoption.
// A graph is built (nodes, terminal weights, arcs in any order), maxflow() runs once, and
// then what_segment() tells the side of every node. reset() empties a graph for the next
// problem and keeps its memory, so that a sequence of cuts allocates only once.
//
// Layout: nodes and arcs live in arrays addressed by 32-bit indices. Arcs are recorded in an
// edge list as they are added; maxflow() first lays them out by tail in one pass, each added
// arc becoming a pair of paired arcs (one in each end's range) that know each other.

#include <cstddef>
#include <cstdint>

#include "kovarn/mrf/block.h"

namespace mrfLib {

// Reports a failed check of an inline function in the form of the platform's assertion and
// aborts. Inline checks call it so that they stay on in code compiled with NDEBUG, as the
// library's own checks do.
[[noreturn]] void failedCheck(const char* expression, const char* file, unsigned line,
                              const char* function);

class Graph {
 public:
  typedef void (*ErrorFunction)(const char*);
  // An opaque handle of a node of this graph (not an address).
  typedef void* node_id;

  // Segments reported by what_segment.
  enum { SOURCE = 0, SINK = 1 };

  // The error function receives the text of a fatal condition (it may be null); the
  // process then ends with status 1.
  explicit Graph(ErrorFunction errorFunction = nullptr);
  ~Graph();

  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // A new node without arcs and with zero terminal capacity.
  node_id add_node();

  // Arc i -> j with capacity cap and arc j -> i with capacity revCap. Both capacities must be
  // non-negative; i and j must differ. Not allowed after maxflow().
  void add_edge(node_id i, node_id j, double cap, double revCap);

  // Adds capSource to source -> i and capSink to i -> sink. Either may be negative: the
  // common part min(capSource, capSink) goes into the flow as a constant.
  void add_tweights(node_id i, double capSource, double capSink);

  // Computes a maximum flow and returns its value, including the terminal constants.
  // Runs once per graph. A node with more than 1024 arcs in one direction ends the process
  // ("# of arcs per node exceeds block size!"), as does a failed allocation or a graph too
  // large for the indices ("Not enough memory!"), each through the error function and with
  // status 1.
  double maxflow();

  // SOURCE when the node ends in the source tree, SINK otherwise (also for free nodes).
  // Meaningful after maxflow().
  int what_segment(node_id i) const;

  // Removes every node and arc and sets the flow to 0; the memory is kept for the next graph.
  void reset();

 private:
  typedef std::uint32_t index;

  struct node_st {
    // After preparation the first arc of the node's range, which ends where the next node's
    // begins; while building, the number of arcs added with this node as tail.
    index firstArc;
    index parent;  // kFree, kTerminal, kOrphan, or the arc from this node to its parent
    // The head of the parent arc, when there is one; while building, the number of arcs added
    // with this node as head.
    index parentNode;
    int timestamp;             // time at which distance was last made valid
    int distance;              // tree arcs to the terminal; kInfiniteDistance: cut off from it
    std::uint16_t inSinkTree;  // 1 in the sink tree, 0 in the source tree
    std::uint16_t queued;      // 1 while in the active queue (or being processed)
    // > 0: residual source -> node; < 0: minus the residual node -> sink.
    double terminalCapacity;
  };

  // An arc tail -> head in its tail's range; sister is the reverse arc in the head's range.
  struct arc_st {
    index head;
    index sister;
    double r_cap;  // residual tail -> head
  };

  // An arc as added, kept until preparation.
  struct edge_st {
    index tail, head;
    double cap, revCap;
  };

  struct nodeptr_st {
    index node;
    nodeptr_st* next;
  };

  static constexpr index kNone = 0xFFFFFFFFu;
  static constexpr index kFree = 0xFFFFFFFFu;
  static constexpr index kTerminal = 0xFFFFFFFEu;
  static constexpr index kOrphan = 0xFFFFFFFDu;
  // Nodes and arcs stay below the marks; the node array also holds an end marker.
  static constexpr std::size_t kMaxIndex = 0xFFFFFFF0u;
  static constexpr int kInfiniteDistance = 1000000000;
  // Arcs per node and direction: a fixed limit of the interface, checked when maxflow starts.
  static constexpr index kMaxArcsPerNode = 1024;

  static node_id handleOf(index i) {
    return reinterpret_cast<node_id>(static_cast<std::uintptr_t>(i) + 1);
  }
  index indexOf(node_id id) const;

  [[noreturn]] void fail(const char* message) const;
  template <class T>
  void reserve(T*& array, std::size_t& capacity, std::size_t count);
  void prepare();
  void initialise();
  void restartClock();
  void setActive(index i);
  index nextActive();
  void setOrphanFront(index i);
  void setOrphanRear(index i);
  template <bool kSink>
  double pathBottleneck(index i, double bottleneck) const;
  template <bool kSink>
  void pushAlongPath(index i, double bottleneck);
  void augment(index s, index t, index middle);
  template <bool kSink>
  bool grow(index i, index j, index a);
  template <bool kSink>
  void processOrphan(index i);
  void process_source_orphan(index i) { processOrphan<false>(i); }
  void process_sink_orphan(index i) { processOrphan<true>(i); }
  int distanceToTerminal(index j, int bound);

  node_st* m_nodes;  // owned (malloc): the nodes, then the end marker
  std::size_t m_nodeCount;
  std::size_t m_nodeCapacity;
  edge_st* m_edges;  // owned (malloc): the arcs as added
  std::size_t m_edgeCount;
  std::size_t m_edgeCapacity;
  arc_st* m_arcs;  // owned (malloc): two paired arcs per added arc, by tail
  std::size_t m_arcCapacity;
  DBlock<nodeptr_st>* m_orphanBlock;  // borrowed: maxflow's orphan allocator while it runs
  ErrorFunction m_errorFunction;
  double flow;  // current flow, terminal constants included
  // The active nodes, first in first out, in a ring buffer of one slot per node.
  index* m_queue;  // owned (malloc)
  std::size_t m_queueCapacity;
  std::size_t m_queueHead;
  std::size_t m_queueSize;
  nodeptr_st* m_orphanFirst;
  nodeptr_st* m_orphanLast;
  int time;  // timestamp counter
  bool m_prepared;
};

}  // namespace mrfLib
