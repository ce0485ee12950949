// Graph construction and the preparation step that lays the arcs out by node.
// The search itself is in maxflow.cpp.

#include "graph.h"

#include "mrf.h"

#include <cassert>
#include <cstdlib>

namespace mrfLib {

Graph::Graph(ErrorFunction errorFunction)
    : m_firstNodeBlock(nullptr), m_lastNodeBlock(nullptr), m_firstBuildBlock(nullptr),
      m_lastBuildBlock(nullptr), m_arcCount(0), m_arcs(nullptr), m_arcRefs(nullptr),
      m_orphanBlock(nullptr), m_errorFunction(errorFunction), m_flow(0.0),
      m_queueFirst{nullptr, nullptr}, m_queueLast{nullptr, nullptr}, m_orphanFirst(nullptr),
      m_orphanLast(nullptr), m_time(0), m_prepared(false) {}

Graph::~Graph() {
    while (m_firstNodeBlock != nullptr) {
        NodeBlock* next = m_firstNodeBlock->next;
        delete[] m_firstNodeBlock;
        m_firstNodeBlock = next;
    }
    while (m_firstBuildBlock != nullptr) {
        BuildArcBlock* next = m_firstBuildBlock->next;
        delete[] m_firstBuildBlock;
        m_firstBuildBlock = next;
    }
    delete[] m_arcs;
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
        if (m_lastNodeBlock == nullptr) m_firstNodeBlock = block;
        else m_lastNodeBlock->next = block;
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

void Graph::add_edge(node_id from, node_id to, double cap, double revCap) {
    assert(!m_prepared);
    assert(from != to);
    assert(cap >= 0 && revCap >= 0);
    if (m_lastBuildBlock == nullptr || m_lastBuildBlock->used == kArcBlockSize) {
        BuildArcBlock* block = allocArray<BuildArcBlock>(1);
        if (block == nullptr) fail("Not enough memory!");
        block->used = 0;
        block->next = nullptr;
        if (m_lastBuildBlock == nullptr) m_firstBuildBlock = block;
        else m_lastBuildBlock->next = block;
        m_lastBuildBlock = block;
    }
    node_st* i = static_cast<node_st*>(from);
    node_st* j = static_cast<node_st*>(to);
    BuildArc& a = m_lastBuildBlock->arcs[m_lastBuildBlock->used++];
    a.tail = i;
    a.head = j;
    a.cap = cap;
    a.revCap = revCap;
    ++i->outCount;
    ++j->inCount;
    ++m_arcCount;
}

void Graph::add_tweights(node_id id, double capSource, double capSink) {
    node_st* i = static_cast<node_st*>(id);
    const double t = i->terminalCapacity;
    if (t > 0) capSource += t;
    else capSink -= t;
    m_flow += capSource < capSink ? capSource : capSink;
    i->terminalCapacity = capSource - capSink;
}

int Graph::what_segment(node_id id) const {
    const node_st* i = static_cast<const node_st*>(id);
    return (i->parentArc != 0 && !i->inSinkTree) ? SOURCE : SINK;
}

// Gives every node one contiguous range of outgoing arc records and one of incoming
// references, in node order, then moves the added arcs into place. A node's range ends where
// the next node's begins; the end marker after the last node of a block closes its range.
void Graph::prepare() {
    m_prepared = true;
    // At least one slot each, so that every range pointer is a valid position.
    const std::size_t slots = m_arcCount > 0 ? m_arcCount : 1;
    m_arcs = allocArray<arc_forward>(slots);
    m_arcRefs = allocArray<arc_reverse>(slots);
    if (m_arcs == nullptr || m_arcRefs == nullptr) fail("Not enough memory!");

    // Each node first points at the end of its ranges; filling moves it back to the start.
    std::size_t outPos = 0;
    std::size_t inPos = 0;
    for (NodeBlock* b = m_firstNodeBlock; b != nullptr; b = b->next) {
        for (int k = 0; k < b->used; ++k) {
            node_st* i = &b->nodes[k];
            const std::size_t nOut = i->outCount;
            const std::size_t nIn = i->inCount;
            if (nOut > kMaxArcsPerNode || nIn > kMaxArcsPerNode)
                fail("# of arcs per node exceeds block size!");
            outPos += nOut;
            inPos += nIn;
            i->outArcs = m_arcs + outPos;
            i->inArcs = m_arcRefs + inPos;
        }
        b->nodes[b->used].outArcs = m_arcs + outPos;
        b->nodes[b->used].inArcs = m_arcRefs + inPos;
    }

    for (BuildArcBlock* b = m_firstBuildBlock; b != nullptr;) {
        for (int k = 0; k < b->used; ++k) {
            const BuildArc& added = b->arcs[k];
            arc_forward* a = --added.tail->outArcs;
            a->shift = static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(added.head) -
                                                   reinterpret_cast<std::uintptr_t>(added.tail));
            a->r_cap = added.cap;
            a->r_rev_cap = added.revCap;
            (--added.head->inArcs)->sister = a;
        }
        BuildArcBlock* next = b->next;
        delete[] b;
        b = next;
    }
    m_firstBuildBlock = nullptr;
    m_lastBuildBlock = nullptr;
}

}  // namespace mrfLib
