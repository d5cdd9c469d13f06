#include "input/gamepad.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/diagnostics.hpp"
#include "input/input_release.hpp"
#include "platform/keyboard.hpp"
#include "platform/named_thread.hpp"
#include "platform/thread_timing.hpp"

namespace korvanet::input {

bool ActivationReply::deliver(Status answer) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    answer_ = std::move(answer);
  }
  ready_.notify_all();
  return true;
}

bool ActivationReply::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::optional<Status> ActivationReply::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return answer_.has_value(); })) {
    abandoned_ = true;
    return std::nullopt;
  }
  return std::move(*answer_);
}

namespace {

constexpr std::string_view kWorkerUnavailable = "virtual controller worker is unavailable";
constexpr std::uint16_t kPrintScreenKey = 0x2C;

struct ButtonBit {
  std::string_view name;
  std::uint16_t bit;
};
constexpr std::array<ButtonBit, 16> kButtons{{{"dpad_up", 0x0001},
                                              {"dpad_down", 0x0002},
                                              {"dpad_left", 0x0004},
                                              {"dpad_right", 0x0008},
                                              {"start", 0x0010},
                                              {"back", 0x0020},
                                              {"left_stick", 0x0040},
                                              {"right_stick", 0x0080},
                                              {"left_bumper", 0x0100},
                                              {"right_bumper", 0x0200},
                                              {"guide", 0x0400},
                                              {"a", 0x1000},
                                              {"b", 0x2000},
                                              {"x", 0x4000},
                                              {"y", 0x8000},
                                              {"reserved", 0}}};

Result<float> read_range(const nlohmann::json& message, const char* name, double lower) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_number()) return fail(std::string("controller state is missing ") + name);
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < lower || v > 1.0) {
    return fail(std::string("controller ") + name + " is outside its valid range");
  }
  return static_cast<float>(v);
}

