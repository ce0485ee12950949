#pragma once
// Graph: minimum s-t cut of a directed graph with real capacities, by augmenting paths
// found between two search trees grown from the source and the sink, with orphan adoption.
// A graph is built (nodes, terminal weights, arcs in any order), maxflow() runs once, and
// then what_segment() tells the side of every node. Nodes live in blocks and never move, so
// node handles stay valid until the graph is destroyed; each arc is one record holding both
// residual capacities, all records live in one array, and after preparation every node's
// outgoing records are contiguous (its incoming arcs are a contiguous range of references).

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

  // Arc i -> j with capacity cap and arc j -> i with capacity revCap, stored as one record.
  // Both capacities must be non-negative; i and j must differ. Not allowed after maxflow().
  void add_edge(node_id i, node_id j, double cap, double revCap);

  // Adds capSource to source -> i and capSink to i -> sink. Either may be negative: the
  // common part min(capSource, capSink) goes into the flow as a constant.
  void add_tweights(node_id i, double capSource, double capSink);

  // Computes a maximum flow and returns its value, including the terminal constants.
  // Runs once per graph. A node with more than 1024 arcs in one direction ends the process
  // ("# of arcs per node exceeds block size!"), as does a failed allocation ("Not enough
  // memory!"), each through the error function and with status 1.
  double maxflow();

  // SOURCE when the node ends in the source tree, SINK otherwise (also for free nodes).
  // Meaningful after maxflow().
  int what_segment(node_id i) const;

 private:
  struct arc_st;
  struct arc_reverse;

  struct node_st {
    union {
      arc_st* outArcs;       // first outgoing arc record, after preparation
      std::size_t outCount;  // arcs added with this node as tail, while building
    };
    union {
      arc_reverse* inArcs;  // first incoming arc reference, after preparation
      std::size_t inCount;  // arcs added with this node as head, while building
    };
    // Null: free node; kTerminal: the parent is the node's terminal; kOrphan: orphan;
    // otherwise the address of the parent arc, with the lowest bit set when the arc enters
    // this node (the parent is its tail) and clear when it leaves it (the parent is its head).
    std::uintptr_t parentArc;
    node_st* nextActive;  // active queue link; the last node points to itself
    int timestamp;        // time at which distance was last made valid
    int distance;         // tree arcs to the terminal
    short inSinkTree;     // 1 in the sink tree, 0 in the source tree
    // > 0: residual source -> node; < 0: minus the residual node -> sink.
    double terminalCapacity;
  };

  // One record per arc tail -> head, holding both residual capacities. Records are written in
  // the order the arcs are added and sorted by tail in place when maxflow starts.
  struct arc_st {
    node_st* tail;
    node_st* head;
    double r_cap;      // residual tail -> head
    double r_rev_cap;  // residual head -> tail
  };

  struct arc_reverse {
    arc_st* sister;
  };

  struct nodeptr_st {
    node_st* ptr;
    nodeptr_st* next;
  };

  // 511 records handed out; the slot after the last used one closes that node's arc ranges.
  static constexpr int kNodeBlockSize = 512;
  struct NodeBlock {
    node_st nodes[kNodeBlockSize];
    int used;
    NodeBlock* next;  // the next newer block
  };

  static constexpr std::uintptr_t kTerminal = 1;
  static constexpr std::uintptr_t kOrphan = 2;
  static constexpr int kInfiniteDistance = 1000000000;
  // Arcs per node and direction: a fixed limit of the interface, checked when maxflow starts.
  static constexpr std::size_t kMaxArcsPerNode = 1024;
  static constexpr std::size_t kFirstArcCapacity = 1024;

  static arc_st* arcOf(std::uintptr_t parentArc) {
    return reinterpret_cast<arc_st*>(parentArc & ~std::uintptr_t(1));
  }
  static bool enters(std::uintptr_t parentArc) { return (parentArc & 1) != 0; }
  // The parent of a node whose parentArc holds an arc.
  static node_st* parentOf(const node_st* i) {
    const arc_st* a = arcOf(i->parentArc);
    return enters(i->parentArc) ? a->tail : a->head;
  }

  [[noreturn]] void fail(const char* message) const;
  void reserveArcs(std::size_t count);
  void prepare();
  void initialise();
  void setActive(node_st* i);
  node_st* nextActive();
  void setOrphanFront(node_st* i);
  void setOrphanRear(node_st* i);
  template <bool kSink>
  double pathBottleneck(const node_st* i, double bottleneck);
  template <bool kSink>
  void pushAlongPath(node_st* i, double bottleneck);
  void augment(node_st* s, node_st* t, arc_st* middle, bool sourceIsTail);
  template <bool kSink, bool kOutgoing>
  bool grow(const node_st* i, node_st* j, arc_st* a);
  template <bool kSink>
  void processOrphan(node_st* i);
  void process_source_orphan(node_st* i);
  void process_sink_orphan(node_st* i);
  int distanceToTerminal(node_st* j);

  NodeBlock* m_firstNodeBlock;  // owned, oldest first
  NodeBlock* m_lastNodeBlock;   // borrowed: newest node block
  arc_st* m_arcs;               // owned (malloc): every arc record
  std::size_t m_arcCount;
  std::size_t m_arcCapacity;
  arc_reverse* m_arcRefs;             // owned: all incoming references, by head node
  DBlock<nodeptr_st>* m_orphanBlock;  // borrowed: maxflow's orphan allocator while it runs
  ErrorFunction m_errorFunction;
  double flow;  // current flow, terminal constants included
  node_st* m_queueFirst[2];
  node_st* m_queueLast[2];
  nodeptr_st* m_orphanFirst;
  nodeptr_st* m_orphanLast;
  int time;  // timestamp counter
  bool m_prepared;
};

}  // namespace mrfLib
