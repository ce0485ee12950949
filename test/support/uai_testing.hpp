// The text of a UAI model file, for the tests that write models with genuine zero potentials.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace kovarn_test {

// kind ("MARKOV" or "BAYES"), the label counts, the scopes in file order and one table of
// potentials per scope, its last variable fastest; 17 significant digits.
inline std::string uaiText(const std::string& kind, const std::vector<std::size_t>& cards,
                           const std::vector<std::vector<std::size_t>>& scopes,
                           const std::vector<std::vector<double>>& tables) {
    std::ostringstream out;
    out.precision(17);
    out << kind << '\n' << cards.size() << '\n';
    for (const std::size_t k : cards) {
        out << k << ' ';
    }
    out << '\n' << scopes.size() << '\n';
    for (const std::vector<std::size_t>& s : scopes) {
        out << s.size();
        for (const std::size_t v : s) {
            out << ' ' << v;
        }
        out << '\n';
    }
    for (const std::vector<double>& t : tables) {
        out << '\n' << t.size() << '\n';
        for (const double p : t) {
            out << p << ' ';
        }
        out << '\n';
    }
    return out.str();
}

} // namespace kovarn_test
