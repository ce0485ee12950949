/*
 * Checks the reading and writing of models, evidence and results in the UAI text formats. Most
 * tests parse a short text and compare the model's energy on each labelling with one worked out
 * from the file's numbers, an energy being -ln of a potential. Malformed texts must raise a
 * ParseError with the right line and message. Random models from fixed seeds are written and read
 * back, and the same texts are fed whole and in small pieces. Endless and binary inputs must be
 * refused after a bounded amount of reading.
 */
#include "kovarn/io/uai.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model_testing.hpp"

namespace {

using kovarn::uai::Model;
using Labels = std::vector<std::size_t>;

// The name is more than a label for messages: its extension also selects the domain, .LG for
// logarithms and the default .uai for potentials, unless the options force one.
Model read(const std::string& text, const std::string& name = "test.uai",
           const kovarn::uai::ReadOptions& options = {}, kovarn::uai::ReadInfo* info = nullptr) {
    std::istringstream in(text);
    return kovarn::uai::readModel(in, name, options, info);
}

// Calls f on every labelling of gm (variable 0 fastest).
template<class F>
void forEachLabelling(const Model& gm, F f) {
    // Counts like an odometer: variable 0 steps, and one that reaches its label count goes back to
    // 0 and carries into the next. With 2 and 3 labels the order is (0,0), (1,0), (0,1) and so on,
    // 6 calls. A carry past the last variable ends the loop; with no variables f is called once.
    Labels x(gm.numberOfVariables(), 0);
    for (;;) {
        f(x);
        std::size_t i = 0;
        while (i < x.size() && ++x[i] == gm.numberOfLabels(i)) {
            x[i++] = 0;
        }
        if (i == x.size()) {
            return;
        }
    }
}

void writeFile(const std::string& path, const std::string& text) {
    // Binary mode keeps line ends as given on platforms that would translate them.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so replacing "\n" by "\r\n" does not find its
    // own result again. Two matches that share a character are not both replaced in one pass. The
    // pattern must not be empty, since it would match everywhere and the loop would not end.
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Variables with 2, 3, 2, 2 labels and one factor listed as "3 2 0 1" whose 24 potentials are
// 1, 2, ..., 24 in file order (variable 1 fastest, then 0, 2, 3).
const char* const kScopeOrder = "c a factor whose scope is not sorted\n"
                                "MARKOV\n4\n2 3 2 2\n1\n4 3 2 0 1\n"
                                "c its table\n"
                                "24\n 1 2 3 4 5 6 7 8 9 10 11 12\n"
                                " 13 14 15 16 17 18 19 20 21 22 23 24\n";

TEST(UaiRead, ReordersAnUnsortedScope) {
    struct Variant {
        std::string text;
        const char* name;
    };
    const std::string base = kScopeOrder;
    std::string noFinalNewline = base;
    noFinalNewline.pop_back();
    const Variant variants[] = {{base, "LF"},
                                {replaceAll(base, "\n", "\r\n"), "CRLF"},
                                {noFinalNewline, "no final newline"},
                                {replaceAll(base, "\n", " \t\n\n"), "blank lines"}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const Model gm = read(v.text);
        ASSERT_EQ(gm.numberOfVariables(), 4u);
        ASSERT_EQ(gm.numberOfFactors(), 1u);
        // The file lists the scope as 3 2 0 1, the model holds it in ascending order, so the table
        // has to be permuted on reading.
        EXPECT_EQ(gm[0].variableIndex(0), 0u);
        EXPECT_EQ(gm[0].variableIndex(3), 3u);
        forEachLabelling(gm, [&](const Labels& x) {
            // Position in the file's table, the last listed variable running fastest. For x = (1,
            // 2, 0, 1) it is ((1 * 2 + 0) * 2 + 1) * 3 + 2 = 17, which holds the potential 18.
            const std::size_t fileIndex = ((x[3] * 2 + x[2]) * 2 + x[0]) * 3 + x[1];
            EXPECT_NEAR(gm.evaluate(x), -std::log(fileIndex + 1.0), 1e-6);
        });
    }
}

TEST(UaiRead, BayesNetworkIsTheProductOfItsTables) {
    // P(a) = (0.3, 0.7); P(b | a): a = 0 -> (0.9, 0.1), a = 1 -> (0.2, 0.8); b's scope lists
    // the parent first and the child last.
    const Model gm = read("BAYES\n2\n2 2\n2\n1 0\n2 0 1\n\n2\n0.3 0.7\n\n4\n0.9 0.1\n0.2 0.8\n");
    // The joint probability indexed as p[a][b]. The energies of the two factors add up, so their
    // sum is -ln of the product: a = 1, b = 0 gives -ln(0.7 * 0.2) = -ln 0.14.
    const double p[2][2] = {{0.3 * 0.9, 0.3 * 0.1}, {0.7 * 0.2, 0.7 * 0.8}};
    forEachLabelling(
        gm, [&](const Labels& x) { EXPECT_NEAR(gm.evaluate(x), -std::log(p[x[0]][x[1]]), 1e-6); });
}

TEST(UaiRead, LogDomainTwinGivesTheSameEnergies) {
    const std::string uai = "MARKOV\n2\n2 3\n2\n1 1\n2 1 0\n3\n0.5 2 4\n6\n1 0.25 3 8 0.125 1.5\n";
    const std::string stem = ::testing::TempDir() + "kovarn_uai_twin";
    std::ostringstream log10Text, lnText;
    log10Text << "MARKOV\n2\n2 3\n2\n1 1\n2 1 0\n3\n";
    // Copies the common header, which is all that the other stream holds at this point.
    lnText << log10Text.str();
    for (double p : {0.5, 2.0, 4.0}) {
        // The streams print six significant digits by default, which the tolerance of the
        // comparison below has to cover.
        log10Text << std::log10(p) << ' ';
        lnText << std::log(p) << ' ';
    }
    log10Text << "\n6\n";
    lnText << "\n6\n";
    for (double p : {1.0, 0.25, 3.0, 8.0, 0.125, 1.5}) {
        log10Text << std::log10(p) << ' ';
        lnText << std::log(p) << ' ';
    }
    writeFile(stem + ".uai", uai);
    writeFile(stem + ".LG", lnText.str());
    writeFile(stem + "10.lg", log10Text.str());
    kovarn::uai::ReadOptions base10;
    // Says only which base the numbers have; that they are logarithms still comes from the
    // extension, in lower case here and in upper case for the other file.
    base10.logBase = 10.0;
    kovarn::uai::ReadOptions forcedLog;
    forcedLog.domain = kovarn::uai::Domain::LOG;
    const Model a = kovarn::uai::readModel(stem + ".uai");
    const Model b = kovarn::uai::readModel(stem + ".LG");
    const Model c = kovarn::uai::readModel(stem + "10.lg", base10);
    // The name has no extension to go by, so the domain must come from the options.
    const Model d = read(lnText.str(), "no-extension", forcedLog);
    forEachLabelling(a, [&](const Labels& x) {
        EXPECT_NEAR(b.evaluate(x), a.evaluate(x), 1e-5);
        EXPECT_NEAR(c.evaluate(x), a.evaluate(x), 1e-5);
        EXPECT_NEAR(d.evaluate(x), a.evaluate(x), 1e-5);
    });
    for (const char* suffix : {".uai", ".LG", "10.lg"}) {
        std::remove((stem + suffix).c_str());
    }
}

TEST(UaiRead, ZeroPotentialBecomesTheHardCost) {
    // Factor 0 energies (0, H); factor 1 energies (2, 5): H = 1 + (0 + 3) + 2 = 6.
    const std::string text = "MARKOV\n2\n2 2\n2\n1 0\n1 1\n2\n1 0\n2\n" +
        std::to_string(std::exp(-2.0)) + " " + std::to_string(std::exp(-5.0));
    // The text holds exp(-2) and exp(-5) with six decimals. The second becomes 0.006738, which
    // shifts its energy by about 8e-6, so the tolerances below have little room to shrink.
    kovarn::uai::ReadInfo info;
    const Model gm = read(text, "zero.uai", {}, &info);
    // A zero potential has the energy -ln 0, which is infinite, so the reader puts this finite
    // cost in its place.
    EXPECT_NEAR(info.hardCost, 6.0, 1e-5);
    EXPECT_EQ(info.zeroPotentials, 1u);
    EXPECT_NEAR(gm.evaluate(Labels{1, 0}), 6.0 + 2.0, 1e-5);
    // Computed afresh on the finished model, where the cost 6 is an ordinary energy: the range of
    // factor 0 is now 6 instead of 0, and the result grows from 6 to 12.
    EXPECT_NEAR(kovarn::uai::hardCost(gm), 1.0 + (6.0 + 3.0) + 2.0, 1e-4);

    kovarn::uai::ReadOptions options;
    // A given cost replaces the computed one: labels (1, 1) then cost 100 for the zero and 5 from
    // factor 1.
    options.zeroCost = 100.0;
    const Model custom = read(text, "zero.uai", options, &info);
    EXPECT_EQ(info.hardCost, 100.0);
    EXPECT_NEAR(custom.evaluate(Labels{1, 1}), 105.0, 1e-4);
}

TEST(UaiRead, ReadsStandardInputAndReportsAMissingFile) {
    // Line breaks carry no meaning here: one variable, 3 labels and no factors may share a single
    // line.
    const Model gm = read("MARKOV 1 3 0", "-");
    EXPECT_EQ(gm.numberOfLabels(0), 3u);
    EXPECT_EQ(gm.numberOfFactors(), 0u);
    try {
        kovarn::uai::readModel(::testing::TempDir() + "no-such-model.uai");
        ADD_FAILURE() << "no exception";
    } catch (const kovarn::uai::ParseError& e) {
        EXPECT_NE(e.message().find("no-such-model.uai: cannot be opened"), std::string::npos)
            << e.what();
    }
}

struct BadModel {
    const char* text;
    std::size_t line;
    const char* message;
};

// Each malformed file, the line the error names and a part of its message.
const BadModel kBadModels[] = {
    {"MRF\n1\n2\n0\n", 1, "found 'MRF', expected MARKOV or BAYES"},
    {"", 1, "unexpected end of file, expected MARKOV or BAYES"},
    {"MARKOV\n0\n0\n", 2, "at least one variable"},
    {"MARKOV\n2\n2 0\n0\n", 3, "variable 1 has 0 labels"},
    {"MARKOV\n2\n2 2.5\n0\n", 3, "found '2.5', expected the number of labels of variable 1"},
    {"MARKOV\n2\n2 -2\n0\n", 3, "found '-2'"},
    {"MARKOV\n2\n2 2\n1\n2 0\n\n\n\n\n", 5,
     "unexpected end of file, expected a variable of factor 0"},
    {"MARKOV\n2\n2 2\n1\n2 0 2\n4\n1 1 1 1\n", 5, "variable 2 of factor 0 is out of range"},
    {"MARKOV\n2\n2 2\n1\n2 1 1\n4\n1 1 1 1\n", 5, "variable 1 is twice in the scope of factor 0"},
    {"MARKOV\n2\n2 2\n1\n3 0 1 0\n8\n1 1 1 1 1 1 1 1\n", 5, "factor 0 has 3 variables"},
    {"MARKOV\n2\n2 2\n1\n2 0 1\n3\n1 1 1\n", 6, "factor 0 has a table of 3 values, expected 4"},
    {"MARKOV\n2\n2 2\n1\n2 0 1\n4\n1 1 1\n", 7, "unexpected end of file, expected a value"},
    {"MARKOV\n2\n2 2\n1\n2 0 1\n4\n1 1 1 1 1\n", 7, "found '1' after the end of the data"},
    {"MARKOV\n1\n2\n1\n1 0\n2\n1 nan\n", 7, "not NaN"},
    {"MARKOV\n1\n2\n1\n1 0\n2\n1\ninf\n", 8, "not infinity"},
    {"MARKOV\n1\n2\n1\n1 0\n2\n1 1e400\n", 7, "not infinity"},
    {"MARKOV\n1\n2\n1\n1 0\n2\n1 -0.5\n", 7, "negative potential in factor 0"},
    {"MARKOV\n1\n2\n1\n1 0\n2\n1 x\n", 7, "found 'x', expected a value of factor 0"},
    {"MARKOV\n1\n2\n1\n1 0\n2\n1 0.5x\n", 7, "found '0.5x', expected a value of factor 0"},
    {"MARKOV\n1\n2\n1\n1 0\n2\nc note\n1 c\n", 8, "found 'c', expected a value of factor 0"},
    {"MARKOV\n1000000000000\n2\n", 2, "larger than the rest of the file"},
    {"MARKOV\n1\n2\n99999999999\n1 0\n", 4, "larger than the rest of the file"},
    {"MARKOV\n2\n1000000 1000000\n1\n2 0 1\n1000000000000\n1\n", 6,
     "larger than the rest of the file"},
    {"MARKOV\n2\n4294967296 4294967296\n1\n2 0 1\n0\n", 5, "the table of factor 0 is too large"},
};

TEST(UaiRead, MalformedFilesNameTheLineAndTheProblem) {
    for (const BadModel& c : kBadModels) {
        SCOPED_TRACE(c.text);
        try {
            read(c.text, "bad.uai");
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::uai::ParseError& e) {
            EXPECT_EQ(e.file(), "bad.uai");
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
            // The full text starts with the library's prefix and the file name, so a user sees
            // where the error lies.
            EXPECT_EQ(std::string(e.what()).rfind("Kovarn error: bad.uai:", 0), 0u) << e.what();
        }
    }
}

// Values may carry a '+' or be split by comment lines, and a comment may end the file; each
// value reads as the energy -ln(value) of its own number.
TEST(UaiRead, ValueTokensInEveryAcceptedForm) {
    // The numbers on the line that starts with c must not count as values; otherwise the table
    // would get 3 and 4 as well.
    const Model gm = read("MARKOV\n1\n3\n1\n1 0\n3\n+0.5 2\nc 3 4\n1e-300\n  c\n");
    const double expected[] = {-std::log(0.5), -std::log(2.0), -std::log(1e-300)};
    for (std::size_t label = 0; label < 3; ++label) {
        const Labels x = {label};
        // 1e-300 is far below the smallest float, so it has to be parsed as a double. Its energy
        // of about 690.8 then fits a float without trouble.
        EXPECT_FLOAT_EQ(gm.evaluate(x), static_cast<float>(expected[label])) << label;
    }
}

TEST(UaiRead, LogDomainRefusesInfinity) {
    try {
        // Minus infinity is how a zero potential would look as a logarithm. The name m.LG selects
        // the log domain, and the error must quote the token as written.
        read("MARKOV\n1\n2\n1\n1 0\n2\n0 -inf\n", "m.LG");
        ADD_FAILURE() << "no exception";
    } catch (const kovarn::uai::ParseError& e) {
        EXPECT_NE(e.message().find("m.LG:7: found '-inf'"), std::string::npos) << e.what();
    }
}

// A random model: up to 5 variables with 1 to 3 labels, factors of order 0 to 3, energies in
// [-5, 5], some exactly 0 and, with zeros, some hard costs.
Model randomModel(std::mt19937& rng) {
    // The draws depend on one another through the generator, so adding, removing or reordering a
    // draw changes all later models of a seed.
    std::uniform_int_distribution<std::size_t> labelsOf(1, 3);
    std::uniform_real_distribution<float> energy(-5.0f, 5.0f);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 5)(rng);
    Labels labels(n);
    for (std::size_t& l : labels) {
        l = labelsOf(rng);
    }
    Model gm = kovarn_test::makeDoubleModel(labels);
    const std::size_t factors = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
    for (std::size_t f = 0; f < factors; ++f) {
        Labels vars(n);
        for (std::size_t v = 0; v < n; ++v) {
            vars[v] = v;
        }
        // Shuffling the variables and keeping the first few gives a scope without duplicates;
        // sorting then puts it in ascending order. The order is capped at n, since a small model
        // may have fewer than three variables.
        std::shuffle(vars.begin(), vars.end(), rng);
        vars.resize(
            std::min<std::size_t>(n, std::uniform_int_distribution<std::size_t>(0, 3)(rng)));
        std::sort(vars.begin(), vars.end());
        // Starts at 1, so a factor with an empty scope gets one entry, a constant.
        std::size_t size = 1;
        for (std::size_t v : vars) {
            size *= labels[v];
        }
        std::vector<float> table(size);
        for (float& t : table) {
            // About one entry in five is exactly 0, the potential 1, which the hard cost test
            // below turns into zero potentials.
            t = rng() % 5 == 0 ? 0.0f : energy(rng);
        }
        kovarn_test::addFactorOf(gm, vars, table);
    }
    return gm;
}

TEST(UaiWrite, RoundTripKeepsEveryEnergyInBothDomains) {
    // A fixed seed, also put in the trace, makes a failing trial repeatable.
    const unsigned seed = 20261221;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 60; ++trial) {
        const Model gm = randomModel(rng);
        for (const auto domain : {kovarn::uai::Domain::POTENTIAL, kovarn::uai::Domain::LOG}) {
            // The name passed to read further down must fit the domain written here, because the
            // extension tells the reader how to take the numbers.
            std::ostringstream out;
            kovarn::uai::writeModel(out, gm, domain);
            const Model back =
                read(out.str(), domain == kovarn::uai::Domain::LOG ? "m.LG" : "m.uai");
            ASSERT_EQ(back.numberOfVariables(), gm.numberOfVariables());
            ASSERT_EQ(back.numberOfFactors(), gm.numberOfFactors());
            forEachLabelling(gm, [&](const Labels& x) {
                // An ASSERT inside the lambda leaves only the lambda, so the remaining labellings
                // are still compared after a failure.
                ASSERT_NEAR(back.evaluate(x), gm.evaluate(x), 1e-5) << out.str();
            });
            EXPECT_NEAR(kovarn_test::optimum(back), kovarn_test::optimum(gm), 1e-5);
        }
    }
}

