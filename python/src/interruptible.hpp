// What the compiled module needs to keep Python responsive while C++ runs with the GIL released:
// the callback of a solve's steps and the Ctrl-C check polled inside long steps, which stop the
// solve keeping its best labelling, and a way to run a computation without steps (max-flow) so
// that Ctrl-C still ends the call at once.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kovarn_python {

namespace py = pybind11;

// What the user's callback answered after a step: go on (None, or a true bool or integer) or
// stop (a false one). Anything else is a TypeError naming the callback, not a failed cast.
inline bool goOn(const py::object& answer) {
    if (answer.is_none()) return true;
    const std::string type = py::str(py::type::of(answer).attr("__name__"));
    if (py::isinstance<py::bool_>(answer) || py::isinstance<py::int_>(answer) || type == "bool_") {
        const int truth = PyObject_IsTrue(answer.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth != 0;
    }
    throw py::type_error("callback: expected True, False or None as the answer, got " + type);
}

// The Python side of a solve run with the GIL released: the caller's callback after every step
// and the Ctrl-C check, after every step and inside long steps. A stop keeps the solve's best
// labelling: the callback answering False ends the solve normally; Ctrl-C (or whatever the
// signal handler raised) and an exception of the callback end it too, the exception kept, and
// raiseKept raises it once the result is known, the result attached to it. The object must
// outlive the solve; its methods take the GIL themselves.
class Steps {
public:
    // Why the solve ended early, as the result reports it.
    enum class Stop { NONE, CALLBACK, INTERRUPT, ERROR };

    explicit Steps(py::object callback) : callback_(std::move(callback)) {}
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    ~Steps() {
        py::gil_scoped_acquire gil;
        kept_.reset();
    }

    // The progress hook: PROGRESS has step, energy and an optional bound.
    template<class PROGRESS>
    std::function<bool(const PROGRESS&)> hook() {
        return [this](const PROGRESS& p) {
            py::gil_scoped_acquire gil;
            if (!callback_.is_none()) {
                try {
                    const py::object answer = callback_(
                        p.step, p.energy, p.bound ? py::object(py::float_(*p.bound)) : py::none());
                    if (!goOn(answer)) {
                        stop_ = Stop::CALLBACK;
                        return false;
                    }
                } catch (py::error_already_set& e) {
                    // Ctrl-C while the callback runs raises there.
                    const bool interrupt = e.matches(PyExc_KeyboardInterrupt);
                    keep(std::move(e), interrupt ? Stop::INTERRUPT : Stop::ERROR);
                    return false;
                } catch (const py::builtin_exception& e) {
                    e.set_error();
                    keep(py::error_already_set(), Stop::ERROR);
                    return false;
                }
            }
            return !signalled();
        };
    }

    // The check of a kovarn::Interrupt polled inside long steps: true once Ctrl-C was pressed.
    std::function<bool()> interruptCheck() {
        return [this] {
            py::gil_scoped_acquire gil;
            return signalled();
        };
    }

    Stop stop() const { return stop_; }

    // With the GIL held: when an exception was kept, raises it with `result` set on it as the
    // attribute _kovarn_result (when the exception takes attributes).
    void raiseKept(const py::object& result) {
        if (!kept_) return;
        try {
            py::setattr(kept_->value(), "_kovarn_result", result);
        } catch (py::error_already_set&) {
            // An exception without attributes is raised as it is.
        }
        py::error_already_set e = std::move(*kept_);
        kept_.reset();
        throw e;
    }

private:
    // With the GIL held: whether a signal handler raised (KeyboardInterrupt on Ctrl-C).
    bool signalled() {
        if (kept_) return true;
        if (PyErr_CheckSignals() == 0) return false;
        keep(py::error_already_set(), Stop::INTERRUPT);
        return true;
    }

    void keep(py::error_already_set&& e, Stop why) {
        if (!kept_) {
            kept_.emplace(std::move(e));
            stop_ = why;
        }
    }

    py::object callback_;
    std::optional<py::error_already_set> kept_;
    Stop stop_ = Stop::NONE;
};

// Runs work (which must own everything it reads) on a thread of its own while the caller waits
// with the GIL released, checking for Ctrl-C every 20 ms. On Ctrl-C the KeyboardInterrupt is
// raised at once and the work is left to finish on its own; its result is then dropped.
template<class RESULT>
RESULT interruptibly(std::function<RESULT()> work) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<RESULT> result;
        std::exception_ptr error;
        bool finished = false;
    };
    const auto state = std::make_shared<State>();
    std::thread([state, work = std::move(work)] {
        std::optional<RESULT> result;
        std::exception_ptr error;
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->result = std::move(result);
        state->error = error;
        state->finished = true;
        state->done.notify_all();
    }).detach();
    for (;;) {
        {
            py::gil_scoped_release released;
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->done.wait_for(lock, std::chrono::milliseconds(20),
                                     [&] { return state->finished; })) {
                break;
            }
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->result);
}

} // namespace kovarn_python
