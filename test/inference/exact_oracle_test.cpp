// The searches (branch and bound on the message-passing bound, bucket elimination and its
// mini-bucket search) on conditioned models against toulbar2's proven optima, on somewhat
// larger models of each family than enumeration reaches: frustrated Ising and Potts grids, dense
// and sparse pairwise models, Bayesian networks of order 3 to 5 with zero entries and evidence,
// and pairwise models with many labels. Files are written as UAI text with genuine zeros.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/graphicalmodel/conditioning.hpp"
#include "kovarn/inference/branchandbound.hpp"
#include "kovarn/inference/bucketelimination.hpp"
#include "kovarn/io/uai.hpp"
#include "uai_testing.hpp"

namespace {

using Model = kovarn::uai::Model;

// A model in memory before it is written as text. scopes and tables run in parallel: table i has
// one entry for each joint labelling of scope i, so its length must equal sizeOf of that scope.
struct UaiText {
    std::string kind = "MARKOV";
    std::vector<std::size_t> cards;
    std::vector<std::vector<std::size_t>> scopes; // increasing, as toulbar2 reads them right
    std::vector<std::vector<double>> tables;      // potentials, the last variable fastest
    std::vector<std::pair<std::size_t, std::size_t>> evidence;

    std::string text() const { return kovarn_test::uaiText(kind, cards, scopes, tables); }

    void add(std::vector<std::size_t> scope, std::vector<double> table) {
        scopes.push_back(std::move(scope));
        tables.push_back(std::move(table));
    }
};

// The number of entries of a table over the scope; an empty scope gives 1, a single constant.
std::size_t sizeOf(const UaiText& m, const std::vector<std::size_t>& scope) {
    std::size_t size = 1;
    for (const std::size_t v : scope) {
        size *= m.cards[v];
    }
    return size;
}

// Pairwise models: random unary potentials and one table per edge from cost(a, b).
template<class COST>
UaiText pairwise(std::mt19937& rng, std::vector<std::size_t> cards,
                 const std::vector<std::pair<std::size_t, std::size_t>>& edges, COST cost) {
    UaiText m;
    m.cards = std::move(cards);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t v = 0; v < m.cards.size(); ++v) {
        std::vector<double> t(m.cards[v]);
        for (double& p : t) {
            // Potentials are exponentials of negative costs, so a likelier labelling has a lower
            // energy. They are positive, so these models bring no genuine zeros.
            p = std::exp(-normal(rng));
        }
        m.add({v}, t);
    }
    for (const auto& [u, v] : edges) {
        std::vector<double> t;
        // One weight is drawn per edge and passed to every cost call of that edge. It is drawn
        // even when the cost function ignores it, so removing the draw would change all the random
        // numbers that follow.
        const double w = normal(rng);
        for (std::size_t a = 0; a < m.cards[u]; ++a) {
            // The second variable of the edge is the inner loop, which gives the order that tables
            // requires, the last variable fastest.
            for (std::size_t b = 0; b < m.cards[v]; ++b) {
                t.push_back(std::exp(-cost(rng, w, a, b)));
            }
        }
        m.add({u, v}, t);
    }
    return m;
}

// Node (x, y) has the index x + w * y and is joined to its right and lower neighbours, so each
// edge appears once with the smaller index first. A 2 by 2 grid gives 0-1, 0-2, 1-3 and 2-3.
std::vector<std::pair<std::size_t, std::size_t>> grid(std::size_t w, std::size_t h) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            if (x + 1 < w) {
                e.emplace_back(x + w * y, x + 1 + w * y);
            }
            if (y + 1 < h) {
                e.emplace_back(x + w * y, x + w * (y + 1));
            }
        }
    }
    return e;
}

