#pragma once
// BeliefPropagation: min-sum loopy belief propagation on the factor graph, factors of any order.
// Every factor-to-variable and variable-to-factor message is normalised to minimum 0. PARALLEL
// updates all factor messages from the previous variable messages, then all variable messages;
// SEQUENTIAL visits the variables in index order, renewing the messages into each variable and
// then the ones out of it. New factor messages are mixed with the old ones by damping_. Labels
// are decoded from the beliefs (the sum of the messages into a variable, smallest label on
// ties); the best labelling seen is kept. Exact on trees. A factor over one variable twice sees
// that variable once.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kovarn/inference/finitecosts.hpp"
#include "kovarn/inference/inferencebase.hpp"
#include "kovarn/inference/pairwisemodel.hpp"
#include "kovarn/utilities/error.hpp"
#include "kovarn/utilities/interrupt.hpp"
#include "kovarn/utilities/minimizer.hpp"

namespace kovarn {

template<class GM, class ACC = Minimizer>
class BeliefPropagation final : public InferenceBase<GM, ACC, BeliefPropagation<GM, ACC>> {
    typedef InferenceBase<GM, ACC, BeliefPropagation<GM, ACC>> Base;
    friend Base;

public:
    typedef typename GM::ValueType ValueType;
    typedef typename GM::IndexType IndexType;
    typedef typename GM::LabelType LabelType;
    typedef typename Base::IndependentFactorType IndependentFactorType;

    enum Schedule { PARALLEL = 0, SEQUENTIAL = 1 };

    struct Parameter {
        explicit Parameter(const std::size_t maxIterations = 100, const double damping = 0.0,
                           const double tolerance = 1e-7, const Schedule schedule = PARALLEL)
            : maxIterations_(maxIterations), damping_(damping), tolerance_(tolerance),
              schedule_(schedule) {}
        // Largest number of iterations one infer() makes.
        std::size_t maxIterations_;
        // In [0, 1): the weight of the old factor message in the new one.
        double damping_;
        // Stops once no factor message changed by this much or more in an iteration.
        double tolerance_;
        Schedule schedule_;
        // Polled between factor messages (may be null): once it fires, the iteration running is
        // cut (a parallel one is dropped whole, a sequential one keeps the messages it updated),
        // so that an iteration over a large model obeys a time limit. Borrowed.
        Interrupt* interrupt_ = nullptr;
    };

    // Keeps a reference to gm, which must outlive the propagation. Throws RuntimeError if
    // damping_ is outside [0, 1) or a factor holds a value that is not finite (naming it).
    explicit BeliefPropagation(const GM& gm, const Parameter& parameter = Parameter())
        : Base(gm), parameter_(parameter), slotsOfVariable_(gm.numberOfVariables()),
          labels_(gm.numberOfVariables(), LabelType(0)), best_(labels_),
          bestValue_(gm.evaluate(best_)) {
        if (!(parameter.damping_ >= 0.0 && parameter.damping_ < 1.0)) {
            throw RuntimeError("BeliefPropagation: damping_ must lie in [0, 1)");
        }
        checkFiniteValues(gm, "BeliefPropagation");
        std::map<std::size_t, std::size_t> tableOfFunction;
        std::size_t offset = 0;
        for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
            const auto& factor = gm[f];
            if (factor.numberOfVariables() == 0) {
                continue;
            }
            FactorRecord record;
            record.firstSlot = slots_.size();
            for (std::size_t j = 0; j < factor.numberOfVariables(); ++j) {
                const std::size_t v = factor.variableIndex(j);
                if (j == 0 || v != factor.variableIndex(j - 1)) {
                    slotsOfVariable_[v].push_back(slots_.size());
                    slots_.push_back(Slot{v, factors_.size(), offset});
                    offset += gm.numberOfLabels(v);
                }
                record.position.push_back(slots_.size() - 1 - record.firstSlot);
                record.shape.push_back(gm.numberOfLabels(v));
            }
            record.endSlot = slots_.size();
            const std::size_t function = factor.functionIndex();
            const auto found = tableOfFunction.find(function);
            if (found != tableOfFunction.end()) {
                record.table = found->second;
            } else {
                const auto& source = gm.template functions<0>()[function];
                std::vector<double> table(source.size());
                for (std::size_t i = 0; i < table.size(); ++i) {
                    table[i] = static_cast<double>(source(i));
                }
                record.table = tables_.size();
                tables_.push_back(std::move(table));
                tableOfFunction[function] = record.table;
            }
            factors_.push_back(std::move(record));
        }
        toVariable_.assign(offset, 0.0);
        toFactor_.assign(offset, 0.0);
        std::size_t largest = 1;
        for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
            largest = std::max(largest, gm.numberOfLabels(v));
        }
        buffer_.resize(largest);
    }

    std::string name() const override { return "BeliefPropagation"; }

    // The belief of variable v (sum of the messages into it, minimum subtracted), one value per
    // label. Throws std::runtime_error (assertion) if v is not a variable of the model; out is
    // then unchanged.
    InferenceTermination marginal(const IndexType v, std::vector<ValueType>& out) const {
        KOVARN_ASSERT(v < gm_.numberOfVariables());
        std::vector<double> b(gm_.numberOfLabels(v));
        belief(v, b.data());
        out.assign(b.begin(), b.end());
        return NORMAL;
    }

    // The same belief as a factor over the single variable v.
    InferenceTermination marginal(const IndexType v, IndependentFactorType& out) const override {
        std::vector<ValueType> values;
        marginal(v, values);
        out.assign({v}, {static_cast<LabelType>(gm_.numberOfLabels(v))}, std::move(values));
        return NORMAL;
    }

