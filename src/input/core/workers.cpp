#include "input/core/workers.hpp"

#include "common/named_thread.hpp"

namespace korvanet::input {

namespace {
template <class Command>
Result<QueueSender<Command>> start_worker(const char* name) {
  auto [sender, receiver] = make_queue<Command>();
  auto thread = spawn_named_thread(name, [receiver = std::move(receiver)]() mutable {
    while (receiver.recv()) {
    }
  });
  if (!thread) return fail(thread.error());
  thread->detach();
  return std::move(sender);
}
}  // namespace

Result<GamepadHandle> start_gamepad_worker() {
  auto sender = start_worker<GamepadCommand>("korvanet-gamepad");
  if (!sender) return fail(sender.error());
  return GamepadHandle{std::move(*sender)};
}

}  // namespace korvanet::input
