// Timing of the input worker threads: a fine timer resolution and a raised thread priority.
#pragma once

namespace korvanet::platform {

// Asks for timer wake-ups accurate to about 1 ms on the calling thread.
void use_fine_timer_resolution();

// Raises the calling thread to the highest normal priority; false when the system refused.
bool raise_thread_priority();

}  // namespace korvanet::platform
