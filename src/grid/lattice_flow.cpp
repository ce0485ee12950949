// The lattice max-flow: two search trees, one rooted at the source and one at the sink, grow from
// active nodes until they touch; the flow is pushed along the path found, and each node cut off
// from its tree either adopts a new parent in it or becomes free. Distances to the terminals,
// stamped with the time of their last check, keep the trees shallow.
//
// Direction d < K / 2 of a node leads to its forward neighbour d (latticeOffsets), direction
// d + K / 2 is its reverse.
// A tree node's parent is named by the direction from the node to it. Flow runs from the parent
// to the node in the source tree and from the node to the parent in the sink tree.

#include "lattice_flow.hpp"

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>

#include "kovarn/grid/maxflow.hpp"

namespace kovarn {
namespace grid {
namespace detail_flow {

namespace {

using index = std::uint32_t;

// Parent marks, past the largest direction.
constexpr unsigned kFree = 31;
constexpr unsigned kTerminal = 30;
constexpr unsigned kOrphan = 29;
constexpr int kInfiniteDistance = 1000000000;

template<int K>
struct Node {
    double cap[K];   // residual capacity to the neighbour in each direction
    double terminal; // > 0: residual source -> node; < 0: minus the residual node -> sink
    int distance;    // tree arcs to the terminal
    int timestamp;   // time at which distance was last made valid
};

// A node's place in the trees, one byte in an array of its own: the tests of growth and the
// reading of the result touch these bytes alone.
struct Tree {
    unsigned char parent : 5;  // direction to the parent, or a mark
    unsigned char inSink : 1;  // 1 in the sink tree
    unsigned char queued : 1;  // 1 while active: queued, being processed, or pending
    unsigned char pending : 1; // 1 while linked to a terminal from the start and not yet taken
};
static_assert(sizeof(Tree) == 1, "a node's tree bits take one byte");

constexpr int reverse(int d, int k) { return d < k / 2 ? d + k / 2 : d - k / 2; }

// Number of padded nodes, or 0 past the 32-bit index range.
std::size_t paddedNodes(const Lattice& l, int k) {
    const std::size_t limit = std::numeric_limits<index>::max() / 2;
    const std::size_t w = l.width + 2, h = l.height + 2;
    const std::size_t d = k == 4 || k == 8 ? l.depth : l.depth + 2;
    if (l.width >= limit || l.height >= limit || l.depth >= limit) return 0;
    if (w > limit / h || w * h > limit / d) return 0;
    return w * h * d;
}

// Lattices one pixel deep have no edges across planes.
int planarNeighbours(const Lattice& l) {
    if (l.depth == 1 && l.neighbours == 6) return 4;
    if (l.depth == 1 && l.neighbours == 26) return 8;
    return l.neighbours;
}

template<int K>
class Solver {
public:
    explicit Solver(const Lattice& lattice)
        : w_(lattice.width), h_(lattice.height), d_(lattice.depth),
          pw_(static_cast<std::ptrdiff_t>(w_ + 2)), pz_(K == 4 || K == 8 ? 0 : 1),
          n_(paddedNodes(lattice, K)), nodes_(new Node<K>[n_]), tree_(new Tree[n_]),
          queue_(new index[n_]), orphans_(new index[n_]) {
        const std::vector<Offset>& forward = latticeOffsets(K);
        const std::ptrdiff_t plane = pw_ * static_cast<std::ptrdiff_t>(h_ + 2);
        for (int k = 0; k < K / 2; ++k) {
            step_[k] = forward[k];
            step_[k + K / 2] = Offset{-forward[k].dx, -forward[k].dy, -forward[k].dz};
        }
        for (int d = 0; d < K; ++d) {
            offset_[d] = static_cast<index>(step_[d].dx + step_[d].dy * pw_ + step_[d].dz * plane);
        }
    }

