// Allocations per iteration as a benchmark counter, counted on the benchmark's own thread by the
// shared counting allocator (a bench using this links tests/support/counting_allocator.cpp).
#pragma once

#include <benchmark/benchmark.h>

#include "support/counting_allocator.hpp"

namespace korvanet::bench {

class AllocationCount {
 public:
  AllocationCount() {
    testing::reset_counted_allocations();
    testing::count_allocations_on_this_thread(true);
  }
  // Sets state.counters["allocs_per_call"] and stops counting.
  void report(benchmark::State& state) {
    testing::count_allocations_on_this_thread(false);
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(testing::counted_allocations()) /
                                                           static_cast<double>(state.iterations()));
  }
};

}  // namespace korvanet::bench
