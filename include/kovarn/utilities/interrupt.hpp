#pragma once
// Interrupt: a stop request that the long steps of an optimiser poll from their inner loops, so
// that a time limit or an interruption holds within one step rather than after it. It holds a
// deadline and a check (a signal test, say) called at most once a period. Polling is cheap: the
// clock is read once every 256 polls. Once it has fired it stays fired; the optimiser then ends
// the step early, keeping a consistent state, and its caller's step hook decides what follows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace kovarn {

class Interrupt {
public:
    typedef std::chrono::steady_clock Clock;

    Interrupt() = default;

    // Fires once deadline has passed.
    void setDeadline(const Clock::time_point deadline) { deadline_ = deadline; }

    // Fires when check returns true; check is called at most once every period while polled,
    // and an exception it throws leaves through the optimiser's infer.
    void setCheck(std::function<bool()> check,
                  const Clock::duration period = std::chrono::milliseconds(20)) {
        check_ = std::move(check);
        period_ = period;
    }

    // True once the interrupt has fired.
    bool poll() {
        if (fired_) {
            return true;
        }
        if ((++polls_ & 255u) != 0) {
            return false;
        }
        return test();
    }

    // Tests the deadline and the check now.
    bool test() {
        if (fired_) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (deadline_ && now >= *deadline_) {
            fired_ = true;
        } else if (check_ && now >= nextCheck_) {
            nextCheck_ = now + period_;
            fired_ = check_();
        }
        return fired_;
    }

    bool fired() const { return fired_; }

private:
    std::optional<Clock::time_point> deadline_;
    std::function<bool()> check_;
    Clock::duration period_{};
    Clock::time_point nextCheck_{};
    std::uint32_t polls_ = 0;
    bool fired_ = false;
};

// Polls interrupt, which may be null (never fires): for the cheap pieces of work of an inner
// loop.
inline bool interrupted(Interrupt* const interrupt) {
    return interrupt != nullptr && interrupt->poll();
}

// Tests interrupt now, which may be null: between costly pieces of work (a move, a proposal),
// where 256 of them could outlast the limit.
inline bool interruptedNow(Interrupt* const interrupt) {
    return interrupt != nullptr && interrupt->test();
}

} // namespace kovarn