TEST(UaiWrite, HardCostExceedsEveryFeasibleLabelling) {
    const unsigned seed = 7;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 40; ++trial) {
        // Zero energies of the random model (potential 1) become zero potentials.
        const Model gm = randomModel(rng);
        std::ostringstream out;
        kovarn::uai::writeModel(out, gm, kovarn::uai::Domain::POTENTIAL);
        std::istringstream lines(out.str());
        std::string text, line;
        // Finds the value lines in the written text. A blank line sets this to 2, the size line
        // after it brings it to 1, and the line met at 1 holds the values. Size lines stay
        // untouched this way: a table of size 1 must not become one of size 0.
        int tableLine = 0;
        while (std::getline(lines, line)) {
            if (tableLine == 1) {
                // The added spaces let the first and last value match too. Neighbouring ones share
                // a space, so a single pass turns " 1 1 1 " into " 0 1 0 ", and the second pass
                // gets the middle one.
                line = replaceAll(" " + line + " ", " 1 ", " 0 ");
                line = replaceAll(line, " 1 ", " 0 ");
            }
            tableLine = line.empty() ? 2 : tableLine - 1;
            text += line + "\n";
        }
        kovarn::uai::ReadInfo info;
        const Model hard = read(text, "h.uai", {}, &info);
        // The starting values lie far outside the energies of these models, so a model with only
        // feasible or only infeasible labellings passes.
        double worstFeasible = -1e30, bestInfeasible = 1e30;
        forEachLabelling(hard, [&](const Labels& x) {
            bool infeasible = false;
            for (std::size_t f = 0; f < hard.numberOfFactors(); ++f) {
                Labels local;
                for (std::size_t i = 0; i < hard[f].numberOfVariables(); ++i) {
                    local.push_back(x[hard[f].variableIndex(i)]);
                }
                // A factor of order 0 leaves the list empty; one element makes begin() point at
                // something that can be read.
                local.resize(std::max<std::size_t>(1, local.size()));
                // The table holds floats while the reported cost is a double, so it is rounded the
                // same way before the test for equality.
                infeasible =
                    infeasible || hard[f](local.begin()) == static_cast<float>(info.hardCost);
            }
            const double e = hard.evaluate(x);
            (infeasible ? bestInfeasible : worstFeasible) =
                infeasible ? std::min(bestInfeasible, e) : std::max(worstFeasible, e);
        });
        // The rule under test: even the cheapest labelling that uses a zero potential costs more
        // than the dearest one that uses none.
        EXPECT_LT(worstFeasible, bestInfeasible) << text;
    }
}