    double run(const double* source, const double* sink, const EdgeArray* forward,
               std::vector<bool>& sourceSide) {
        build(source, sink, forward);
        solve();
        sourceSide.assign(w_ * h_ * d_, false);
        std::size_t p = 0;
        for (std::size_t z = 0; z < d_; ++z) {
            for (std::size_t y = 0; y < h_; ++y) {
                const index row = nodeOf(0, y, z);
                for (std::size_t x = 0; x < w_; ++x, ++p) {
                    const Tree& t = tree_[row + x];
                    if (t.parent != kFree && !t.inSink) sourceSide[p] = true;
                }
            }
        }
        return flow_;
    }

private:
    index nodeOf(std::size_t x, std::size_t y, std::size_t z) const {
        return static_cast<index>((x + 1) + (w_ + 2) * ((y + 1) + (h_ + 2) * (z + pz_)));
    }

    // Fills every node once, in index order: the padding empty, a pixel with its terminal
    // capacity (the common part of its two links goes to the flow), the capacities of its edges
    // in every direction and its place in a tree; the pixels linked to a terminal are queued in
    // pixel order.
    void build(const double* source, const double* sink, const EdgeArray* forward) {
        queueHead_ = queueSize_ = pendingScan_ = 0;
        flow_ = 0.0;
        time_ = 0;
        const std::size_t planes = d_ + 2 * pz_, rows = h_ + 2, columns = w_ + 2;
        std::size_t i = 0;
        for (std::size_t pz = 0; pz < planes; ++pz) {
            for (std::size_t py = 0; py < rows; ++py) {
                const bool padding = py == 0 || py == rows - 1 || pz < pz_ || pz >= d_ + pz_;
                for (std::size_t px = 0; px < columns; ++px, ++i) {
                    Node<K>& n = nodes_[i];
                    Tree& tree = tree_[i];
                    tree.parent = kFree;
                    tree.inSink = 0;
                    tree.queued = 0;
                    tree.pending = 0;
                    n.timestamp = 0;
                    n.distance = 0;
                    if (padding || px == 0 || px == columns - 1) {
                        for (double& c : n.cap) c = 0.0;
                        n.terminal = 0.0;
                        continue;
                    }
                    const std::size_t x = px - 1, y = py - 1, z = pz - pz_;
                    fillPixel(n, x, y, z, forward);
                    const std::size_t p = x + w_ * (y + h_ * z);
                    const double s = source[p], t = sink[p];
                    flow_ += s < t ? s : t;
                    n.terminal = s - t;
                    if (n.terminal != 0) {
                        tree.inSink = n.terminal < 0 ? 1 : 0;
                        tree.parent = kTerminal;
                        n.distance = 1;
                        tree.queued = 1;
                        tree.pending = 1;
                    }
                }
            }
        }
    }

    // The capacities of pixel (x, y, z) towards each neighbour: of its own forward edges, and
    // of the forward edges of the neighbours behind it.
    void fillPixel(Node<K>& n, std::size_t x, std::size_t y, std::size_t z,
                   const EdgeArray* forward) const {
        for (int k = 0; k < K / 2; ++k) {
            const Offset& o = step_[k];
            const EdgeArray& e = forward[k];
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(x) * e.sx +
                static_cast<std::ptrdiff_t>(y) * e.sy + static_cast<std::ptrdiff_t>(z) * e.sz;
            n.cap[k] = inside(x, o.dx, w_) && inside(y, o.dy, h_) && inside(z, o.dz, d_)
                ? e.base[at]
                : 0.0;
            n.cap[k + K / 2] = inside(x, -o.dx, w_) && inside(y, -o.dy, h_) && inside(z, -o.dz, d_)
                ? e.base[at - o.dx * e.sx - o.dy * e.sy - o.dz * e.sz]
                : 0.0;
        }
    }

    static bool inside(std::size_t c, int step, std::size_t size) {
        return step >= 0 ? c + static_cast<std::size_t>(step) < size
                         : c >= static_cast<std::size_t>(-step);
    }