std::vector<std::pair<std::size_t, std::size_t>> randomEdges(std::mt19937& rng, std::size_t n,
                                                             std::size_t count) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    // Rejected draws are repeated, so the loop can end only if count is at most n(n-1)/2. The
    // callers ask for 36 of 276 possible edges and 14 of 36.
    while (e.size() < count) {
        std::size_t u = pick(rng), v = pick(rng);
        // Ordering the pair keeps the scope increasing, and lets the search below recognise (3, 1)
        // as the edge (1, 3).
        if (u > v) {
            std::swap(u, v);
        }
        if (u != v && std::find(e.begin(), e.end(), std::make_pair(u, v)) == e.end()) {
            e.emplace_back(u, v);
        }
    }
    return e;
}

// A positive w favours equal labels and a negative one unequal labels. With mixed signs round a
// cycle, the preferences of its edges may not all be satisfiable at once.
double potts(std::mt19937&, double w, std::size_t a, std::size_t b) { return a == b ? 0.0 : w; }
double randomCost(std::mt19937& rng, double, std::size_t, std::size_t) {
    return std::normal_distribution<double>(0.0, 1.0)(rng);
}

// A Bayesian network in topological order, 2 to 4 parents per variable (CPTs of order 3 to 5),
// a share of zero entries in each CPT row (never its largest), and evidence from a sample.
UaiText bayes(std::mt19937& rng, std::size_t n, double zeros, std::size_t observed) {
    UaiText m;
    m.kind = "BAYES";
    std::uniform_int_distribution<std::size_t> card(2, 3);
    for (std::size_t v = 0; v < n; ++v) {
        m.cards.push_back(card(rng));
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::size_t> sample(n);
    for (std::size_t v = 0; v < n; ++v) {
        std::vector<std::size_t> scope;
        // The first variables have fewer earlier ones to choose from: variable 0 gets no parent,
        // variable 1 one and variable 2 two. For v = 0 the loop below does not run, so the
        // remainder by v is never taken with zero.
        const std::size_t parents = std::min<std::size_t>(v, 2 + rng() % 3);
        while (scope.size() < parents) {
            const std::size_t p = rng() % v;
            if (std::find(scope.begin(), scope.end(), p) == scope.end()) {
                scope.push_back(p);
            }
        }
        // Parents have smaller indices than v, so sorting them and appending v gives an increasing
        // scope with the child last. The child therefore runs fastest, and each run of k entries
        // is one conditional distribution.
        std::sort(scope.begin(), scope.end());
        scope.push_back(v);
        const std::size_t k = m.cards[v];
        const std::size_t rows = sizeOf(m, scope) / k;
        std::vector<double> table;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<double> row(k);
            std::size_t largest = 0;
            for (std::size_t l = 0; l < k; ++l) {
                // The offset keeps each entry positive before zeros are introduced.
                row[l] = unit(rng) + 0.01;
                largest = row[l] > row[largest] ? l : largest;
            }
            double total = 0.0;
            for (std::size_t l = 0; l < k; ++l) {
                // Sparing the largest entry keeps the total positive, so the division below is
                // defined. The total is summed after zeroing: 0.2, 0.5, 0.3 with the first entry
                // zeroed sums to 0.8 and becomes 0, 0.625, 0.375.
                if (l != largest && unit(rng) < zeros) {
                    row[l] = 0.0;
                }
                total += row[l];
            }
            for (const double p : row) {
                table.push_back(p / total);
            }
        }
        // The sample: the row of the parents' sampled labels.
        std::size_t r = 0;
        // The row number is built in mixed radix with the last parent fastest. Parents with 2 and
        // 3 labels, sampled as 1 and 2, give 1 * 3 + 2 = 5, the last of six rows.
        for (std::size_t i = 0; i + 1 < scope.size(); ++i) {
            r = r * m.cards[scope[i]] + sample[scope[i]];
        }
        // A zero entry has no weight and cannot be drawn, so the complete sample has positive
        // probability. Evidence taken from it therefore leaves at least one labelling without zero
        // potentials.
        std::discrete_distribution<std::size_t> draw(table.begin() + r * k,
                                                     table.begin() + (r + 1) * k);
        sample[v] = draw(rng);
        m.add(scope, table);
    }
    for (std::size_t i = 0; i < observed; ++i) {
        // Every third variable is observed, counting back from the last: 17, 14 and 11 for n = 18.
        // The index is unsigned, so n must exceed 3 * (observed - 1).
        const std::size_t v = n - 1 - 3 * i;
        m.evidence.emplace_back(v, sample[v]);
    }
    return m;
}

