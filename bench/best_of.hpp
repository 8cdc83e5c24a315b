// The timing rule of the benchmarks: the best of several runs, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace bench {

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Times reading a page's rows into models (`read` returns them), writing the page from them
// (`write` takes them and returns the text) and both together, each over `pages` pages, and
// prints microseconds per page of `what`.
template <class Read, class Write>
void time_page(const std::string& what, int pages, Read read, Write write) {
  std::size_t sink = 0;
  const auto models = read();
  const double read_ms = best_ms(5, [&] {
    for (int i = 0; i < pages; ++i) sink += read().size();
  });
  const double write_ms = best_ms(5, [&] {
    for (int i = 0; i < pages; ++i) sink += write(models).size();
  });
  const double both_ms = best_ms(5, [&] {
    for (int i = 0; i < pages; ++i) sink += write(read()).size();
  });
  std::printf("per page of %s: read %.1f us, write %.1f us, both %.1f us (%zu)\n", what.c_str(),
              read_ms * 1000 / pages, write_ms * 1000 / pages, both_ms * 1000 / pages, sink % 10);
}

}  // namespace bench