    void setActive(index i) {
        Tree& t = tree_[i];
        if (t.queued) return;
        t.queued = 1;
        std::size_t tail = queueHead_ + queueSize_;
        if (tail >= n_) tail -= n_;
        queue_[tail] = i;
        ++queueSize_;
    }

    // The next active node that is still in a tree, or n_ when there is none: first the nodes
    // linked to a terminal at the start, in index order, then those activated since, in turn.
    // The first need no queue slot.
    index nextActive() {
        for (; pendingScan_ < n_; ++pendingScan_) {
            Tree& t = tree_[pendingScan_];
            if (!t.pending) continue;
            t.pending = 0;
            t.queued = 0;
            if (t.parent != kFree) return static_cast<index>(pendingScan_++);
        }
        while (queueSize_ != 0) {
            const index i = queue_[queueHead_];
            if (++queueHead_ == n_) queueHead_ = 0;
            --queueSize_;
            tree_[i].queued = 0;
            if (tree_[i].parent != kFree) return i;
        }
        return static_cast<index>(n_);
    }

    // A node is listed as an orphan at most once at a time (its parent is kOrphan meanwhile), so
    // the ring of one slot per node never overflows.
    void setOrphan(index i) {
        tree_[i].parent = kOrphan;
        std::size_t tail = orphanHead_ + orphanSize_;
        if (tail >= n_) tail -= n_;
        orphans_[tail] = i;
        ++orphanSize_;
    }

    // The smaller of `bottleneck` and the residual capacities from i along the tree path to the
    // terminal, in the direction of the flow.
    template<bool kSink>
    double pathBottleneck(index i, double bottleneck) const {
        for (unsigned d; (d = tree_[i].parent) != kTerminal;) {
            const index parent = i + offset_[d];
            const double cap = kSink ? nodes_[i].cap[d] : nodes_[parent].cap[reverse(d, K)];
            if (cap < bottleneck) bottleneck = cap;
            i = parent;
        }
        const double terminal = kSink ? -nodes_[i].terminal : nodes_[i].terminal;
        return terminal < bottleneck ? terminal : bottleneck;
    }

    // Pushes `bottleneck` from i along the tree path to the terminal; the arc (or terminal link)
    // that reaches exactly zero detaches its node.
    template<bool kSink>
    void pushAlongPath(index i, double bottleneck) {
        for (unsigned d; (d = tree_[i].parent) != kTerminal;) {
            const index parent = i + offset_[d];
            double& up = nodes_[i].cap[d];
            double& down = nodes_[parent].cap[reverse(d, K)];
            double& forward = kSink ? up : down;
            double& backward = kSink ? down : up;
            backward += bottleneck;
            forward -= bottleneck;
            if (forward == 0) setOrphan(i);
            i = parent;
        }
        if (kSink)
            nodes_[i].terminal += bottleneck;
        else
            nodes_[i].terminal -= bottleneck;
        if (nodes_[i].terminal == 0) setOrphan(i);
    }

    // Pushes the bottleneck along source root ... s -> t ... sink root, where t is s's
    // neighbour in direction d.
    void augment(index s, index t, int d) {
        double bottleneck = nodes_[s].cap[d];
        bottleneck = pathBottleneck<false>(s, bottleneck);
        bottleneck = pathBottleneck<true>(t, bottleneck);
        nodes_[s].cap[d] -= bottleneck;
        nodes_[t].cap[reverse(d, K)] += bottleneck;
        pushAlongPath<false>(s, bottleneck);
        pushAlongPath<true>(t, bottleneck);
        flow_ += bottleneck;
    }