TEST(UaiWrite, PotentialFileRefusesEnergiesItCannotHold) {
    Model gm = kovarn_test::makeDoubleModel({2, 2});
    kovarn_test::addFactor(gm, {0}, {0.0f, 1.0f});
    // Variable 0 runs fastest, so the 800 belongs to x0 = 1, x1 = 0. exp(-800) is below the
    // smallest double and would be written as 0, which would read back as a forbidden entry.
    kovarn_test::addFactor(gm, {0, 1}, {0.0f, 800.0f, 0.0f, 0.0f});
    std::ostringstream out;
    try {
        kovarn::uai::writeModel(out, gm, kovarn::uai::Domain::POTENTIAL);
        ADD_FAILURE() << "no exception";
    } catch (const kovarn::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("factor 1"), std::string::npos) << e.what();
    }
    // Nothing may be written before the whole model is known to fit, so a refusal leaves no
    // half-finished file.
    EXPECT_TRUE(out.str().empty());
    // The log domain takes any finite energy, and a file written by path reads back.
    const std::string path = ::testing::TempDir() + "kovarn_uai_big.LG";
    // No domain is given, so the .LG extension decides. Labels (1, 0) add 1 from factor 0 and 800
    // from factor 1.
    kovarn::uai::writeModel(path, gm);
    EXPECT_NEAR(kovarn::uai::readModel(path).evaluate(Labels{1, 0}), 801.0, 1e-3);
    std::remove(path.c_str());
}

