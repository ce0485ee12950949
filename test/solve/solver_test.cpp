// kovarn-solve run as a program on files the tests write: exit statuses and messages, the
// output files, and the optimum against toulbar2 on random models.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovarn/io/uai.hpp"
#include "uai_testing.hpp"

namespace {

using Labels = std::vector<std::size_t>;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// A file of the running test in the temporary folder: tests run in parallel processes.
// Named after the test and the process, so that runs of the suite at the same time (two build
// folders, two users) never share a file.
std::string tempPath(const std::string& name) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "kovarn_" + std::to_string(::getpid()) + "_" + test->name() +
        "_" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs command through the shell with its output streams captured. Every path in it is one
// the test made.
Outcome shell(const std::string& command) {
    const std::string out = tempPath("solve_test.out");
    const std::string err = tempPath("solve_test.err");
    const int raw = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return o;
}

Outcome solve(const std::string& arguments) {
    return shell(std::string("'") + KOVARN_SOLVE_PROGRAM + "' " + arguments);
}

// The number after "name" at the start of a summary line, if there is such a line.
std::optional<double> summaryValue(const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        double value = 0.0;
        if (words >> key && key == name && words >> value) {
            return value;
        }
    }
    return std::nullopt;
}

// The same, NaN when there is no such line.
double number(const std::string& out, const std::string& name) {
    return summaryValue(out, name).value_or(std::nan(""));
}

// Variables 0 and 1 with 2 and 3 labels. The optimum is (0, 1) with potential 0.5 * 20; once
// variable 1 is observed at 2 it is (1, 2) with 2 * 3, since (0, 2) has a zero potential.
const char* const kSmall = "MARKOV\n2\n2 3\n2\n1 0\n2 0 1\n2\n0.5 2\n6\n1 20 0 0.5 0.25 3\n";

TEST(KovarnSolve, ExitStatusesAndMessages) {
    const std::string m = tempPath("small.uai");
    const std::string bad = tempPath("bad.uai");
    const std::string ternary = tempPath("ternary.uai");
    const std::string big = tempPath("big.uai");
    writeFile(m, kSmall);
    writeFile(bad, "MARKOV\n2\n2 0\n0\n");
    writeFile(ternary, "MARKOV\n3\n2 2 2\n1\n3 0 1 2\n8\n1 2 3 4 5 6 7 8\n");
    writeFile(big, "MARKOV\n21\n2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2\n0\n");
    // One variable of 10^13 labels: no table, but labels-long messages.
    const std::string vast = tempPath("vast.uai");
    writeFile(vast, "MARKOV\n1\n10000000000000\n0\n");
    const struct {
        std::string arguments;
        int status;
        std::string message; // in the error stream, or in the output for status 0
    } cases[] = {
        {"--help", 0, "usage: kovarn-solve"},
        {"--version", 0, "kovarn-solve "},
        {"", 2, "expected a model file"},
        {"-a nosuch " + m, 2, "unknown algorithm 'nosuch'"},
        {"--frobnicate " + m, 2, "unknown option '--frobnicate'"},
        {"-n x " + m, 2, "-n: expected an integer"},
        {"-j -1 " + m, 2, "-j: expected an integer from 0 to 4096"},
        {"-t -1 " + m, 2, "-t: expected a non-negative number"},
        {m + " a b", 2, "found 3 arguments"},
        {tempPath("missing.uai"), 2, "missing.uai: cannot be opened"},
        {bad, 2, "bad.uai:3: variable 1 has 0 labels"},
        {::testing::TempDir(), 2, "is a directory, not a file"},
        {m + " " + ::testing::TempDir(), 2, "is a directory, not a file"},
        {"-o " + tempPath("no-such-folder/r.MPE") + " " + m, 2,
         tempPath("no-such-folder/r.MPE") + ": cannot be written (No such file"},
        // Memory estimated from the label counts before anything is allocated.
        {"-a bp " + vast, 3, "not enough memory: about 1.6e+14 bytes needed"},
        {m + " " + m + " q PR", 3, "task 'PR' is not supported"},
        {"-a bps " + ternary, 3, "needs a 4-connected grid"},
        {"-a maxprodbp " + ternary, 3, "try -a bp or -a icm"},
        {"-a bps " + m, 3, "try -a trws or -a bp"},
        {"-a trws " + ternary, 3, "-a trws: "},
        {"-a expansion " + ternary, 3, "-a expansion: "},
        {"-a bruteforce " + big, 3, "more than the 2^20"},
        {"--native -a maxprodbp " + m, 3, "grid engine only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome o = solve(c.arguments);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        const std::string& text = c.status == 0 ? o.out : o.err;
        EXPECT_NE(text.find(c.message), std::string::npos) << o.out << o.err;
        if (c.status != 0) {
            EXPECT_EQ(o.err.rfind("kovarn-solve: ", 0), 0u) << o.err;
        }
    }
    // A run refused once the model is read leaves no output file behind.
    const std::string r = tempPath("refused.MPE");
    EXPECT_EQ(solve("-a trws -o " + r + " " + ternary).status, 3);
    EXPECT_FALSE(std::ifstream(r).good());
    const Outcome o = shell("INF_TIME=soon '" + std::string(KOVARN_SOLVE_PROGRAM) + "' " + m);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("INF_TIME"), std::string::npos) << o.err;
    // Endless inputs through pipes end at once (the time limit of the pipe ends a hang).
    const std::string program = " | timeout 20 '" + std::string(KOVARN_SOLVE_PROGRAM) + "' ";
    const struct {
        std::string command;
        std::string message;
    } endless[] = {
        {"yes" + program + "-", "<stdin>:1: found 'y', expected MARKOV or BAYES"},
        {"yes 1" + program + m + " /dev/stdin", "beyond what its counts call for"},
    };
    for (const auto& e : endless) {
        SCOPED_TRACE(e.command);
        const Outcome piped = shell(e.command);
        EXPECT_EQ(piped.status, 2) << piped.err;
        EXPECT_NE(piped.err.find(e.message), std::string::npos) << piped.err;
    }
    for (const std::string& f : {m, bad, ternary, big, vast}) {
        std::remove(f.c_str());
    }
}

