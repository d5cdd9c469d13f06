// Counts a process's heap allocations (malloc, calloc, realloc, aligned_alloc; operator new goes
// through malloc) for server_bench, which preloads it into both servers. On SIGUSR2 the count so
// far is written, as decimal digits and a newline, to the file KORVANET_ALLOCATION_COUNT_FILE names.
//   LD_PRELOAD=liballocation_counter.so KORVANET_ALLOCATION_COUNT_FILE=<file> <server>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

std::atomic<unsigned long> allocations{0};
const char* count_file = nullptr;

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Only async-signal-safe calls: open, write, close.
void write_count(int) {
  if (!count_file) return;
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  *--at = '\n';
  unsigned long value = allocations.load(std::memory_order_relaxed);
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, at, static_cast<std::size_t>(end - at));
  (void)written;
  ::close(fd);
}

__attribute__((constructor)) void install() {
  count_file = std::getenv("KORVANET_ALLOCATION_COUNT_FILE");
  struct sigaction action {};
  action.sa_handler = write_count;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" void korvanet_bench_on_allocation() { count(); }
