// What the compiled module needs to keep Python responsive while C++ runs with the GIL released:
// the callback of a solve's steps, the Ctrl-C check polled inside long steps, and a way to run a
// computation without steps (max-flow) so that Ctrl-C still ends the call at once.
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

// Raises the pending KeyboardInterrupt (or what a signal handler raised) when there is one.
// Takes the GIL; call it with the GIL released.
inline void checkSignals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The check of a kovarn::Interrupt polled inside long steps: raises on Ctrl-C, never fires.
inline std::function<bool()> signalCheck() {
    return [] {
        checkSignals();
        return false;
    };
}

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

// The progress hook of a solve run with the GIL released: calls callback(step, energy, bound)
// unless it is None, then checks for Ctrl-C. PROGRESS has step, energy and an optional bound.
template<class PROGRESS>
std::function<bool(const PROGRESS&)> progressHook(const py::object& callback) {
    return [&callback](const PROGRESS& p) {
        py::gil_scoped_acquire gil;
        if (!callback.is_none()) {
            const py::object answer =
                callback(p.step, p.energy, p.bound ? py::object(py::float_(*p.bound)) : py::none());
            if (!goOn(answer)) return false;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return true;
    };
}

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
