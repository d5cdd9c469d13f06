// Heap allocations through the global operator new, counted on the threads that opt in. Only a
// program that links support/counting_allocator.cpp counts: that file replaces the global
// allocation functions.
#pragma once

#include <cstdint>

namespace korvanet::testing {

std::uint64_t counted_allocations();
void reset_counted_allocations();
// Whether the calling thread's allocations are counted from now on.
void count_allocations_on_this_thread(bool counted);

}  // namespace korvanet::testing