// The observed pairs are variable and label, in file order.
struct EvidenceCase {
    const char* text;
    std::vector<std::pair<std::size_t, std::size_t>> observed;
    const char* name;
};

// The first number may count observations or samples, and the amount of numbers behind it decides.
// "2 0 1 3 0" has the four numbers that two observations need. In "1, 2 1 1 2 0" one observation
// would need two numbers but five follow, so the 1 counts samples and the 2 is that sample's own
// count. Line breaks do not matter.
TEST(UaiEvidence, ReadsEveryForm) {
    const EvidenceCase cases[] = {
        {"2 0 1 3 0\n", {{0, 1}, {3, 0}}, "one line"},
        {"2\n0 1\n3 0", {{0, 1}, {3, 0}}, "one sample over several lines"},
        {"1 0 1\n", {{0, 1}}, "one observation"},
        {"0\n", {}, "nothing observed"},
        {"2\n1 0 1\n2 2 0 1 1\n", {{0, 1}}, "two samples, the first used"},
        {"1\r\n2 1 1 2 0\r\n", {{1, 1}, {2, 0}}, "one sample with a count, CRLF"},
    };
    for (const EvidenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        const kovarn::uai::Evidence e = kovarn::uai::readEvidence(in, "e.evid");
        // Checked first because the loop indexes both lists by the expected size.
        ASSERT_EQ(e.observations.size(), c.observed.size());
        for (std::size_t i = 0; i < c.observed.size(); ++i) {
            EXPECT_EQ(e.observations[i].variable, c.observed[i].first);
            EXPECT_EQ(e.observations[i].label, c.observed[i].second);
        }
    }
}