    // Distance from j to its terminal along parent arcs, or kInfiniteDistance when the path
    // meets an orphan or is no shorter than `bound`. The nodes walked are stamped with the time
    // and their distance, so that no path is walked twice in one step.
    int distanceToTerminal(index j, int bound) {
        int dist = 0;
        index k = j;
        for (;;) {
            Node<K>& n = nodes_[k];
            if (n.timestamp == time_) {
                dist = n.distance >= kInfiniteDistance ? kInfiniteDistance : dist + n.distance;
                break;
            }
            const unsigned p = tree_[k].parent;
            if (p == kOrphan) {
                dist = kInfiniteDistance;
                break;
            }
            if (++dist >= bound) return kInfiniteDistance;
            if (p == kTerminal) {
                n.timestamp = time_;
                n.distance = 1;
                break;
            }
            k += offset_[p];
        }
        int dk = dist;
        for (k = j; nodes_[k].timestamp != time_ && tree_[k].parent != kOrphan;
             k += offset_[tree_[k].parent]) {
            nodes_[k].timestamp = time_;
            nodes_[k].distance = dist == kInfiniteDistance ? dist : dk--;
        }
        return dist;
    }

    // The orphan i of the source tree, or of the sink tree when kSink, adopts a new parent or
    // becomes free.
    template<bool kSink>
    void processOrphan(index i) {
        // Residual capacity between i and its neighbour j in direction d, in the direction of
        // the tree's flow: towards i in the source tree, away from it in the sink tree.
        auto residual = [this, i](int d, index j) {
            return kSink ? nodes_[i].cap[d] : nodes_[j].cap[reverse(d, K)];
        };
        auto sameTree = [](const Tree& t) { return t.parent != kFree && t.inSink == kSink; };

        int best = -1;
        int dMin = kInfiniteDistance;
        for (int d = 0; d < K; ++d) {
            const index j = i + offset_[d];
            if (residual(d, j) == 0 || !sameTree(tree_[j])) continue;
            const int dist = distanceToTerminal(j, dMin);
            if (dist < dMin) {
                dMin = dist;
                best = d;
            }
        }

        Node<K>& n = nodes_[i];
        if (best >= 0) {
            tree_[i].parent = static_cast<unsigned char>(best);
            n.timestamp = time_;
            n.distance = dMin + 1;
            return;
        }
        // No parent: i becomes free; its neighbours in the tree with that residual capacity are
        // activated and its children become orphans.
        tree_[i].parent = kFree;
        n.timestamp = 0;
        for (int d = 0; d < K; ++d) {
            const index j = i + offset_[d];
            const Tree& tj = tree_[j];
            if (!sameTree(tj)) continue;
            if (residual(d, j) != 0) setActive(j);
            if (tj.parent == reverse(d, K)) setOrphan(j);
        }
    }

    // One step of the growth of i's tree to its neighbour j in direction d: a free j joins the
    // tree and becomes active, a j of the same tree takes i as its parent when its stamp is no
    // newer and i gives it a shorter path. True, changing nothing, when j is in the other tree.
    template<bool kSink>
    bool grow(index i, int d) {
        const Node<K>& ni = nodes_[i];
        const index j = i + offset_[d];
        Tree& tj = tree_[j];
        if (tj.parent == kFree) {
            Node<K>& nj = nodes_[j];
            tj.inSink = kSink ? 1 : 0;
            tj.parent = static_cast<unsigned char>(reverse(d, K));
            nj.timestamp = ni.timestamp;
            nj.distance = ni.distance + 1;
            setActive(j);
        } else if (tj.inSink != kSink) {
            return true;
        } else if (nodes_[j].timestamp <= ni.timestamp && nodes_[j].distance > ni.distance) {
            Node<K>& nj = nodes_[j];
            tj.parent = static_cast<unsigned char>(reverse(d, K));
            nj.timestamp = ni.timestamp;
            nj.distance = ni.distance + 1;
        }
        return false;
    }

