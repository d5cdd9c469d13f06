#include "platform/process_signals.hpp"

#include <csignal>

namespace korvanet::platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvanet::platform
