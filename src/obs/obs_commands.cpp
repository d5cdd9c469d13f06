#include "obs/obs_commands.hpp"

namespace korvanet::obs {

namespace {

void wake(const std::shared_ptr<const std::function<void()>>& waker) {
  if (waker && *waker) (*waker)();
}

Result<std::string> required_name(const nlohmann::json& action, const char* member, const char* type) {
  const auto it = action.find(member);
  if (it == action.end() || !it->is_string()) return fail(std::string("Missing ") + member + " in " + type);
  return it->get<std::string>();
}

Result<ObsCommand> command_for(const nlohmann::json& action) {
  const auto type_it = action.is_object() ? action.find("type") : action.end();
  const std::string type = type_it != action.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  if (type == "obs_record_toggle") return ObsCommand{RecordToggle{}};
  if (type == "obs_stream_toggle") return ObsCommand{StreamToggle{}};
  if (type == "obs_scene_switch") {
    auto scene = required_name(action, "sceneName", "obs_scene_switch");
    if (!scene) return fail(scene.error());
    return ObsCommand{SceneSwitch{std::move(*scene)}};
  }
  if (type == "obs_source_toggle") {
    auto scene = required_name(action, "sceneName", "obs_source_toggle");
    if (!scene) return fail(scene.error());
    auto source = required_name(action, "sourceName", "obs_source_toggle");
    if (!source) return fail(source.error());
    return ObsCommand{SourceToggle{std::move(*scene), std::move(*source)}};
  }
  if (type == "obs_mute_toggle") {
    auto input = required_name(action, "inputName", "obs_mute_toggle");
    if (!input) return fail(input.error());
    return ObsCommand{MuteToggle{std::move(*input)}};
  }
  return fail("Unsupported OBS action: " + type);
}

}  // namespace

ObsCommandSender::ObsCommandSender(std::shared_ptr<detail::ObsChannelShared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

ObsCommandSender::ObsCommandSender(const ObsCommandSender& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

ObsCommandSender& ObsCommandSender::operator=(const ObsCommandSender& other) {
  if (this != &other) *this = ObsCommandSender(other);
  return *this;
}

ObsCommandSender& ObsCommandSender::operator=(ObsCommandSender&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ObsCommandSender::~ObsCommandSender() { release(); }

void ObsCommandSender::release() {
  if (!shared_) return;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) waker = shared_->waker;
  }
  wake(waker);
  shared_.reset();
}

bool ObsCommandSender::send(ObsCommand command) const {
  if (!shared_) return false;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    shared_->items.push_back(std::move(command));
    waker = shared_->waker;
  }
  wake(waker);
  return true;
}

ObsCommandReceiver::~ObsCommandReceiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
  shared_->items.clear();
  shared_->waker.reset();
}

std::optional<ObsCommand> ObsCommandReceiver::try_recv() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->items.empty()) return std::nullopt;
  ObsCommand command = std::move(shared_->items.front());
  shared_->items.pop_front();
  return command;
}

bool ObsCommandReceiver::has_senders() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->senders > 0;
}

void ObsCommandReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(shared_->mutex);
  shared_->waker = std::make_shared<const std::function<void()>>(std::move(waker));
}

std::pair<ObsCommandSender, ObsCommandReceiver> make_obs_command_channel() {
  auto shared = std::make_shared<detail::ObsChannelShared>();
  return {ObsCommandSender(shared), ObsCommandReceiver(shared)};
}

bool ObsCommandSlot::install(ObsCommandSender sender) {
  std::lock_guard lock(mutex_);
  if (sender_) return false;
  sender_ = std::move(sender);
  return true;
}

bool ObsCommandSlot::installed() const {
  std::lock_guard lock(mutex_);
  return sender_.has_value();
}

Status ObsCommandSlot::send(ObsCommand command) const {
  std::lock_guard lock(mutex_);
  if (!sender_) return fail("OBS client is not running");
  if (!sender_->send(std::move(command))) return fail("channel closed");
  return {};
}

Status validate_obs_action(const nlohmann::json& action, const ObsCommandSlot& slot) {
  auto command = command_for(action);
  if (!command) return fail(command.error());
  auto sent = slot.send(std::move(*command));
  if (!sent && sent.error() == "channel closed") return fail("Failed to dispatch OBS action: channel closed");
  return sent;
}

}  // namespace korvanet::obs