// All n(n-1)/2 pairs, smaller index first: 66 edges for 12 variables and 45 for 10.
std::vector<std::pair<std::size_t, std::size_t>> completeEdges(std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> e;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            e.emplace_back(i, j);
        }
    }
    return e;
}

struct Family {
    const char* name;
    UaiText model;
};

std::vector<Family> families() {
    // One generator with a fixed seed feeds all the families in turn. Inserting, removing or
    // reordering a family changes the random numbers, and so the models, of those after it.
    std::mt19937 rng(2027);
    std::uniform_int_distribution<std::size_t> mixed(2, 4), many(8, 12);
    std::vector<std::size_t> sparseCards(24), proteinCards(9);
    for (std::size_t& k : sparseCards) {
        k = mixed(rng);
    }
    for (std::size_t& k : proteinCards) {
        k = many(rng);
    }
    std::vector<Family> f;
    f.push_back({"ising_6x6", pairwise(rng, std::vector<std::size_t>(36, 2), grid(6, 6), potts)});
    f.push_back({"ising_dense_12",
                 pairwise(rng, std::vector<std::size_t>(12, 2), completeEdges(12), randomCost)});
    f.push_back({"potts_5x5", pairwise(rng, std::vector<std::size_t>(25, 3), grid(5, 5), potts)});
    f.push_back({"dense_10",
                 pairwise(rng, std::vector<std::size_t>(10, 3), completeEdges(10), randomCost)});
    f.push_back({"sparse_24", pairwise(rng, sparseCards, randomEdges(rng, 24, 36), randomCost)});
    f.push_back({"protein_9", pairwise(rng, proteinCards, randomEdges(rng, 9, 14), randomCost)});
    f.push_back({"bayes_20", bayes(rng, 20, 0.0, 0)});
    f.push_back({"bayes_18_zeros_evidence", bayes(rng, 18, 0.3, 3)});
    return f;
}

