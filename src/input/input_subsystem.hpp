// The input workers as the composition root installs them: the trackpad, gamepad, remote keyboard
// and system-gesture threads, and the queues the handlers reach them by.
#pragma once

#include <memory>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "input/gamepad.hpp"
#include "input/remote_keyboard.hpp"
#include "input/system_gesture.hpp"
#include "input/trackpad_worker.hpp"

namespace korvanet::input {

// The workers' queues. An empty handle refuses every send as closed.
struct InputHandles {
  GamepadHandle gamepad;
  TrackpadSender trackpad;
  RemoteKeyboardSender keyboard;
};

// The four threads. stop() closes every queue; join() waits for the trackpad first, since its
// last tick may still hand a gesture to the system-gesture worker.
class InputWorkers final : public server::OwnedWorker {
 public:
  InputWorkers() = default;
  ~InputWorkers() override {
    stop();
    join();
  }

  // Starts the four on the desktop's controller bus and mouse; the first thread that cannot start
  // is the error.
  Status start();
  void stop() override;
  void join() override;
  InputHandles handles() const;

 private:
  SystemGestureWorker system_gesture_;
  TrackpadWorker trackpad_;
  GamepadWorker gamepad_;
  RemoteKeyboardWorker keyboard_;
};

// Starts the workers, registers their handles and owns them (stopped and joined with the other
// subsystems' workers). Call once, before serving.
Status install_input(const server::AppState& state);

// The handles of the installed workers; empty ones (every send refused) without them. Look them up
// once per task or message, not per packet of a hot path.
const InputHandles& input_handles(const server::AppState& state);

}  // namespace korvanet::input
