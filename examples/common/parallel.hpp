// Loops over independent indices on several threads. Each index is handled by exactly one call of
// the body, in blocks that do not depend on the thread count, so that results written per index
// are the same for every count; sums over the indices stay with the caller, in index order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kovarn/grid/solve.hpp"

namespace kovarn_examples {

// Calls body(begin, end) for consecutive blocks of [0, n) on at most `threads` threads (0: every
// core the process may use), at most one thread per `block` indices. The first exception a
// block throws is rethrown once every thread has ended.
template<class BODY>
void forBlocks(std::size_t n, std::size_t threads, BODY body, std::size_t block = 4096) {
    if (threads == 0) {
        threads = kovarn::grid::availableThreads();
    }
    const std::size_t blocks = (n + block - 1) / block;
    threads = std::min(threads, blocks);
    if (threads <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    std::mutex mutex;
    std::size_t next = 0;
    std::exception_ptr error;
    auto work = [&] {
        for (;;) {
            std::size_t b;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (next == blocks || error) {
                    return;
                }
                b = next++;
            }
            try {
                body(b * block, std::min(n, (b + 1) * block));
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!error) {
                    error = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones started and this one share the blocks.
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace kovarn_examples