std::uint8_t trigger_byte(float t) {
  const float scaled = std::round(std::clamp(t, 0.0f, 1.0f) * 255.0f);
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

std::int16_t axis_value(float v) {
  const float c = std::clamp(v, -1.0f, 1.0f);
  const float scaled = std::round(c < 0 ? c * 32768.0f : c * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

bool has_button(const ControllerState& state, std::string_view name) {
  return std::find(state.buttons.begin(), state.buttons.end(), name) != state.buttons.end();
}

// Everything the worker thread alone owns.
class GamepadDriver {
 public:
  GamepadDriver(std::shared_ptr<GamepadShared> shared, std::shared_ptr<platform::ControllerBus> bus)
      : shared_(std::move(shared)), bus_(std::move(bus)) {}
  ~GamepadDriver() { unplug(); }

  void handle(gamepad_command::Activate& command) {
    if (command.reply->abandoned()) return;  // the requester is gone: build nothing
    if (controller_) {
      if (owner_ == command.token) {
        set_active_owner(command.token);
        command.reply->deliver({});
      } else {
        command.reply->deliver(fail("the virtual controller is already in use by another paired device"));
      }
      return;
    }
    auto acquired = acquire(command.token);
    if (!command.reply->deliver(acquired) && acquired) {
      // Nobody waits for this controller any more; the device was told it did not become ready.
      release_owner();
    }
  }

  void handle(gamepad_command::ApplyState&) {
    shared_->wake.store(false);
    std::optional<std::pair<std::string, ControllerState>> pending;
    if (auto slot = shared_->pending_state.lock(); slot) {
      pending = std::exchange(**slot, std::nullopt);
    } else {
      log_line("[korvanet] virtual controller update failed: " + slot.error());
      return;
    }
    if (!pending || !owner_ || pending->first != *owner_) return;
    const ControllerState& state = pending->second;
    if (state.seq && last_seq_ && *state.seq <= *last_seq_) return;
    if (state.seq) last_seq_ = state.seq;

    const bool share = has_button(state, "reserved");
    if (share && !share_held_) tap_print_screen();
    share_held_ = share;

    if (controller_) {
      if (auto updated = controller_->update(controller_report(state)); !updated) {
        log_line("[korvanet] virtual controller update failed: " + updated.error());
      }
    }
  }

  void handle(gamepad_command::Release& command) {
    if (owner_ != command.token) return;
    release_owner();
  }

 private:
  Status acquire(const std::string& token) {
    clear_shared();
    unplug();
    owner_.reset();
    auto connection = bus_->connect();
    if (!connection) return fail("ViGEmBus is not installed or unavailable: " + connection.error());
    auto controller = (*connection)->plug_x360(kXbox360VendorId, kXbox360ProductId);
    if (!controller) return fail("could not attach virtual Xbox controller: " + controller.error());
    if (auto ready = (*controller)->wait_ready(); !ready) {
      controller->reset();
      return fail("virtual Xbox controller did not become ready: " + ready.error());
    }
    connection_ = std::move(*connection);
    controller_ = std::move(*controller);
    set_active_owner(token);
    owner_ = token;
    last_seq_.reset();
    share_held_ = false;
    return {};
  }

  // Neutral report, unplug, and forget everything of the owner.
  void release_owner() {
    clear_shared();
    if (controller_) {
      if (auto zeroed = controller_->update(platform::XusbReport{}); !zeroed) {
        log_line("[korvanet] virtual controller update failed: " + zeroed.error());
      }
    }
    unplug();
    owner_.reset();
    last_seq_.reset();
    share_held_ = false;
  }

  void set_active_owner(const std::string& token) {
    if (auto owner = shared_->active_owner.lock(); owner) {
      **owner = token;
    } else {
      log_line("[korvanet] virtual controller update failed: " + owner.error());
    }
  }

  void clear_shared() {
    if (auto owner = shared_->active_owner.lock(); owner) (*owner)->reset();
    if (auto slot = shared_->pending_state.lock(); slot) (*slot)->reset();
  }

  void unplug() {
    controller_.reset();
    connection_.reset();
  }

  static void tap_print_screen() {
    const platform::KeyInputRecord tap[] = {{kPrintScreenKey, false, false}, {kPrintScreenKey, false, true}};
    if (platform::inject_key_events(tap) < 2) {
      log_line("[korvanet] controller Share button failed: Windows SendInput rejected the screenshot key");
    }
  }

  std::shared_ptr<GamepadShared> shared_;
  std::shared_ptr<platform::ControllerBus> bus_;
  std::unique_ptr<platform::ControllerBusConnection> connection_;
  std::unique_ptr<platform::VirtualController> controller_;
  std::optional<std::string> owner_;
  std::optional<std::uint64_t> last_seq_;
  bool share_held_ = false;
};

}  // namespace

std::optional<std::uint16_t> controller_button_bit(std::string_view name) {
  for (const auto& b : kButtons) {
    if (b.name == name) return b.bit;
  }
  return std::nullopt;
}

Result<ControllerState> read_controller_state(const nlohmann::json& message) {
  ControllerState state;
  if (!message.is_object()) return fail("controller state is missing buttons");
  auto buttons = message.find("buttons");
  if (buttons == message.end() || !buttons->is_array()) return fail("controller state is missing buttons");
  for (const auto& b : *buttons) {
    if (!b.is_string() || !controller_button_bit(b.get_ref<const std::string&>())) {
      return fail("controller state contains an unknown button");
    }
    state.buttons.push_back(b.get<std::string>());
  }
  if (auto seq = message.find("seq"); seq != message.end() && seq->is_number_integer() &&
                                      (seq->is_number_unsigned() || seq->get<std::int64_t>() >= 0)) {
    state.seq = seq->get<std::uint64_t>();
  }
  struct Field {
    const char* name;
    double lower;
    float ControllerState::*member;
  };
  static constexpr Field fields[] = {{"leftX", -1.0, &ControllerState::left_x},
                                     {"leftY", -1.0, &ControllerState::left_y},
                                     {"rightX", -1.0, &ControllerState::right_x},
                                     {"rightY", -1.0, &ControllerState::right_y},
                                     {"leftTrigger", 0.0, &ControllerState::left_trigger},
                                     {"rightTrigger", 0.0, &ControllerState::right_trigger}};
  for (const auto& f : fields) {
    auto value = read_range(message, f.name, f.lower);
    if (!value) return fail(std::move(value.error()));
    state.*f.member = *value;
  }
  return state;
}

platform::XusbReport controller_report(const ControllerState& state) {
  platform::XusbReport report;
  for (const auto& name : state.buttons) report.buttons |= controller_button_bit(name).value_or(0);
  report.left_trigger = trigger_byte(state.left_trigger);
  report.right_trigger = trigger_byte(state.right_trigger);
  report.thumb_lx = axis_value(state.left_x);
  report.thumb_ly = axis_value(state.left_y);
  report.thumb_rx = axis_value(state.right_x);
  report.thumb_ry = axis_value(state.right_y);
  return report;
}

void gamepad_worker_main(QueueReceiver<GamepadCommand> receiver, std::shared_ptr<GamepadShared> shared,
                         std::shared_ptr<platform::ControllerBus> bus) {
  platform::use_fine_timer_resolution();
  (void)platform::raise_thread_priority();
  GamepadDriver worker(std::move(shared), std::move(bus));
  while (auto command = receiver.recv()) {
    std::visit([&](auto& c) { worker.handle(c); }, *command);
  }
}

Status GamepadWorker::start(std::shared_ptr<platform::ControllerBus> bus) {
  auto [sender, receiver] = make_queue<GamepadCommand>(kGamepadQueueCapacity);
  auto shared = std::make_shared<GamepadShared>();
  auto started = thread_.start(
      "korvanet-gamepad",
      [receiver = std::move(receiver), shared, bus = std::move(bus)]() mutable {
        gamepad_worker_main(std::move(receiver), std::move(shared), std::move(bus));
      },
      [sender] { sender.close(); });
  if (!started) return started;
  handle_ = GamepadHandle{std::move(sender), std::move(shared)};
  return {};
}

Result<std::unique_ptr<GamepadWorker>> start_gamepad_worker(std::shared_ptr<platform::ControllerBus> bus) {
  auto worker = std::make_unique<GamepadWorker>();
  if (auto started = worker->start(std::move(bus)); !started) return fail(started.error());
  return worker;
}

Result<std::unique_ptr<GamepadWorker>> start_gamepad_worker() {
  return start_gamepad_worker(platform::controller_bus());
}

std::shared_ptr<ActivationReply> request_gamepad_activation(const GamepadHandle& worker, const std::string& token) {
  auto reply = std::make_shared<ActivationReply>();
  // Activations beyond the bound are refused like a missing worker.
  if (worker.commands.try_send(gamepad_command::Activate{reply, token}) != SendOutcome::sent) return nullptr;
  return reply;
}

Status activate_gamepad(const GamepadHandle& worker, const std::string& token, std::chrono::nanoseconds wait) {
  auto reply = request_gamepad_activation(worker, token);
  if (!reply) return fail(std::string(kWorkerUnavailable));
  auto answer = reply->wait(wait);
  if (!answer) return fail("virtual controller did not become ready");
  return std::move(*answer);
}

Status apply_gamepad_state(const GamepadHandle& worker, const nlohmann::json& message, const std::string& token) {
  auto state = read_controller_state(message);
  if (!state) return fail(std::move(state.error()));
  if (!worker.shared) return fail(std::string(kWorkerUnavailable));
  {
    auto owner = worker.shared->active_owner.lock();
    if (!owner) return fail(owner.error());
    if (!**owner || ***owner != token) return {};
  }
  {
    auto slot = worker.shared->pending_state.lock();
    if (!slot) return fail(slot.error());
    auto& pending = **slot;
    if (pending && pending->first == token && pending->second.seq && state->seq &&
        *state->seq <= *pending->second.seq) {
      return {};
    }
    pending.emplace(token, std::move(*state));
  }
  if (worker.shared->wake.exchange(true)) return {};
  // At most one ApplyState is queued (the wake flag), and it may carry released buttons.
  if (worker.commands.send_past_bound(gamepad_command::ApplyState{}) != SendOutcome::sent) {
    worker.shared->wake.store(false);
    return fail(std::string(kWorkerUnavailable));
  }
  return {};
}

void release_gamepad_owner(const GamepadHandle& worker, const std::string& token) {
  if (!worker.shared) return;
  if (auto owner = worker.shared->active_owner.lock(); owner && **owner == token) (*owner)->reset();
  if (auto slot = worker.shared->pending_state.lock(); slot && **slot && (**slot)->first == token) (*slot)->reset();
  (void)worker.commands.send_past_bound(gamepad_command::Release{token});
}

}  // namespace korvanet::input
