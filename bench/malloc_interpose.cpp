// Every heap allocation of the process passes here, C and C++ alike (operator new ends in malloc):
// the C allocation functions are replaced by ones that call the program's
// korvanet_bench_on_allocation() and then glibc's own. Linked into the benchmarks that count the
// allocations of threads they do not create themselves.
#include <cerrno>
#include <cstddef>

extern "C" {
void korvanet_bench_on_allocation();

void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  korvanet_bench_on_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  korvanet_bench_on_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  korvanet_bench_on_allocation();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  korvanet_bench_on_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  korvanet_bench_on_allocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
}