TEST(KovarnSolve, SolvesWithEvidenceAndReportsHardCosts) {
    const std::string m = tempPath("small.uai");
    const std::string e = tempPath("small.evid");
    writeFile(m, kSmall);
    writeFile(e, "1 1 2\n");
    Outcome o = solve("-a bruteforce " + m + " " + e);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NEAR(number(o.out, "energy"), -std::log(6.0), 1e-6) << o.out;
    EXPECT_NE(o.out.find("OPTIMUM"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("INFEASIBLE"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\n2 1 2\n"), std::string::npos) << o.out;

    o = shell("'" + std::string(KOVARN_SOLVE_PROGRAM) + "' -q -a bruteforce - < '" + m + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NEAR(number(o.out, "energy"), -std::log(10.0), 1e-6) << o.out;

    // --zero-cost prices the zero potentials, never the evidence: x1 = 2 stays observed, the
    // labelling avoids the zero and is not flagged; a cost the sums would lose is refused.
    o = solve("-a bruteforce --zero-cost 0 " + m + " " + e);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\n2 1 2\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("INFEASIBLE"), std::string::npos) << o.out;
    o = solve("--zero-cost 1e300 " + m);
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.err.find("the zero cost is so large"), std::string::npos) << o.err;

    // Observing a label whose every labelling meets a zero potential is infeasible, not an
    // error.
    writeFile(e, "1 0 0\n");
    writeFile(m, "MARKOV\n1\n2\n1\n1 0\n2\n0 1\n");
    o = solve("-a bruteforce " + m + " " + e);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("INFEASIBLE"), std::string::npos) << o.out;
    std::remove(m.c_str());
    std::remove(e.c_str());
}

// The bridge's reproducers, as files (.LG: energies are minus the numbers): every algorithm
// either refuses (status 3) or reports its labelling's true energy, a bound no higher than the
// optimum and OPTIMUM only at the optimum.
TEST(KovarnSolve, ReproducersHoldTheirClaimsInEveryAlgorithm) {
    const std::string square = "4\n2 2 2 2\n8\n1 0\n1 1\n1 2\n1 3\n2 0 1\n2 0 2\n2 1 3\n2 2 3\n";
    auto squareFile = [&](const std::string& unary, const std::string& pair) {
        std::string text = "MARKOV\n" + square;
        for (int i = 0; i < 4; ++i) text += "\n2\n" + unary + "\n";
        for (int i = 0; i < 4; ++i) text += "\n4\n" + pair + "\n";
        return text;
    };
    const struct {
        const char* name;
        std::string text;
        double optimum;
        Labels labels;
    } cases[] = {
        {"chain",
         "MARKOV\n3\n2 2 2\n5\n1 0\n1 1\n1 2\n2 0 1\n2 1 2\n\n2\n0 -10\n2\n-1.5 0\n"
         "2\n0 -0.1\n4\n0 -1 -1 0\n4\n0 -1 -1 0\n",
         1.1,
         {0, 1, 1}},
        {"near-potts",
         squareFile("0 -0.005", "-1000 -1001 -1001 -999.991"),
         3999.984,
         {1, 1, 1, 1}},
        {"float-max", squareFile("-3e38 -1e38", "0 -1 -1 0"), 4e38, {1, 1, 1, 1}},
    };
    const char* const algorithms[] = {"auto", "trws",   "bps",       "maxprodbp",
                                      "icm",  "bp",     "expansion", "swap",
                                      "qpbo", "fusion", "exact",     "bruteforce"};
    for (const auto& c : cases) {
        const std::string m = tempPath(std::string(c.name) + ".LG");
        writeFile(m, c.text);
        for (const char* a : algorithms) {
            for (const char* native : {"", "--native "}) {
                SCOPED_TRACE(std::string(c.name) + ": -a " + a + " " + native);
                const Outcome o = solve(std::string("-q -a ") + a + " " + native + m);
                if (o.status == 3) {
                    continue;
                }
                ASSERT_EQ(o.status, 0) << o.err;
                const double slack = 1e-9 * c.optimum;
                const double energy = number(o.out, "energy");
                EXPECT_GE(energy, c.optimum - slack) << o.out;
                if (summaryValue(o.out, "bound")) {
                    EXPECT_LE(number(o.out, "bound"), c.optimum + slack) << o.out;
                }
                if (o.out.find("OPTIMUM") != std::string::npos) {
                    EXPECT_NEAR(energy, c.optimum, slack) << o.out;
                }
            }
        }
        // TRW-S and exhaustive search find and prove it.
        for (const char* a : {"trws", "bruteforce"}) {
            const Outcome o = solve(std::string("-q -a ") + a + " " + m);
            EXPECT_NE(o.out.find("OPTIMUM"), std::string::npos) << a << "\n" << o.out;
            std::ostringstream line;
            line << "\n" << c.labels.size();
            for (const std::size_t x : c.labels) line << ' ' << x;
            EXPECT_NE(o.out.find(line.str() + "\n"), std::string::npos) << a << "\n" << o.out;
        }
        std::remove(m.c_str());
    }
    // Max-product BP computes in float: the sum 1.2e39 is refused, with that sum.
    const std::string m = tempPath("float-max.LG");
    writeFile(m, squareFile("-3e38 -1e38", "0 -1 -1 0"));
    const Outcome o = solve("-a maxprodbp " + m);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("1.2e+39"), std::string::npos) << o.err;
    std::remove(m.c_str());
}

