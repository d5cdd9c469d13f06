#include "platform/thread_timing.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvanet::platform {

// Linux timers are already fine-grained; a small slack keeps wake-ups within microseconds.
void use_fine_timer_resolution() { ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); }

// A negative nice value needs privileges; unprivileged runs keep the normal priority.
bool raise_thread_priority() { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10) == 0; }

}  // namespace korvanet::platform
