#pragma once
// The schedule of the wavefront sweeps (Wavefront in message_kernels.h) as templates over the
// work done at one pixel. Internal linkage and no standard headers: every file that includes it
// compiles its own copy, for its own instruction set. Internal to the library; not installed.

#include "message_kernels.h"

namespace mrfLib {
namespace kernels {
namespace {

// The pixel this many steps ahead in the sweep order is fetched early.
constexpr int kPrefetchAhead = 8;

// The first row of band b (band `bands` starts at height).
inline int bandRow(const Wavefront& w, int height, int b) {
  const long long row = static_cast<long long>(w.rows) * b;
  return row < height ? static_cast<int>(row) : height;
}

// Band b's part of sweep number `sweep` of this call (forward sweeps even, backward ones odd):
// visit(p, x, y, ahead) for every pixel of the band, chunk by chunk, each chunk in raster order
// (Backward: the chunks from the right, each in reverse raster order), once the neighbouring band
// has swept it; ahead is a pixel visited soon after p, a prefetch hint.
template <bool Backward, class Visit>
inline void sweepBand(const Wavefront& w, int width, int height, int b, long long sweep,
                      Visit& visit) {
  const int y0 = bandRow(w, height, b);
  const int y1 = bandRow(w, height, b + 1);
  const int cw = w.chunkWidth;
  const int chunks = static_cast<int>((static_cast<long long>(width) + cw - 1) / cw);
  const int neighbour = Backward ? b + 1 : b - 1;
  const bool waits = neighbour >= 0 && neighbour < w.bands;
  for (int i = 0; i < chunks; ++i) {
    const int chunk = Backward ? chunks - 1 - i : i;
    const int c0 = chunk * cw;
    const int c1 = width - c0 > cw ? c0 + cw : width;
    const long long done = sweep * chunks + i + 1;
    if (waits) {
      waitUntil(&w.progress[neighbour * kCounterStride], done);
    }
    const int span = c1 - c0;
    if (!Backward) {
      for (int y = y0; y < y1; ++y) {
        for (int x = c0, p = c0 + y * width; x < c1; ++x, ++p) {
          const int ahead =
              x + kPrefetchAhead < c1 ? p + kPrefetchAhead : p + kPrefetchAhead - span + width;
          visit(p, x, y, ahead);
        }
      }
    } else {
      for (int y = y1 - 1; y >= y0; --y) {
        for (int x = c1 - 1, p = c1 - 1 + y * width; x >= c0; --x, --p) {
          const int ahead =
              x - kPrefetchAhead >= c0 ? p - kPrefetchAhead : p - kPrefetchAhead + span - width;
          visit(p, x, y, ahead);
        }
      }
    }
    publish(&w.progress[b * kCounterStride], done);
  }
}

// Thread t's part of sweep `sweep`: sweepBand for each of its bands in the sweep's order, then
// after(b) for each band once swept.
template <bool Backward, class Visit, class After>
inline void sweepThread(const Wavefront& w, int width, int height, int t, long long sweep,
                        Visit& visit, After after) {
  if (!Backward) {
    for (int b = t; b < w.bands; b += w.threads) {
      sweepBand<false>(w, width, height, b, sweep, visit);
      after(b);
    }
  } else {
    // The thread's last band first.
    for (int b = t + (w.bands - 1 - t) / w.threads * w.threads; b >= 0; b -= w.threads) {
      sweepBand<true>(w, width, height, b, sweep, visit);
      after(b);
    }
  }
}

template <bool Backward, class Visit>
inline void sweepThread(const Wavefront& w, int width, int height, int t, long long sweep,
                        Visit& visit) {
  sweepThread<Backward>(w, width, height, t, sweep, visit, [](int) {});
}

// The offset of the terms of pixel (x, y) in its band's part of the terms.
inline std::size_t termOffset(const Wavefront& w, int width, int x, int y) {
  return 3 * (static_cast<std::size_t>(y % w.rows) * width + x);
}

// Band b's part of the bound of backward sweep `iteration`, from the terms its thread kept: its
// pixels' terms added in reverse raster order to the sum of the bands below, exactly as the
// one-thread sweep adds them. Returns the sum from the last pixel to the band's first (the bound
// itself for band 0).
inline double sumBandBound(const Wavefront& w, int width, int height, int b, const double* terms,
                           long long iteration) {
  double bound = 0;
  if (b + 1 < w.bands) {
    waitUntil(&w.partialDone[(b + 1) * kCounterStride], iteration + 1);
    bound = w.partial[(b + 1) * kCounterStride];
  }
  const int y0 = bandRow(w, height, b);
  const int y1 = bandRow(w, height, b + 1);
  for (int y = y1 - 1; y >= y0; --y) {
    for (int x = width - 1; x >= 0; --x) {
      const double* term = terms + termOffset(w, width, x, y);
      bound += term[0];
      const int count = (x > 0) + (y > 0);
      for (int i = 1; i <= count; ++i) {
        bound += term[i];
      }
    }
  }
  w.partial[b * kCounterStride] = bound;
  publish(&w.partialDone[b * kCounterStride], iteration + 1);
  return bound;
}

// runThreads over a callable task(t).
template <class Task>
inline void onThreads(int threads, Task& task) {
  runThreads(
      threads, [](void* context, int t) { (*static_cast<Task*>(context))(t); }, &task);
}

}  // namespace
}  // namespace kernels
}  // namespace mrfLib
