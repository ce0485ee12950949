// Peak resident memory of a grid solve beyond the caller's cost array, in bytes per pixel and
// label: TRW-S and BP-S through kovarn::grid::solve on 1000 x 1000 x 16 (truncated linear, with
// and without edge weights), on 1 and 8 threads, with the problem copying the costs (the
// constructor) and borrowing them (Problem::borrowing). Each measurement runs in a process of
// its own, forked before the cost array exists: the array is filled, the resident size read,
// the problem built and solved for two iterations, and the peak resident size read again.
// Beside each figure, the grid API's estimate (estimateMemory) of the same solve.
//
// grid_memory_bench [width height labels]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kovarn/grid/solve.hpp"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::atof(line.c_str() + length + 1);
        }
    }
    return -1.0;
}

struct Run {
    kovarn::grid::Method method;
    bool borrow;
    bool edgeWeights;
    int threads;
};

// The child's measurement: bytes per pixel-label, written to `out`.
double measure(const Run& run, std::size_t w, std::size_t h, std::size_t labels) {
    const std::size_t n = w * h;
    std::vector<double> costs(n * labels);
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> cost(0.0, 10.0);
    for (double& c : costs) c = cost(generator);
    std::vector<double> horizontal, vertical;
    if (run.edgeWeights) {
        horizontal.assign((w - 1) * h, 1.0);
        vertical.assign(w * (h - 1), 2.0);
    }
    // The peak is reset to what is resident now: the caller's arrays.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusKiB("VmRSS");
    {
        kovarn::grid::Problem problem = run.borrow
            ? kovarn::grid::Problem::borrowing(w, h, labels, costs.data(),
                                               kovarn::grid::Layout::LabelFastest)
            : kovarn::grid::Problem(w, h, labels, costs.data(), kovarn::grid::Layout::LabelFastest);
        problem.setSmoothness(kovarn::grid::Smoothness::truncatedLinear(4.0), 2.0);
        if (run.edgeWeights) problem.setEdgeWeights(horizontal, vertical);
        kovarn::grid::Options options;
        options.iterations = 2;
        options.threads = static_cast<std::size_t>(run.threads);
        const kovarn::grid::Result result = kovarn::grid::solve(problem, run.method, options);
        if (result.labels.size() != n) std::abort();
    }
    const double peak = statusKiB("VmHWM");
    return (peak - before) * 1024.0 / static_cast<double>(n * labels);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t w = 1000, h = 1000, labels = 16;
    if (argc == 4) {
        w = std::strtoul(argv[1], nullptr, 10);
        h = std::strtoul(argv[2], nullptr, 10);
        labels = std::strtoul(argv[3], nullptr, 10);
    }
    std::printf("%zu x %zu x %zu, bytes per pixel and label beyond the caller's costs\n", w, h,
                labels);
    std::printf("%-5s %-8s %-13s %7s %10s %10s\n", "", "costs", "edge weights", "threads",
                "peak RSS", "estimate");
    for (const kovarn::grid::Method method :
         {kovarn::grid::Method::TRWS, kovarn::grid::Method::BPS}) {
        for (const bool edgeWeights : {false, true}) {
            for (const int threads : {1, 8}) {
                for (const bool borrow : {false, true}) {
                    const Run run{method, borrow, edgeWeights, threads};
                    int pipe[2];
                    if (::pipe(pipe) != 0) return 1;
                    const pid_t child = fork();
                    if (child == 0) {
                        const double bytes = measure(run, w, h, labels);
                        if (write(pipe[1], &bytes, sizeof bytes) != sizeof bytes) _exit(1);
                        _exit(0);
                    }
                    close(pipe[1]);
                    double bytes = -1.0;
                    if (read(pipe[0], &bytes, sizeof bytes) != sizeof bytes) bytes = -1.0;
                    close(pipe[0]);
                    int status = 0;
                    waitpid(child, &status, 0);
                    const double estimate = static_cast<double>(kovarn::grid::estimateMemory(
                                                w, h, labels, method,
                                                borrow ? kovarn::grid::CostStorage::Borrowed
                                                       : kovarn::grid::CostStorage::Copied)) /
                        static_cast<double>(w * h * labels);
                    std::printf("%-5s %-8s %-13s %7d %10.2f %10.2f\n",
                                kovarn::grid::methodName(method), borrow ? "borrowed" : "copied",
                                edgeWeights ? "yes" : "no", threads, bytes, estimate);
                }
            }
        }
    }
    return 0;
}
