#include "input/input_subsystem.hpp"

#include "platform/controller_bus.hpp"

namespace korvanet::input {

Status InputWorkers::start() {
  if (auto started = gamepad_.start(platform::controller_bus()); !started) {
    return fail("could not start gamepad worker: " + started.error());
  }
  if (auto started = system_gesture_.start(); !started) return fail(started.error());
  if (auto started = trackpad_.start(default_trackpad_environment(system_gesture_.queue())); !started) {
    return fail("could not start trackpad worker: " + started.error());
  }
  return keyboard_.start();
}

void InputWorkers::stop() {
  trackpad_.stop();
  gamepad_.stop();
  keyboard_.stop();
}

void InputWorkers::join() {
  trackpad_.join();
  system_gesture_.stop();
  system_gesture_.join();
  gamepad_.join();
  keyboard_.join();
}

InputHandles InputWorkers::handles() const { return {gamepad_.handle(), trackpad_.sender(), keyboard_.sender()}; }

Status install_input(const server::AppState& state) {
  auto workers = std::make_shared<InputWorkers>();
  if (auto started = workers->start(); !started) return started;
  if (auto s = state.subsystems->provide(std::make_shared<InputHandles>(workers->handles())); !s) return s;
  state.subsystems->own(std::move(workers));
  return {};
}

const InputHandles& input_handles(const server::AppState& state) {
  static const InputHandles kNone;
  const auto handles = state.subsystems->find<InputHandles>();
  // The registry keeps the object for as long as `state` lives.
  return handles ? *handles : kNone;
}

}  // namespace korvanet::input