private:
    // A step is one iteration; a second infer() continues with the messages of the first.
    std::size_t maxSteps() const { return parameter_.maxIterations_; }
    const std::vector<LabelType>& currentLabels() const { return best_; }

    // One iteration and the decoding of its labels; false once no factor message changed by
    // tolerance_ or more.
    bool step() {
        const double change =
            parameter_.schedule_ == PARALLEL ? parallelIteration() : sequentialIteration();
        decode();
        return !(change < parameter_.tolerance_);
    }

    struct Slot {
        std::size_t variable;
        std::size_t factor;
        std::size_t offset; // of its messages in toVariable_ and toFactor_
    };
    struct FactorRecord {
        std::size_t firstSlot = 0;
        std::size_t endSlot = 0;
        std::size_t table = 0;
        std::vector<std::size_t> position; // slot (from firstSlot) of each factor variable
        std::vector<std::size_t> shape;
    };

    void belief(const std::size_t v, double* b) const {
        const std::size_t k = gm_.numberOfLabels(v);
        std::fill(b, b + k, 0.0);
        for (const std::size_t s : slotsOfVariable_[v]) {
            const double* m = toVariable_.data() + slots_[s].offset;
            for (std::size_t l = 0; l < k; ++l) {
                b[l] += m[l];
            }
        }
        const double low = *std::min_element(b, b + k);
        for (std::size_t l = 0; l < k; ++l) {
            b[l] -= low;
        }
    }

    // The message of slot s from its factor to its variable, from the current variable messages,
    // normalised; written to out.
    void factorMessage(const std::size_t s, double* out) const {
        const Slot& slot = slots_[s];
        const FactorRecord& f = factors_[slot.factor];
        const std::vector<double>& table = tables_[f.table];
        const std::size_t k = gm_.numberOfLabels(slot.variable);
        const std::size_t order = f.endSlot - f.firstSlot;
        if (order == 2 && f.shape.size() == 2) {
            // Pairwise: min over the other variable's label.
            const std::size_t ku = f.shape[0];
            const bool toFirst = s == f.firstSlot;
            const std::size_t other = toFirst ? f.firstSlot + 1 : f.firstSlot;
            const double* q = toFactor_.data() + slots_[other].offset;
            const std::size_t ko = gm_.numberOfLabels(slots_[other].variable);
            for (std::size_t t = 0; t < k; ++t) {
                double best = std::numeric_limits<double>::infinity();
                for (std::size_t o = 0; o < ko; ++o) {
                    const double value = toFirst ? table[t + ku * o] : table[o + ku * t];
                    best = std::min(best, value + q[o]);
                }
                out[t] = best;
            }
        } else {
            std::fill(out, out + k, std::numeric_limits<double>::infinity());
            const std::size_t self = s - f.firstSlot;
            std::vector<std::size_t> x(f.shape.size(), 0);
            std::vector<std::size_t> slotLabel(order);
            for (std::size_t i = 0; i < table.size(); ++i) {
                // Entries giving one variable two labels do not exist.
                bool consistent = true;
                for (std::size_t j = 0; j < x.size(); ++j) {
                    if (j > 0 && f.position[j] == f.position[j - 1] && x[j] != x[j - 1]) {
                        consistent = false;
                    }
                    slotLabel[f.position[j]] = x[j];
                }
                if (consistent) {
                    double value = table[i];
                    for (std::size_t j = 0; j < order; ++j) {
                        if (j != self) {
                            value += toFactor_[slots_[f.firstSlot + j].offset + slotLabel[j]];
                        }
                    }
                    double& target = out[slotLabel[self]];
                    target = std::min(target, value);
                }
                for (std::size_t j = 0; j < x.size() && ++x[j] == f.shape[j]; ++j) {
                    x[j] = 0;
                }
            }
        }
        const double low = *std::min_element(out, out + k);
        for (std::size_t l = 0; l < k; ++l) {
            out[l] -= low;
        }
    }

    // Damped update of slot s's factor message from fresh; returns the largest change.
    double mix(const std::size_t s, const double* fresh) {
        double* m = toVariable_.data() + slots_[s].offset;
        const double d = parameter_.damping_;
        double change = 0.0;
        for (std::size_t l = 0; l < gm_.numberOfLabels(slots_[s].variable); ++l) {
            const double value = d * m[l] + (1.0 - d) * fresh[l];
            change = std::max(change, std::fabs(value - m[l]));
            m[l] = value;
        }
        return change;
    }

    // Messages from v to each of its factors: the belief without that factor's message.
    void variableMessages(const std::size_t v) {
        const std::size_t k = gm_.numberOfLabels(v);
        std::vector<double>& b = buffer_;
        std::fill(b.begin(), b.begin() + k, 0.0);
        for (const std::size_t s : slotsOfVariable_[v]) {
            const double* m = toVariable_.data() + slots_[s].offset;
            for (std::size_t l = 0; l < k; ++l) {
                b[l] += m[l];
            }
        }
        for (const std::size_t s : slotsOfVariable_[v]) {
            const double* m = toVariable_.data() + slots_[s].offset;
            double* q = toFactor_.data() + slots_[s].offset;
            for (std::size_t l = 0; l < k; ++l) {
                q[l] = b[l] - m[l];
            }
            const double low = *std::min_element(q, q + k);
            for (std::size_t l = 0; l < k; ++l) {
                q[l] -= low;
            }
        }
    }

    double parallelIteration() {
        std::vector<double> fresh(toVariable_.size());
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            if (interrupted(parameter_.interrupt_)) {
                return std::numeric_limits<double>::infinity();
            }
            factorMessage(s, fresh.data() + slots_[s].offset);
        }
        double change = 0.0;
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            change = std::max(change, mix(s, fresh.data() + slots_[s].offset));
        }
        for (std::size_t v = 0; v < gm_.numberOfVariables(); ++v) {
            variableMessages(v);
        }
        return change;
    }

    double sequentialIteration() {
        std::vector<double> fresh(buffer_.size());
        double change = 0.0;
        for (std::size_t v = 0; v < gm_.numberOfVariables(); ++v) {
            for (const std::size_t s : slotsOfVariable_[v]) {
                if (interrupted(parameter_.interrupt_)) {
                    return std::numeric_limits<double>::infinity();
                }
                factorMessage(s, fresh.data());
                change = std::max(change, mix(s, fresh.data()));
            }
            variableMessages(v);
        }
        return change;
    }

    void decode() {
        std::vector<double> b(buffer_.size());
        for (std::size_t v = 0; v < gm_.numberOfVariables(); ++v) {
            belief(v, b.data());
            labels_[v] = static_cast<LabelType>(
                std::min_element(b.begin(), b.begin() + gm_.numberOfLabels(v)) - b.begin());
        }
        const ValueType value = gm_.evaluate(labels_);
        if (value < bestValue_) {
            bestValue_ = value;
            best_ = labels_;
        }
    }

    using Base::gm_;
    Parameter parameter_;
    std::vector<Slot> slots_; // one per factor and distinct variable, factors in order
    std::vector<FactorRecord> factors_;
    std::vector<std::vector<double>> tables_; // shared by the factors of one function
    std::vector<std::vector<std::size_t>> slotsOfVariable_;
    std::vector<double> toVariable_;
    std::vector<double> toFactor_;
    std::vector<double> buffer_;
    std::vector<LabelType> labels_;
    std::vector<LabelType> best_;
    ValueType bestValue_;
};

} // namespace kovarn