// A scratch folder of its own, removed with its files at the end.
class Scratch {
public:
    Scratch() {
        std::string pattern = ::testing::TempDir() + "kovarn_exact_XXXXXX";
        // mkdtemp replaces the X characters in place, hence the writable buffer. On failure path_
        // stays empty, and ok must be asked before any file name is used.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Scratch() {
        // rmdir removes only an empty folder, so the files go first. A registered name that was
        // never created just makes remove fail, and that result is ignored.
        for (const std::string& file : files_) {
            std::remove(file.c_str());
        }
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }
    // Nothing is created here: the name is registered for removal and its full path returned.
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// The search closes on the conditioned model with the peer's optimum, its labelling honouring
// the evidence.
template<class SEARCH>
void expectOptimum(const Model& gm, const kovarn::Conditioned<Model>& c,
                   const std::vector<std::pair<std::size_t, std::size_t>>& evidence, SEARCH& search,
                   double optimum) {
    search.infer();
    EXPECT_TRUE(search.closed());
    std::vector<std::size_t> y;
    search.arg(y);
    // The search labels the conditioned model; expand turns this into a labelling of the original
    // one, with the observed labels put back.
    const std::vector<std::size_t> x = c.expand(y);
    for (const auto& [v, l] : evidence) {
        EXPECT_EQ(x[v], l);
    }
    const double tolerance = 1e-4 * std::fmax(1.0, std::fabs(optimum));
    // The energy comes from the original model but the bound from the conditioned one. Both can
    // match only if conditioning carries over the cost of the entries that the evidence fixes.
    EXPECT_NEAR(gm.evaluate(x), optimum, tolerance);
    EXPECT_NEAR(search.bound(), optimum, tolerance);
}

TEST(ExactOracle, SearchesMatchToulbar2OnEveryFamily) {
    const std::string toulbar2 = KOVARN_TOULBAR2;
    // CMake stores a name ending in NOTFOUND for a program that it could not find.
    if (toulbar2.empty() || toulbar2.find("NOTFOUND") != std::string::npos) {
        GTEST_SKIP() << "toulbar2 is not installed (Debian package toulbar2)";
    }
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    for (const Family& family : families()) {
        SCOPED_TRACE(family.name);
        const std::string model = scratch.file(std::string(family.name) + ".uai");
        const std::string evidence = model + ".evid";
        const std::string solution = scratch.file(std::string(family.name) + ".sol");
        const std::string log = scratch.file(std::string(family.name) + ".log");
        // The evidence path was built by hand from the model path, so its last component is
        // registered here to have it deleted too. Otherwise the folder would not be empty at the
        // end.
        scratch.file(evidence.substr(evidence.rfind('/') + 1));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before toulbar2 reads it.
        std::ofstream(model) << family.model.text();
        std::ostringstream evid;
        // The number of observations comes first, then variable and label pairs; without evidence
        // the line is a single 0.
        evid << family.model.evidence.size();
        for (const auto& [v, l] : family.model.evidence) {
            evid << ' ' << v << ' ' << l;
        }
        std::ofstream(evidence) << evid.str() << '\n';

        std::string command = "'" + toulbar2 + "' '" + model + "' '" + evidence + "' -w='" +
            solution + "'" + (family.model.kind == "BAYES" ? " -B=1 -O=-3" : "") + " >'" + log +
            "' 2>&1";
        const int status = std::system(command.c_str());
        // system returns a wait status, and its exit code means something only if the process
        // exited normally, so that is tested first.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        std::vector<std::size_t> peer;
        {
            std::ifstream in(solution);
            for (std::size_t l = 0; in >> l;) {
                peer.push_back(l);
            }
        }
        // evaluate and the evidence check below need one label per variable, so an incomplete
        // solution ends the test here.
        ASSERT_EQ(peer.size(), family.model.cards.size());

        kovarn::uai::ReadInfo info;
        const Model gm = kovarn::uai::readModel(model, {}, &info);
        // The hard cost is rounded through the model's own value type before it is compared with
        // energies. Without zero potentials no finite cost counts as hard, hence infinity.
        const double hard = info.zeroPotentials > 0
            ? static_cast<double>(static_cast<Model::ValueType>(info.hardCost))
            : std::numeric_limits<double>::infinity();
        const kovarn::Conditioned<Model> c = kovarn::condition(gm, family.model.evidence, hard);
        ASSERT_FALSE(c.infeasible) << c.reason;
        // The peer's labels are evaluated on the original model, so both sides are compared on one
        // energy scale, whatever cost toulbar2 itself prints.
        const double optimum = gm.evaluate(peer);
        // A labelling that reaches the hard cost would be no feasible reference for the searches.
        EXPECT_LT(optimum, hard);
        for (const auto& [v, l] : family.model.evidence) {
            EXPECT_EQ(peer[v], l);
        }
        {
            SCOPED_TRACE("branch and bound on the message-passing bound");
            kovarn::BranchAndBound<Model>::Parameter parameter;
            parameter.hardCost_ = hard;
            kovarn::BranchAndBound<Model> search(c.model, parameter);
            expectOptimum(gm, c, family.model.evidence, search, optimum);
        }
        for (const bool split : {false, true}) {
            SCOPED_TRACE(split ? "mini-bucket search" : "bucket elimination");
            kovarn::BucketElimination<Model>::Parameter parameter;
            parameter.hardCost_ = hard;
            // No work allowed: every function its own mini-bucket, the weakest bound.
            parameter.work_ = split ? 0.0 : parameter.work_;
            kovarn::BucketElimination<Model> search(c.model, parameter);
            expectOptimum(gm, c, family.model.evidence, search, optimum);
        }
    }
}

} // namespace