TEST(KovarnSolve, CompetitionFormWritesTheResultFile) {
    const std::string folder = tempPath("competition");
    std::system(("mkdir -p '" + folder + "'").c_str());
    writeFile(folder + "/net.uai", kSmall);
    writeFile(folder + "/net.uai.evid", "0\n");
    writeFile(folder + "/net.uai.MPE", "stale");
    const Outcome o = shell("cd '" + folder + "' && '" + KOVARN_SOLVE_PROGRAM +
                            "' net.uai net.uai.evid net.uai.query MPE");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(kovarn::uai::readResult(folder + "/net.uai.MPE"), (Labels{0, 1}));
    std::system(("rm -rf '" + folder + "'").c_str());
}

// The result goes to what the output names: a link's target (the link stays), a FIFO or a
// device node written in place (all made in a scratch folder; a reader with a time limit on the
// FIFO). No temporary file is left.
TEST(KovarnSolve, OutputTargetsAreWrittenNotReplaced) {
    const std::string folder = tempPath("targets");
    std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str());
    const std::string m = folder + "/small.uai";
    writeFile(m, kSmall);
    writeFile(folder + "/target.MPE", "old");
    const std::string prefix = "'" + std::string(KOVARN_SOLVE_PROGRAM) + "' -q -o ";
    const Outcome link = shell("(cd '" + folder + "' && ln -s target.MPE link.MPE && " + prefix +
                               "link.MPE small.uai && test -L link.MPE)");
    EXPECT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(kovarn::uai::readResult(folder + "/target.MPE"), (Labels{0, 1}));
    const Outcome fifo =
        shell("(cd '" + folder + "' && mkfifo pipe && " + "(timeout 20 cat pipe > got.MPE &) && " +
              prefix + "pipe small.uai && sleep 0.2 && test -p pipe)");
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(kovarn::uai::readResult(folder + "/got.MPE"), (Labels{0, 1}));
    const Outcome device = shell("(cd '" + folder + "' && if mknod -m 666 mynull c 1 3; then " +
                                 prefix + "mynull small.uai && test -c mynull; fi)");
    EXPECT_EQ(device.status, 0) << device.err;
    const Outcome listing = shell("ls -A '" + folder + "' | grep -c tmp");
    EXPECT_EQ(listing.out, "0\n");
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(KovarnSolve, TimeLimitStillWritesAResult) {
    // A 6 x 6 Potts grid: TRW-S on the grid engine and ICM of the model library stop after the
    // first step with -t 0, exit status 4, and leave a complete result.
    std::ostringstream text;
    text << "MARKOV\n36\n";
    for (int v = 0; v < 36; ++v) {
        text << "3 ";
    }
    std::ostringstream scopes, tables;
    int factors = 0;
    for (int v = 0; v < 36; ++v) {
        scopes << "1 " << v << '\n';
        tables << "3\n" << 1 + v % 3 << " 1 2\n";
        ++factors;
        for (int q : {v + 1, v + 6}) {
            if ((q == v + 1 && v % 6 == 5) || q >= 36) {
                continue;
            }
            scopes << "2 " << v << ' ' << q << '\n';
            tables << "9\n1 0.5 0.5 0.5 1 0.5 0.5 0.5 1\n";
            ++factors;
        }
    }
    text << '\n' << factors << '\n' << scopes.str() << tables.str();
    const std::string m = tempPath("grid.uai");
    const std::string r = tempPath("grid.MPE");
    writeFile(m, text.str());
    for (const char* algorithm : {"trws", "icm --native"}) {
        SCOPED_TRACE(algorithm);
        const Outcome o = solve(std::string("-v -j 0 -t 0 -a ") + algorithm + " -o " + r + " " + m);
        EXPECT_EQ(o.status, 4) << o.out << o.err;
        EXPECT_NE(o.out.find("grid 6 x 6"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("TIME LIMIT"), std::string::npos) << o.out;
        EXPECT_EQ(number(o.out, "iterations"), 1.0) << o.out;
        EXPECT_EQ(o.err.rfind("step 1  value ", 0), 0u) << o.err;
        EXPECT_EQ(kovarn::uai::readResult(r).size(), 36u);
    }
    std::remove(m.c_str());
    std::remove(r.c_str());
}

// A time limit holds within one step: a swap sweep over the 800 million label pairs of one
// variable of 40000 labels is cut at the limit, with the labelling so far and no claim.
TEST(KovarnSolve, TimeLimitHoldsWithinAStep) {
    const std::string m = tempPath("labels.uai");
    writeFile(m, "MARKOV\n1\n40000\n0\n");
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = solve("-a swap -t 0.3 " + m);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.status, 4) << o.out << o.err;
    EXPECT_LT(seconds, 3.0);
    EXPECT_NE(o.out.find("TIME LIMIT"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("OPTIMUM"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\n1 0\n"), std::string::npos) << o.out;
    std::remove(m.c_str());
}

// A random model file and the labelling that is kept free of zero potentials, so the model
// is feasible. Grids (equal label counts; half of them Potts or truncated linear with edge
// weights, which the grid engine takes) or random graphs with some ternary factors.
struct RandomModel {
    std::string text;
    Labels feasible;
    bool grid;
    bool structured; // a grid whose pairwise tables the grid engine takes
};

RandomModel randomModel(std::mt19937& rng, int index) {
    std::uniform_real_distribution<double> unit(0.05, 1.0);
    RandomModel m;
    m.grid = index % 2 == 0;
    std::size_t n = 0;
    std::vector<std::size_t> labels;
    std::vector<Labels> scopes;
    if (m.grid) {
        const std::size_t L = 2 + rng() % 3;
        const std::size_t W = 2 + rng() % 3;
        std::size_t H = 1;
        while (std::pow(double(L), double(W * (H + 1))) <= 16384.0 && H < 4) {
            ++H;
        }
        n = W * H;
        labels.assign(n, L);
        for (std::size_t p = 0; p < n; ++p) {
            scopes.push_back({p});
            if (p % W + 1 < W) {
                scopes.push_back({p, p + 1});
            }
            if (p + W < n) {
                scopes.push_back({p + W, p}); // listed backwards on purpose
            }
        }
    } else {
        n = 3 + rng() % 6;
        double count = 1.0;
        for (std::size_t v = 0; v < n; ++v) {
            labels.push_back(2 + rng() % 3);
            count *= double(labels.back());
            if (count > 16384.0) {
                labels.pop_back();
                n = v;
                break;
            }
            scopes.push_back({v});
        }
        // Each pair once: toulbar2 1.1.1 misreads a second factor on the same pair listed in
        // the other order.
        std::vector<Labels> pairs;
        for (std::size_t e = 0; e < 2 * n; ++e) {
            const std::size_t a = rng() % n, b = rng() % n;
            const bool seen = std::any_of(pairs.begin(), pairs.end(), [&](const Labels& q) {
                return (q[0] == a && q[1] == b) || (q[0] == b && q[1] == a);
            });
            if (a != b && !seen) {
                pairs.push_back({a, b});
                scopes.push_back({a, b});
            }
        }
        if (index % 3 == 1 && n >= 3) {
            scopes.push_back({2, 0, 1});
        }
    }
    m.feasible.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        m.feasible[v] = rng() % labels[v];
    }
    m.structured = m.grid && index % 4 == 0;
    const double truncation = 1.0 + rng() % 3;
    std::ostringstream out;
    out.precision(17);
    out << "MARKOV\n" << n << '\n';
    for (std::size_t v = 0; v < n; ++v) {
        out << labels[v] << ' ';
    }
    out << '\n' << scopes.size() << '\n';
    for (const Labels& s : scopes) {
        out << s.size();
        for (const std::size_t v : s) {
            out << ' ' << v;
        }
        out << '\n';
    }
    for (const Labels& s : scopes) {
        std::size_t size = 1;
        for (const std::size_t v : s) {
            size *= labels[v];
        }
        out << '\n' << size << '\n';
        const double weight = unit(rng) * 2.0;
        Labels x(s.size(), 0);
        for (std::size_t t = 0; t < size; ++t) {
            const bool onFeasible =
                std::equal(x.begin(), x.end(), s.begin(),
                           [&](std::size_t l, std::size_t v) { return l == m.feasible[v]; });
            double p = unit(rng);
            if (m.structured && s.size() == 2) {
                const double d = x[0] > x[1] ? double(x[0] - x[1]) : double(x[1] - x[0]);
                p = std::exp(-weight * std::min(d, truncation));
            } else if (!onFeasible && rng() % 6 == 0) {
                p = 0.0;
            }
            out << p << ' ';
            // Next labelling of the scope, last variable fastest.
            for (std::size_t i = s.size(); i-- > 0;) {
                if (++x[i] < labels[s[i]]) {
                    break;
                }
                x[i] = 0;
            }
        }
        out << '\n';
    }
    m.text = out.str();
    return m;
}

// The model text with evidence folded in as 0/1 unary factors, for toulbar2 (which drops a
// one-line evidence file).
std::string foldEvidence(const std::string& text, const kovarn::uai::Model& gm,
                         const std::vector<std::pair<std::size_t, std::size_t>>& observed) {
    std::istringstream in(text);
    std::string kind, cards;
    std::size_t n = 0, factors = 0;
    in >> kind >> n;
    std::ostringstream head;
    head << kind << '\n' << n << '\n';
    for (std::size_t v = 0; v < n; ++v) {
        std::size_t l = 0;
        in >> l;
        head << l << ' ';
    }
    in >> factors;
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The scopes end where the first table begins: after the factors' scope lines.
    std::istringstream lines(rest);
    std::string line, scopes, tables;
    std::getline(lines, line);
    for (std::size_t f = 0; f < factors; ++f) {
        std::getline(lines, line);
        scopes += line + '\n';
    }
    tables.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
    std::ostringstream out;
    out << head.str() << '\n' << factors + observed.size() << '\n' << scopes;
    for (const auto& o : observed) {
        out << "1 " << o.first << '\n';
    }
    out << tables;
    for (const auto& o : observed) {
        out << '\n' << gm.numberOfLabels(o.first) << '\n';
        for (std::size_t l = 0; l < gm.numberOfLabels(o.first); ++l) {
            out << (l == o.second ? "1 " : "0 ");
        }
        out << '\n';
    }
    return out.str();
}

double energyOf(const kovarn::uai::Model& gm, const Labels& x) {
    double sum = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        Labels local(std::max<std::size_t>(1, gm[f].numberOfVariables()), 0);
        for (std::size_t i = 0; i < gm[f].numberOfVariables(); ++i) {
            local[i] = x[gm[f].variableIndex(i)];
        }
        sum += gm[f](local.begin());
    }
    return sum;
}

TEST(KovarnSolve, AgreesWithToulbar2OnRandomModels) {
    const std::string toulbar2 = KOVARN_TOULBAR2;
    if (toulbar2.empty() || toulbar2.find("NOTFOUND") != std::string::npos) {
        GTEST_SKIP() << "toulbar2 is not installed (Debian package toulbar2)";
    }
    const unsigned seed = 2026;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string model = tempPath("oracle.uai");
    const std::string folded = tempPath("oracle_folded.uai");
    const std::string evidence = tempPath("oracle.evid");
    const std::string solution = tempPath("oracle.sol");
    const std::string result = tempPath("oracle.MPE");
    const char* const algorithms[] = {"auto",          "trws", "bp",     "icm",
                                      "expansion",     "swap", "bps",    "maxprodbp",
                                      "trws --native", "qpbo", "fusion", "exact"};
    for (int index = 0; index < 32; ++index) {
        SCOPED_TRACE(index);
        const RandomModel m = randomModel(rng, index);
        writeFile(model, m.text);
        std::vector<std::pair<std::size_t, std::size_t>> observed;
        if (index % 3 == 2) {
            observed.emplace_back(0, m.feasible[0]);
            observed.emplace_back(m.feasible.size() - 1, m.feasible.back());
        }
        std::ostringstream evid;
        evid << observed.size();
        for (const auto& o : observed) {
            evid << ' ' << o.first << ' ' << o.second;
        }
        writeFile(evidence, evid.str() + "\n");
        const kovarn::uai::Model plain = kovarn::uai::readModel(model);
        const std::string foldedText = foldEvidence(m.text, plain, observed);
        writeFile(folded, foldedText);
        const kovarn::uai::Model reference = kovarn::uai::readModel(folded);

        const Outcome tb = shell("'" + toulbar2 + "' '" + folded + "' -w='" + solution + "'");
        ASSERT_EQ(tb.status, 0) << tb.out << tb.err;
        Labels tbLabels;
        {
            std::istringstream in(slurp(solution));
            std::size_t l = 0;
            while (in >> l) {
                tbLabels.push_back(l);
            }
        }
        ASSERT_EQ(tbLabels.size(), m.feasible.size()) << tb.out;
        const double optimum = energyOf(reference, tbLabels);
        const double tolerance = 1e-5 * std::max(std::fabs(optimum), 1.0);

        const Outcome bf = solve("-q -a bruteforce -o " + result + " " + model + " " + evidence);
        ASSERT_EQ(bf.status, 0) << bf.err;
        EXPECT_NEAR(number(bf.out, "energy"), optimum, tolerance) << m.text << bf.out;
        EXPECT_NEAR(energyOf(reference, kovarn::uai::readResult(result)), optimum, tolerance);

        for (const char* algorithm : algorithms) {
            SCOPED_TRACE(algorithm);
            const std::string name = algorithm;
            const Outcome o =
                solve(std::string("-q -a ") + algorithm + " " + model + " " + evidence);
            if (o.status == 3) {
                // Only the moves (unequal labels, order 3) and the grid-only methods may refuse.
                // Roof duality takes binary models of order 2; exact also needs the unproven
                // labellings within 2^20.
                EXPECT_TRUE(name == "expansion" || name == "swap" || name == "qpbo" ||
                            name == "exact" ||
                            (!m.structured && (name == "bps" || name == "maxprodbp")) ||
                            ((name.rfind("trws", 0) == 0 || name == "fusion") && index % 3 == 1) ||
                            // Observed variables and forbidden labels are removed: no grid
                            // may be left for these.
                            ((name == "bps" || name == "maxprodbp") &&
                             o.err.find("leave one that is not") != std::string::npos))
                    << o.err;
                continue;
            }
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_GE(number(o.out, "energy"), optimum - tolerance) << o.out;
            if (o.out.find("OPTIMUM") != std::string::npos || name == "exact") {
                EXPECT_NEAR(number(o.out, "energy"), optimum, tolerance) << o.out;
            }
            if (const auto bound = summaryValue(o.out, "bound")) {
                EXPECT_LE(*bound, optimum + tolerance) << o.out;
            }
        }
    }
    for (const std::string& f : {model, folded, evidence, solution, result}) {
        std::remove(f.c_str());
    }
}

// Small models of every shape as UAI text: orders 1 to 4, mixed label counts, zero potentials,
// BAYES files (one CPT per variable, the variable last, rows summing to 1) and evidence.
struct ScopedModel {
    std::string text;
    std::vector<std::size_t> cards;
    std::vector<std::pair<std::size_t, std::size_t>> evidence;
};

ScopedModel scopedModel(std::mt19937& rng, int index) {
    ScopedModel m;
    const bool bayes = index % 3 == 0;
    const std::size_t n = 4 + static_cast<std::size_t>(index % 4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t v = 0; v < n; ++v) {
        m.cards.push_back(2 + rng() % 2);
    }
    std::vector<std::vector<std::size_t>> scopes;
    std::vector<std::vector<double>> tables;
    const double zeros = index % 2 == 0 ? 0.3 : 0.0;
    for (std::size_t f = 0; f < (bayes ? n : n + 3); ++f) {
        std::vector<std::size_t> scope;
        const std::size_t child = bayes ? f : rng() % n;
        const std::size_t order = std::min<std::size_t>(bayes ? child + 1 : n, 1 + rng() % 4);
        while (scope.size() + 1 < order) {
            const std::size_t v = rng() % (bayes ? child : n);
            if (v != child && std::find(scope.begin(), scope.end(), v) == scope.end()) {
                scope.push_back(v);
            }
        }
        std::sort(scope.begin(), scope.end());
        scope.push_back(child);
        if (!bayes) {
            std::sort(scope.begin(), scope.end());
        }
        std::size_t size = 1;
        for (const std::size_t v : scope) {
            size *= m.cards[v];
        }
        const std::size_t row = m.cards[scope.back()];
        std::vector<double> t(size);
        for (std::size_t r = 0; r < size; r += row) {
            double total = 0.0;
            for (std::size_t l = 0; l < row; ++l) {
                t[r + l] = unit(rng) < zeros && l > 0 ? 0.0 : 0.05 + unit(rng);
                total += t[r + l];
            }
            for (std::size_t l = 0; bayes && l < row; ++l) {
                t[r + l] /= total;
            }
        }
        scopes.push_back(scope);
        tables.push_back(t);
    }
    m.text = kovarn_test::uaiText(bayes ? "BAYES" : "MARKOV", m.cards, scopes, tables);
    if (index % 4 >= 2) {
        m.evidence.emplace_back(n - 1, rng() % m.cards[n - 1]);
        m.evidence.emplace_back(1, rng() % m.cards[1]);
    }
    return m;
}

// The labelling after the summary lines (the last line of the output).
Labels printedLabels(const std::string& out) {
    std::istringstream lines(out);
    std::string line, last;
    while (std::getline(lines, line)) {
        last = line.empty() ? last : line;
    }
    std::istringstream words(last);
    std::size_t count = 0;
    words >> count;
    Labels x(count);
    for (std::size_t& l : x) {
        words >> l;
    }
    return x;
}

TEST(KovarnSolve, ExactSearchEqualsEnumerationAndHonoursEvidenceAndZeros) {
    std::mt19937 rng(404);
    const std::string model = tempPath("scoped.uai");
    const std::string evidence = tempPath("scoped.evid");
    for (int index = 0; index < 12; ++index) {
        SCOPED_TRACE(index);
        const ScopedModel m = scopedModel(rng, index);
        writeFile(model, m.text);
        std::ostringstream evid;
        evid << m.evidence.size();
        for (const auto& [v, l] : m.evidence) {
            evid << ' ' << v << ' ' << l;
        }
        writeFile(evidence, evid.str() + "\n");
        kovarn::uai::ReadInfo info;
        const kovarn::uai::Model gm = kovarn::uai::readModel(model, {}, &info);
        // Enumeration: the best labelling that keeps the evidence and takes no zero potential.
        double optimum = std::numeric_limits<double>::infinity();
        Labels x(m.cards.size(), 0);
        for (bool more = true; more;) {
            bool keeps = !kovarn::uai::takesZeroPotential(gm, info, x);
            for (const auto& [v, l] : m.evidence) {
                keeps = keeps && x[v] == l;
            }
            if (keeps) {
                optimum = std::min(optimum, energyOf(gm, x));
            }
            more = false;
            for (std::size_t v = 0; v < x.size() && !more; ++v) {
                more = ++x[v] < m.cards[v];
                x[v] = more ? x[v] : 0;
            }
        }
        for (const char* algorithm : {"exact", "auto -t 5", "srmp", "icm"}) {
            SCOPED_TRACE(algorithm);
            const Outcome o =
                solve(std::string("-q -a ") + algorithm + " " + model + " " + evidence);
            ASSERT_EQ(o.status, 0) << o.err << m.text;
            const Labels printed = printedLabels(o.out);
            ASSERT_EQ(printed.size(), m.cards.size()) << o.out;
            for (const auto& [v, l] : m.evidence) {
                EXPECT_EQ(printed[v], l) << o.out;
            }
            const bool proven = o.out.find("INFEASIBLE proven") != std::string::npos;
            const bool notFound = o.out.find("INFEASIBLE none found") != std::string::npos;
            const bool claimed = o.out.find("OPTIMUM") != std::string::npos;
            if (std::isinf(optimum)) {
                EXPECT_FALSE(claimed) << o.out;
                EXPECT_TRUE(proven || notFound) << o.out;
                if (std::string(algorithm) == "exact") {
                    EXPECT_TRUE(proven) << o.out;
                }
                continue;
            }
            EXPECT_FALSE(proven) << o.out << m.text;
            const double tolerance = 1e-6 * std::max(1.0, std::fabs(optimum));
            if (!notFound) {
                EXPECT_GE(number(o.out, "energy"), optimum - tolerance) << o.out;
                EXPECT_NEAR(energyOf(gm, printed), number(o.out, "energy"), 1e-6) << o.out;
            }
            if (const auto bound = summaryValue(o.out, "bound")) {
                EXPECT_LE(*bound, optimum + tolerance) << o.out;
            }
            if (std::string(algorithm) == "exact" || std::string(algorithm) == "auto -t 5") {
                EXPECT_TRUE(claimed) << o.out;
                EXPECT_FALSE(notFound) << o.out;
                EXPECT_NEAR(number(o.out, "energy"), optimum, tolerance) << o.out;
            }
        }
    }
    std::remove(model.c_str());
    std::remove(evidence.c_str());
}

TEST(KovarnSolve, ReadsGzipCompressedModels) {
    const std::string m = tempPath("packed.uai");
    writeFile(m, kSmall);
    ASSERT_EQ(shell("gzip -kf '" + m + "'").status, 0);
    const Outcome plainRun = solve("-q -a bruteforce " + m);
    const Outcome packed = solve("-q -a bruteforce " + m + ".gz");
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(number(packed.out, "energy"), number(plainRun.out, "energy")) << packed.out;
    // A truncated model under a .gz name (zlib reads plain data as it is), and a directory.
    writeFile(m + ".gz", "MARKOV\n");
    EXPECT_EQ(solve("-q " + m + ".gz").status, 2);
    const Outcome folder = solve("-q " + ::testing::TempDir());
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find("is a directory"), std::string::npos) << folder.err;
    std::remove(m.c_str());
    std::remove((m + ".gz").c_str());
}

} // namespace