// "2 0 1" shows how a reading fails: two observations would need four numbers, so 2 is taken as
// the number of samples. The first sample has 0 observations, the second announces 1, and nothing
// is left for it.
TEST(UaiEvidence, MalformedFilesNameTheLine) {
    const BadModel cases[] = {
        {"", 1, "unexpected end of file, expected the number of observed variables"},
        {"2 0 1\n", 1, "sample 2 lists 1 observations, the file holds fewer"},
        {"3\n1 0 1\n5 1 1 1\n", 3, "sample 2 lists 5 observations"},
        {"1\n1 0 1\n1 2 0\n", 3, "neither one sample"},
        {"1 0 x\n", 1, "found 'x', expected a non-negative integer"},
    };
    for (const BadModel& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        try {
            kovarn::uai::readEvidence(in, "e.evid");
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::uai::ParseError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(UaiEvidence, ConditionsTheModelAndChecksRanges) {
    Model gm = kovarn_test::makeDoubleModel({2, 3});
    // Variable 0 runs fastest, so x1 = 2 selects the last two entries, 5 and 6.
    kovarn_test::addFactor(gm, {0, 1}, {1, 2, 3, 4, 5, 6});
    std::istringstream in("1\n1 2\n");
    const kovarn::Conditioned<Model> c =
        kovarn::uai::applyEvidence(gm, kovarn::uai::readEvidence(in, "e.evid"));
    // x1 is fixed at 2 and removed; x0 keeps both labels and the energies of the model.
    ASSERT_EQ(c.model.numberOfVariables(), 1u);
    // expand takes labels of the smaller model and puts the observed label back in its place,
    // giving a labelling of the original model.
    EXPECT_EQ(c.expand({0}), (Labels{0, 2}));
    EXPECT_EQ(c.model.evaluate(Labels{0}), 5.0);
    EXPECT_EQ(c.model.evaluate(Labels{1}), 6.0);

    // The evidence file alone cannot show that an index is out of range; only the model can. The
    // error must still name the line of the observation, and for a contradiction the line of the
    // second one.
    const struct {
        const char* text;
        std::size_t line;
        const char* message;
    } bad[] = {
        {"1\n2 0\n", 2, "out of range"},
        {"1\n\n1 3\n", 3, "out of range"},
        {"2\n0 1\n0 0\n", 3, "observed as 1 and as 0"},
    };
    for (const auto& b : bad) {
        std::istringstream text(b.text);
        try {
            kovarn::uai::applyEvidence(gm, kovarn::uai::readEvidence(text, "e.evid"));
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::uai::ParseError& e) {
            EXPECT_EQ(e.line(), b.line) << e.what();
            EXPECT_NE(e.message().find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(UaiEvidence, ZeroPotentialsAreConstraintsAndFoundByPosition) {
    // x0 = 0 is a zero potential; with evidence x1 = 1 the pair forbids x0 = 1 too.
    std::istringstream file("MARKOV\n2\n2 2\n2\n1 0\n2 0 1\n2\n0 1\n4\n1 1 1 0\n");
    kovarn::uai::ReadInfo info;
    const Model gm = kovarn::uai::readModel(file, "m.uai", {}, &info);
    EXPECT_TRUE(info.hard);
    ASSERT_EQ(info.zeros.size(), 2u);
    // The pair's table has x1 fastest, so its zero sits at (1, 1). Labels (0, 0) meet the zero of
    // factor 0, (1, 1) that of the pair, and (1, 0) neither.
    EXPECT_TRUE(kovarn::uai::takesZeroPotential(gm, info, {0, 0}));
    EXPECT_TRUE(kovarn::uai::takesZeroPotential(gm, info, {1, 1}));
    EXPECT_FALSE(kovarn::uai::takesZeroPotential(gm, info, {1, 0}));
    std::istringstream evidence("1 1 1");
    const kovarn::Conditioned<Model> c = kovarn::uai::applyEvidence(
        gm, kovarn::uai::readEvidence(evidence, "e.evid"), info.hardCost);
    // Passing the hard cost makes such entries forbidden. With x1 = 1, label 0 of x0 falls to
    // factor 0 and label 1 to the pair, so no label is left.
    EXPECT_TRUE(c.infeasible);
    // With a given zero cost the zeros are costs, still found by position, not by value.
    std::istringstream again("MARKOV\n2\n2 2\n2\n1 0\n2 0 1\n2\n0 1\n4\n1 1 1 0\n");
    kovarn::uai::ReadOptions options;
    // A cost of 0 equals the energy of the potential 1, so the values can no longer tell the two
    // apart; only recorded positions can.
    options.zeroCost = 0.0;
    const Model soft = kovarn::uai::readModel(again, "m.uai", options, &info);
    EXPECT_FALSE(info.hard);
    EXPECT_FALSE(kovarn::uai::takesZeroPotential(soft, info, {1, 0}));
    EXPECT_TRUE(kovarn::uai::takesZeroPotential(soft, info, {0, 0}));
    // A zero cost in which the other energies would vanish is refused.
    std::istringstream huge("MARKOV\n2\n2 2\n2\n1 0\n2 0 1\n2\n0 1\n4\n1 1 1 0\n");
    options.zeroCost = 1e300;
    EXPECT_THROW(kovarn::uai::readModel(huge, "m.uai", options), kovarn::uai::ParseError);
}

TEST(UaiBayes, OneCptPerVariableLastInItsScopeSummingToOne) {
    const std::string head = "BAYES\n2\n2 2\n2\n1 0\n";
    const struct {
        std::string text;
        std::size_t line;
        const char* message;
    } cases[] = {
        {head + "2 0 1\n2\n0.3 0.7\n4\n0.5 0.5 0.1 0.9\n", 0, ""},
        {head + "2 0 1\n2\n0.3 0.7\n4\n0.5 0.5\n0.1 0.8\n", 11, "sums to 0.9"},
        {head + "2 1 0\n2\n0.3 0.7\n4\n0.5 0.5 0.1 0.9\n", 6, "second CPT of variable 0"},
        {"BAYES\n2\n2 2\n1\n1 0\n2\n0.3 0.7\n", 4, "one CPT per variable"},
        {head + "2 0 1\n2\n0.3 0.6999\n4\n0.5 0.5 0.1 0.9\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        if (c.line == 0) {
            EXPECT_NO_THROW(kovarn::uai::readModel(in, "b.uai"));
            continue;
        }
        try {
            kovarn::uai::readModel(in, "b.uai");
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::uai::ParseError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
        }
    }
}

// What a reading gives, as text: the model written back, or the error's line and message.
std::string outcomeOf(const std::function<Model()>& readIt) {
    // Success and failure both become a string, so one comparison covers models and errors alike.
    // Writing logarithms accepts any finite energy, so the writer adds no refusal of its own.
    try {
        std::ostringstream out;
        kovarn::uai::writeModel(out, readIt(), kovarn::uai::Domain::LOG);
        return out.str();
    } catch (const kovarn::uai::ParseError& e) {
        return "error at line " + std::to_string(e.line()) + ": " + e.message();
    }
}

// Read in pieces of every small size, so that tokens, comments and line ends fall across the
// pieces' ends: the same model, or the same error, as from the whole text.
TEST(UaiRead, InPiecesAsFromTheWholeText) {
    std::vector<std::string> texts = {kScopeOrder,
                                      "MARKOV\n1\n3\n1\n1 0\n3\n+0.5 2\nc 3 4\n1e-300\n  c\n",
                                      "c only\nc comments\nMARKOV 1 2 1 1 0 2 0.25 0.75"};
    for (const BadModel& c : kBadModels) {
        texts.push_back(c.text);
    }
    std::mt19937 rng(11);
    for (int trial = 0; trial < 10; ++trial) {
        std::ostringstream out;
        kovarn::uai::writeModel(out, randomModel(rng), kovarn::uai::Domain::POTENTIAL);
        texts.push_back(out.str());
    }
    // The zero byte is appended as a character, because a string built from a literal would end
    // before it.
    texts.push_back(std::string("MARKOV\n1\n2\n0\n") + '\0');
    // One number of 200002 characters, longer than the largest piece of 65536 bytes, so a single
    // token has to be put together from several full pieces.
    texts.push_back("MARKOV 1 2 1 1 0 2 0." + std::string(200000, '5') + " 1\n");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 200));
        const std::string whole = outcomeOf([&] { return read(text, "m.uai"); });
        for (const std::size_t piece : {1, 2, 3, 7, 64, 1 << 16}) {
            SCOPED_TRACE(piece);
            std::size_t at = 0;
            // Copies at most n bytes into the buffer and returns how many; 0 means the end. The
            // position is declared anew for each piece size, so each reading starts at the first
            // byte.
            const kovarn::uai::PieceReader pieces = [&](char* buffer, std::size_t n) {
                const std::size_t got = std::min({n, piece, text.size() - at});
                std::copy(text.data() + at, text.data() + at + got, buffer);
                at += got;
                return got;
            };
            // The total size is passed beside the pieces, which do not tell it themselves.
            EXPECT_EQ(
                outcomeOf([&] { return kovarn::uai::readModelFrom(pieces, text.size(), "m.uai"); }),
                whole);
        }
    }
}

TEST(UaiReaders, RefuseDirectoriesAndBinaryInput) {
    try {
        // On POSIX systems a directory can often be opened like a file and fails only when read,
        // so it needs an error of its own instead of looking like an empty file.
        kovarn::uai::readModel(::testing::TempDir());
        ADD_FAILURE() << "no exception";
    } catch (const kovarn::uai::ParseError& e) {
        EXPECT_NE(e.message().find("is a directory"), std::string::npos) << e.what();
    }
    // A stream of zeros, as a device would give, ends at its first piece.
    std::istringstream zeros(std::string(1 << 20, '\0'));
    EXPECT_THROW(kovarn::uai::readEvidence(zeros, "zeros"), kovarn::uai::ParseError);
    // Here the model is complete before the zero byte, and the stray byte alone must cause the
    // refusal.
    std::istringstream model(std::string("MARKOV\n1\n2\n0\n") + '\0');
    EXPECT_THROW(kovarn::uai::readModel(model, "m.uai"), kovarn::uai::ParseError);
}

// An endless input: a head, then a pattern repeated for ever, as a pipe from `yes` gives;
// counts the bytes handed out.
class Endless : public std::streambuf {
public:
    Endless(std::string head, std::string pattern) : head_(std::move(head)) {
        // Repeats the pattern until the block has at least 4096 bytes, so "y\n" is stored 2048
        // times and refills stay rare. The pattern must not be empty, or this loop would not end.
        while (block_.size() < 4096) {
            block_ += pattern;
        }
    }
    std::size_t given() const { return given_; }

protected:
    // Called by the stream when its buffer is used up. It hands out the head once, if there is
    // one, then the block again and again, and never reports an end of file.
    int_type underflow() override {
        std::string& next = head_.empty() ? block_ : head_;
        // The copy must come before the clear, because next may refer to head_ itself.
        current_ = next;
        head_.clear();
        // Counts a whole block when it is handed out, so given() may exceed what the reader has
        // really consumed.
        given_ += current_.size();
        // The stream reads straight from current_, which therefore must not change until the next
        // refill.
        setg(&current_[0], &current_[0], &current_[0] + current_.size());
        return traits_type::to_int_type(current_[0]);
    }

private:
    std::string head_;
    std::string block_;
    std::string current_;
    std::size_t given_ = 0;
};

// Every reader ends an endless input quickly with a ParseError: at a token that cannot be the
// format's, or at the size limit of what the counts read so far call for; a directory is
// refused by name. A large input within its counts is read whole, through a stream as a pipe.
TEST(UaiReaders, EndlessInputsEndAtWhatTheirCountsCallFor) {
    // A plain enum, because the directory check below counts through the readers as integers from
    // MODEL to RESULT.
    enum Reader { MODEL, EVIDENCE, RESULT };
    const struct {
        Reader reader;
        const char* head;
        const char* pattern;
        const char* message;
    } cases[] = {
        {MODEL, "", "y\n", "expected MARKOV or BAYES"},
        {MODEL, "MARKOV\n1\n2\n1\n1 0\n2\n0.5 0.5\n", "\n", "beyond what its counts"},
        {MODEL, "MARKOV\n3\n", "c a comment line\n", "beyond what its counts"},
        {MODEL, "MARKOV\n2\n2 2\n1\n2 0 1\n4\n", "1 ", "after the end of the data"},
        {EVIDENCE, "", "1\n", "beyond what its counts"},
        {EVIDENCE, "", "y\n", "expected a non-negative integer"},
        {EVIDENCE, "2\n", "0 1 ", "beyond what its counts"},
        {RESULT, "", "MPE\n", "expected a non-negative integer"},
        {RESULT, "MPE\n", "-BEGIN-\n", "beyond what its counts"},
        {RESULT, "MPE\n2 0 1\n", " ", "beyond what its counts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.head) + "[" + c.pattern + "]...");
        Endless source(c.head, c.pattern);
        std::istream in(&source);
        try {
            if (c.reader == MODEL) {
                kovarn::uai::readModel(in, "endless.uai");
            } else if (c.reader == EVIDENCE) {
                kovarn::uai::readEvidence(in, "endless.evid");
            } else {
                kovarn::uai::readResult(in, "endless.MPE");
            }
            ADD_FAILURE() << "no exception";
        } catch (const kovarn::uai::ParseError& e) {
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.what();
        }
        // Bounds the effort: the reader may not take in 4 MiB or more before it gives up.
        EXPECT_LT(source.given(), std::size_t(4) << 20);
    }

    for (const std::string& folder : {::testing::TempDir(), std::string(".")}) {
        for (int reader = MODEL; reader <= RESULT; ++reader) {
            try {
                if (reader == MODEL) {
                    kovarn::uai::readModel(folder);
                } else if (reader == EVIDENCE) {
                    kovarn::uai::readEvidence(folder);
                } else {
                    kovarn::uai::readResult(folder);
                }
                ADD_FAILURE() << folder << ": no exception";
            } catch (const kovarn::uai::ParseError& e) {
                // The whole message is compared: the path as given and the reason, without a line
                // number.
                EXPECT_EQ(e.message(), folder + ": is a directory, not a file") << e.what();
            }
        }
    }

    // 3 MB of tables, 20 bytes a number, and a long comment: all within the counts.
    std::ostringstream text;
    // 20000 tables of 8 numbers at 20 bytes each make 3200000 bytes, just above the 3145728 that
    // the check below asks for.
    const std::size_t n = 20000;
    // The comment comes before any count is known, so the size allowed at the start must already
    // have room for it.
    text << "c " << std::string(200000, '-') << "\nMARKOV\n" << n << '\n';
    for (std::size_t v = 0; v < n; ++v) {
        text << "8 ";
    }
    text << '\n' << n << '\n';
    for (std::size_t v = 0; v < n; ++v) {
        text << "1 " << v << '\n';
    }
    for (std::size_t v = 0; v < n; ++v) {
        text << "8\n";
        for (int l = 0; l < 8; ++l) {
            text << "0.12345678901234567 ";
        }
        text << '\n';
    }
    std::istringstream big(text.str());
    // Makes sure that a later change to the text does not shrink it below the size this check is
    // about.
    ASSERT_GT(text.str().size(), std::size_t(3) << 20);
    EXPECT_EQ(kovarn::uai::readModel(big, "big.uai").numberOfFactors(), n);
}

// After the header comes an optional number of samples, then the number of labels and the labels.
// Where -BEGIN- separates several solutions the last one counts, so 2 2 2 gives way to 0 1 0. "1
// 1" is one variable with label 1.
TEST(UaiResult, ReadsEveryFormAndRoundTrips) {
    const struct {
        const char* text;
        Labels labels;
    } cases[] = {
        {"MPE\n3 0 1 2\n", {0, 1, 2}},
        {"MAP\n3 0 1 2", {0, 1, 2}},
        {"MPE\n1\n3 0 1 2\n", {0, 1, 2}},
        {"MPE\r\n-BEGIN-\r\n3 2 2 2\r\n-BEGIN-\r\n1\r\n3 0 1 0\r\n", {0, 1, 0}},
        {"MPE\n1 1\n", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        EXPECT_EQ(kovarn::uai::readResult(in, "r.MPE"), c.labels);
    }
    const std::string path = ::testing::TempDir() + "kovarn_uai_result.MPE";
    const Labels labels = {3, 0, 2, 1};
    // Written first so that the second call meets an existing file, whose old labels must not come
    // back.
    kovarn::uai::writeResult(path, Labels{9});
    kovarn::uai::writeResult(path, labels);
    EXPECT_EQ(kovarn::uai::readResult(path), labels);
    std::remove(path.c_str());

    // Three labels announced but two present, a header of another kind of result, and a header
    // with nothing behind it.
    for (const char* bad : {"MPE\n3 0 1\n", "PR\n1 0\n", "MPE\n"}) {
        SCOPED_TRACE(bad);
        std::istringstream in(bad);
        EXPECT_THROW(kovarn::uai::readResult(in, "r.MPE"), kovarn::uai::ParseError);
    }
}

} // namespace