    void solve() {
        const index none = static_cast<index>(n_);
        orphanHead_ = orphanSize_ = 0;
        index current = none;
        for (;;) {
            index i = current;
            if (i != none) {
                tree_[i].queued = 0;
                if (tree_[i].parent == kFree) i = none;
            }
            if (i == none) {
                i = nextActive();
                if (i == none) break;
            }

            // Growth: the first residual arc into the other tree gives the path s -> t.
            index s = none, t = none;
            int middle = -1;
            if (!tree_[i].inSink) {
                for (int d = 0; d < K; ++d) {
                    if (nodes_[i].cap[d] == 0) continue;
                    if (grow<false>(i, d)) {
                        s = i;
                        t = i + offset_[d];
                        middle = d;
                        break;
                    }
                }
            } else {
                for (int d = 0; d < K; ++d) {
                    if (nodes_[i + offset_[d]].cap[reverse(d, K)] == 0) continue;
                    if (grow<true>(i, d)) {
                        s = i + offset_[d];
                        t = i;
                        middle = reverse(d, K);
                        break;
                    }
                }
            }

            if (time_ == INT_MAX) restartClock();
            ++time_;

            if (middle < 0) {
                current = none;
                continue;
            }
            // i stays active and is scanned again next; marking it queued keeps it out of the
            // queue.
            tree_[i].queued = 1;
            current = i;
            augment(s, t, middle);

            while (orphanSize_ != 0) {
                const index orphan = orphans_[orphanHead_];
                if (++orphanHead_ == n_) orphanHead_ = 0;
                --orphanSize_;
                if (tree_[orphan].inSink)
                    processOrphan<true>(orphan);
                else
                    processOrphan<false>(orphan);
            }
        }
    }

    // Moves every timestamp back to 0 before the counter would overflow; stamps only order the
    // validity of distances.
    void restartClock() {
        for (std::size_t k = 0; k < n_; ++k) nodes_[k].timestamp = 0;
        time_ = 0;
    }

    const std::size_t w_, h_, d_;
    const std::ptrdiff_t pw_;
    const std::size_t pz_; // padding planes before the first: 0 for planar lattices
    const std::size_t n_;
    std::unique_ptr<Node<K>[]> nodes_;
    std::unique_ptr<Tree[]> tree_;
    std::unique_ptr<index[]> queue_;   // ring of active nodes
    std::unique_ptr<index[]> orphans_; // ring of orphans
    std::size_t pendingScan_ = 0;
    std::size_t queueHead_ = 0, queueSize_ = 0;
    std::size_t orphanHead_ = 0, orphanSize_ = 0;
    Offset step_[K];
    index offset_[K]; // index step to the neighbour in each direction, modulo 2^32
    double flow_ = 0.0;
    int time_ = 0;
};

} // namespace

std::size_t latticeFlowBytes(const Lattice& lattice) {
    const int k = planarNeighbours(lattice);
    const std::size_t n = paddedNodes(lattice, k);
    if (n == 0) return 0;
    std::size_t node = 0;
    switch (k) {
    case 4:
        node = sizeof(Node<4>);
        break;
    case 8:
        node = sizeof(Node<8>);
        break;
    case 6:
        node = sizeof(Node<6>);
        break;
    default:
        node = sizeof(Node<26>);
        break;
    }
    // The node, its tree byte, its slots in the two rings and its bit of the result.
    const std::size_t perNode = node + sizeof(Tree) + 2 * sizeof(index) + 1;
    if (n > std::numeric_limits<std::size_t>::max() / perNode) return 0;
    return n * perNode;
}

double latticeMaxflow(const Lattice& lattice, const double* source, const double* sink,
                      const EdgeArray* forward, std::vector<bool>& sourceSide) {
    Lattice l = lattice;
    l.neighbours = planarNeighbours(lattice);
    switch (l.neighbours) {
    case 4:
        return Solver<4>(l).run(source, sink, forward, sourceSide);
    case 8:
        return Solver<8>(l).run(source, sink, forward, sourceSide);
    case 6:
        return Solver<6>(l).run(source, sink, forward, sourceSide);
    default:
        return Solver<26>(l).run(source, sink, forward, sourceSide);
    }
}

} // namespace detail_flow
} // namespace grid
} // namespace kovarn
