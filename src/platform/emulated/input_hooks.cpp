// The emulated desktop's low-level input hooks: a chain of procedures per kind (mouse, keyboard),
// the most recently installed first, each run on the thread that installed it while it pumps. The
// events are the local input's (emulated/local_input.hpp), which wait for the verdict, and the
// injected records (emulated/input_hook_chain.hpp), which do not.
//
// The description's "inputHooks": {"mouseInstallError", "keyboardInstallError": the text an install
// of that kind fails with, "installDelayMs": how long each install call waits before it answers}.
#include "platform/input_hooks.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/input_hook_chain.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/key_state.hpp"
#include "platform/emulated/local_input.hpp"
#include "platform/emulated/pointer_model.hpp"
#include "platform/named_thread.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::platform {

namespace {

// How long a local event waits for its verdict, as the desktop's LowLevelHooksTimeout.
constexpr auto kHookVerdictTimeout = std::chrono::seconds(1);

enum class HookKind { mouse = 0, keyboard = 1 };

const char* hook_kind_name(HookKind kind) { return kind == HookKind::mouse ? "mouse" : "keyboard"; }

// One event on its way along a chain.
struct HookDelivery {
  HookKind kind = HookKind::mouse;
  std::uint32_t message = 0;
  MouseHookEvent mouse;
  KeyHookEvent key;
  // Whether a feeder waits for the verdict (local input); injected events are not waited for.
  bool awaited = false;
  std::mutex mutex;
  std::condition_variable decided;
  std::optional<bool> passed;  // the verdict, once there is one
};

struct HookThreadQueue;

struct InstalledHook {
  InputHookHandle handle = 0;
  HookKind kind = HookKind::mouse;
  std::shared_ptr<HookThreadQueue> owner;
  MouseHookProcedure mouse;
  KeyboardHookProcedure keyboard;
};

struct QueuedHookEvent {
  std::shared_ptr<HookDelivery> delivery;
  std::shared_ptr<InstalledHook> hook;
};

// The events waiting for one thread's pump, and how many hooks it has.
struct HookThreadQueue {
  std::deque<QueuedHookEvent> events;
  std::size_t hooks = 0;
};

void decide(HookDelivery& delivery, bool passed) {
  if (!delivery.awaited) return;
  std::lock_guard lock(delivery.mutex);
  if (delivery.passed) return;  // already decided: it timed out
  delivery.passed = passed;
  delivery.decided.notify_all();
}

// Every hook, by kind, and every hook thread's queue. One lock, never held while a procedure runs.
class HookRegistry {
 public:
  InputHookHandle install(HookKind kind, MouseHookProcedure mouse, KeyboardHookProcedure keyboard) {
    std::lock_guard lock(mutex_);
    auto& owner = threads_[std::this_thread::get_id()];
    if (!owner) owner = std::make_shared<HookThreadQueue>();
    auto hook = std::make_shared<InstalledHook>();
    hook->handle = next_handle_++;
    hook->kind = kind;
    hook->owner = owner;
    hook->mouse = std::move(mouse);
    hook->keyboard = std::move(keyboard);
    ++owner->hooks;
    chain(kind).emplace(hook->handle, hook);
    return hook->handle;
  }

  // Removes a hook of the calling thread; the events waiting for it go on to the next hook.
  bool remove(InputHookHandle handle) {
    std::vector<QueuedHookEvent> orphans;
    {
      std::lock_guard lock(mutex_);
      auto owner = threads_.find(std::this_thread::get_id());
      if (owner == threads_.end()) return false;
      std::shared_ptr<InstalledHook> hook;
      for (auto& c : chains_) {
        auto it = c.find(handle);
        if (it != c.end() && it->second->owner == owner->second) {
          hook = it->second;
          c.erase(it);
        }
      }
      if (!hook) return false;
      auto& events = owner->second->events;
      for (auto it = events.begin(); it != events.end();) {
        if (it->hook == hook) {
          orphans.push_back(std::move(*it));
          it = events.erase(it);
        } else {
          ++it;
        }
      }
      if (--owner->second->hooks == 0) threads_.erase(owner);
    }
    emulated::journal("input_hook_removed", {{"hook", handle}});
    for (auto& orphan : orphans) send(orphan.delivery, orphan.hook->kind, orphan.hook->handle);
    return true;
  }

  // Removes every hook of the calling thread (when it ends).
  void remove_all_of_thread() {
    std::vector<InputHookHandle> handles;
    {
      std::lock_guard lock(mutex_);
      auto owner = threads_.find(std::this_thread::get_id());
      if (owner == threads_.end()) return;
      for (auto& c : chains_) {
        for (auto& [handle, hook] : c) {
          if (hook->owner == owner->second) handles.push_back(handle);
        }
      }
    }
    for (auto handle : handles) remove(handle);
  }

  // Hands the event to the newest hook of its chain older than `after` (the newest of all when
  // none), on that hook's thread; at the end of the chain it has passed.
  void send(const std::shared_ptr<HookDelivery>& delivery, HookKind kind,
            std::optional<InputHookHandle> after = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      auto& c = chain(kind);
      auto next = after ? c.upper_bound(*after) : c.begin();
      if (next != c.end()) {
        next->second->owner->events.push_back({delivery, next->second});
        arrived_.notify_all();
        return;
      }
    }
    decide(*delivery, true);
  }

  // Waits until an event waits for the calling thread's hooks, at most `timeout`.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
      auto owner = threads_.find(std::this_thread::get_id());
      return owner != threads_.end() && !owner->second->events.empty();
    });
  }

  // Runs the calling thread's waiting events, including those its own procedures pass on to its
  // other hooks, until none is left.
  void pump() {
    for (;;) {
      QueuedHookEvent event;
      {
        std::lock_guard lock(mutex_);
        auto owner = threads_.find(std::this_thread::get_id());
        if (owner == threads_.end() || owner->second->events.empty()) return;
        event = std::move(owner->second->events.front());
        owner->second->events.pop_front();
      }
      const auto& d = *event.delivery;
      HookAnswer answer = HookAnswer::pass;
      try {
        answer = d.kind == HookKind::mouse ? event.hook->mouse(0, d.message, d.mouse)
                                           : event.hook->keyboard(0, d.message, d.key);
      } catch (const std::exception& e) {
        log_line(std::string("[korvanet] input hook procedure failed: ") + e.what());
      }
      if (answer == HookAnswer::swallow) {
        decide(*event.delivery, false);
      } else {
        send(event.delivery, d.kind, event.hook->handle);
      }
    }
  }

  std::size_t queued() {
    std::lock_guard lock(mutex_);
    auto owner = threads_.find(std::this_thread::get_id());
    return owner == threads_.end() ? 0 : owner->second->events.size();
  }

 private:
  // Newest (highest handle) first.
  using Chain = std::map<InputHookHandle, std::shared_ptr<InstalledHook>, std::greater<>>;
  Chain& chain(HookKind kind) { return chains_[static_cast<int>(kind)]; }

  std::mutex mutex_;
  std::condition_variable arrived_;
  InputHookHandle next_handle_ = 1;
  Chain chains_[2];
  std::unordered_map<std::thread::id, std::shared_ptr<HookThreadQueue>> threads_;
};

// Never destroyed: detached input threads may still deliver while the process exits.
HookRegistry& hook_registry() {
  static auto* instance = new HookRegistry;
  return *instance;
}

// Removes a thread's hooks when it ends, as the desktop does.
struct HookThreadExit {
  ~HookThreadExit() { hook_registry().remove_all_of_thread(); }
};

// The description's "inputHooks" scripts.
struct HookScripts {
  std::optional<std::string> mouse_install_error;
  std::optional<std::string> keyboard_install_error;
  std::chrono::milliseconds install_delay{0};
};

const HookScripts& hook_scripts() {
  static const auto* scripts = new HookScripts([] {
    HookScripts s;
    const auto& description = emulated::desktop_description();
    auto it = description.find("inputHooks");
    if (it == description.end() || !it->is_object()) return s;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto v = it->find(key);
      return v != it->end() && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    };
    s.mouse_install_error = text("mouseInstallError");
    s.keyboard_install_error = text("keyboardInstallError");
    auto delay = it->find("installDelayMs");
    if (delay != it->end() && delay->is_number_integer() && delay->get<std::int64_t>() > 0) {
      s.install_delay = std::chrono::milliseconds(delay->get<std::int64_t>());
    }
    return s;
  }());
  return *scripts;
}

Result<InputHookHandle> install_hook(HookKind kind, MouseHookProcedure mouse, KeyboardHookProcedure keyboard) {
  emulated::start_local_input_reader();
  const auto& scripts = hook_scripts();
  if (scripts.install_delay.count() > 0) std::this_thread::sleep_for(scripts.install_delay);
  const auto& error = kind == HookKind::mouse ? scripts.mouse_install_error : scripts.keyboard_install_error;
  if (error) {
    emulated::journal("input_hook_install_failed", {{"kind", hook_kind_name(kind)}, {"error", *error}});
    return fail(*error);
  }
  if (kind == HookKind::mouse ? !mouse : !keyboard) return fail("The parameter is incorrect.");
  thread_local HookThreadExit exit_guard;
  (void)exit_guard;
  const auto handle = hook_registry().install(kind, std::move(mouse), std::move(keyboard));
  emulated::journal("input_hook_installed", {{"kind", hook_kind_name(kind)}, {"hook", handle}});
  return handle;
}

std::uint32_t high_word(std::int32_t value) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(value)) << 16;
}

// --- The local input ---

std::optional<std::uint32_t> extra_button_number(const std::string& name) {
  if (name == "x1") return 1;
  if (name == "x2") return 2;
  return std::nullopt;
}

// The messages of a button: down, up, double click.
struct ButtonMessages {
  std::uint32_t down, up, double_click;
};

std::optional<ButtonMessages> button_messages(const std::string& name) {
  if (name == "left")
    return ButtonMessages{kMessageLeftButtonDown, kMessageLeftButtonUp, kMessageLeftButtonDoubleClick};
  if (name == "right") {
    return ButtonMessages{kMessageRightButtonDown, kMessageRightButtonUp, kMessageRightButtonDoubleClick};
  }
  if (name == "middle") {
    return ButtonMessages{kMessageMiddleButtonDown, kMessageMiddleButtonUp, kMessageMiddleButtonDoubleClick};
  }
  if (name == "x1" || name == "x2") {
    return ButtonMessages{kMessageExtraButtonDown, kMessageExtraButtonUp, kMessageExtraButtonDoubleClick};
  }
  return std::nullopt;
}

// A local event read from its line: the delivery, and what it does when it passes.
struct LocalEvent {
  std::shared_ptr<HookDelivery> delivery = std::make_shared<HookDelivery>();
  // What it does when it passes: a relative move (made then, after any injection of the meantime),
  // a button of the pointer model, a key.
  std::int64_t dx = 0, dy = 0;
  std::optional<PointerButton> button;
  bool down = false;
  std::optional<std::uint16_t> key;
};

// The event of one line, or why it is refused.
std::variant<LocalEvent, std::string> read_local_event(const nlohmann::json& input) {
  if (!input.is_object()) return std::string("not an object");
  auto type = input.find("type");
  if (type == input.end() || !type->is_string()) return std::string("no type");
  const auto& t = type->get_ref<const std::string&>();
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto v = input.find(key);
    return v != input.end() && v->is_number_integer() ? std::optional(v->get<std::int64_t>()) : std::nullopt;
  };
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto v = input.find(key);
    return v != input.end() && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
  };
  auto text = [&](const char* key) -> std::string {
    auto v = input.find(key);
    return v != input.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  LocalEvent event;
  auto& d = *event.delivery;
  d.awaited = true;
  d.kind = HookKind::mouse;
  const auto cursor = emulated::pointer_model().cursor();
  d.mouse.x = cursor.x;
  d.mouse.y = cursor.y;
  if (t == "move") {
    auto dx = integer("dx"), dy = integer("dy");
    constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
    if (!dx || !dy || std::abs(*dx) > kLimit || std::abs(*dy) > kLimit) {
      return std::string("move without 32-bit integer dx and dy");
    }
    event.dx = *dx;
    event.dy = *dy;
    const auto target = emulated::pointer_model().move_target(*dx, *dy);
    d.message = kMessageMouseMove;
    d.mouse.x = target.x;
    d.mouse.y = target.y;
  } else if (t == "button" || t == "doubleClick") {
    const auto name = text("button");
    auto messages = button_messages(name);
    if (!messages) return std::string("unknown button");
    if (t == "button") {
      auto down = boolean("down");
      if (!down) return std::string("button without down");
      d.message = *down ? messages->down : messages->up;
      event.down = *down;
      if (name == "left") event.button = PointerButton::left;
      if (name == "right") event.button = PointerButton::right;
    } else {
      d.message = messages->double_click;
    }
    if (auto number = extra_button_number(name)) d.mouse.mouse_data = *number << 16;
  } else if (t == "wheel" || t == "hwheel") {
    auto delta = integer("delta");
    if (!delta || *delta < -32768 || *delta > 32767) return std::string("wheel without a delta of -32768..32767");
    d.message = t == "wheel" ? kMessageMouseWheel : kMessageMouseHorizontalWheel;
    d.mouse.mouse_data = high_word(static_cast<std::int32_t>(*delta));
  } else if (t == "key") {
    auto vk = integer("vk");
    auto down = boolean("down");
    auto system = input.contains("system") ? boolean("system") : std::optional(false);
    if (!vk || *vk < 0 || *vk > 255 || !down || !system) return std::string("key without vk 0..255 and down");
    d.kind = HookKind::keyboard;
    d.message =
        *system ? (*down ? kMessageSystemKeyDown : kMessageSystemKeyUp) : (*down ? kMessageKeyDown : kMessageKeyUp);
    d.key.vk_code = static_cast<std::uint32_t>(*vk);
    d.key.flags = *down ? 0 : kKeyHookUp;
    event.key = static_cast<std::uint16_t>(*vk);
    event.down = *down;
  } else {
    return std::string("unknown type");
  }
  return event;
}

emulated::LocalInputOutcome refuse_local_input(nlohmann::json input, std::string reason) {
  emulated::journal("local_input", {{"input", std::move(input)}, {"refused", reason}});
  emulated::LocalInputOutcome outcome;
  outcome.refused = std::move(reason);
  outcome.pointer = emulated::pointer_model().state();
  return outcome;
}

bool is_fifo(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void take_local_input_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    refuse_local_input(line, "not JSON");
  } else {
    emulated::feed_local_input(parsed);
  }
}

enum class ReadEnd { end_of_file, stopped, failed };

// Hands over the lines of `fd` (a last one without a line feed too) until its end, a read error or
// a wake on `wake_fd`.
ReadEnd read_local_input_lines(int fd, int wake_fd) {
  std::string pending;
  std::array<char, 4096> chunk{};
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::failed;
    }
    if (fds[1].revents != 0) return ReadEnd::stopped;
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::failed;
    }
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      take_local_input_line(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_local_input_line(pending);
  return ReadEnd::end_of_file;
}

// Reads the local input's lines; a FIFO is opened anew after each end of file (its writer closed).
// Opened without blocking, so that a wake on `wake_fd` also ends the wait for a FIFO's writer.
void read_local_input(const std::string& path, int wake_fd) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      emulated::journal("local_input_error", {{"path", path}, {"error", std::strerror(errno)}});
      return;
    }
    const ReadEnd end = read_local_input_lines(fd, wake_fd);
    const int read_error = errno;
    ::close(fd);
    if (end == ReadEnd::stopped) return;
    if (end == ReadEnd::failed) {
      emulated::journal("local_input_error", {{"path", path}, {"error", std::strerror(read_error)}});
      return;
    }
    if (!is_fifo(path)) return;
  }
}

// The reader thread, once per process: an owned worker that the process stops and joins with its
// others (stop_local_input / join_local_input). A start after the stop does nothing.
class LocalInputReader {
 public:
  LocalInputReader() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void start(const std::string& path) {
    if (wake_fd_ < 0) {
      emulated::journal("local_input_error", {{"path", path}, {"error", std::strerror(errno)}});
      return;
    }
    const int wake_fd = wake_fd_;
    auto started = worker_.start(
        "local-input", [path, wake_fd] { read_local_input(path, wake_fd); },
        [wake_fd] {
          const std::uint64_t one = 1;
          (void)!::write(wake_fd, &one, sizeof one);
        });
    if (!started && !stopped_.load())
      emulated::journal("local_input_error", {{"path", path}, {"error", started.error()}});
  }
  void stop() {
    stopped_.store(true);
    worker_.stop();
  }
  void join() { worker_.join(); }

 private:
  int wake_fd_;  // kept open for the process's life, as the reader itself
  std::atomic<bool> stopped_{false};
  WorkerThread worker_;
};

LocalInputReader& local_input_reader() {
  // Never destroyed: the process stops and joins it before it ends.
  static auto* reader = new LocalInputReader;
  return *reader;
}

}  // namespace

namespace emulated {

LocalInputOutcome feed_local_input(const nlohmann::json& input) {
  // One stream: each event is decided and takes effect before the next is read.
  static auto* order = new std::mutex;
  std::lock_guard order_lock(*order);
  auto read = read_local_event(input);
  if (auto* reason = std::get_if<std::string>(&read)) return refuse_local_input(input, std::move(*reason));
  auto& event = std::get<LocalEvent>(read);
  auto& d = *event.delivery;
  hook_registry().send(event.delivery, d.kind);
  bool passed = true;
  {
    std::unique_lock lock(d.mutex);
    // Not answered in time: it counts as passed, and a late verdict is ignored.
    if (!d.decided.wait_for(lock, kHookVerdictTimeout, [&] { return d.passed.has_value(); })) d.passed = true;
    passed = *d.passed;
  }
  LocalInputOutcome outcome;
  outcome.message = d.message;
  outcome.passed = passed;
  if (passed && event.key) set_key_held(*event.key, false, event.down);
  outcome.pointer =
      passed ? pointer_model().change(event.dx, event.dy, event.button, event.down) : pointer_model().state();
  journal("local_input", PointerModel::with_state(
                             {{"input", input}, {"message", fmt::format("0x{:04X}", d.message)}, {"passed", passed}},
                             outcome.pointer));
  return outcome;
}

void start_local_input_reader() {
  static auto* once = new std::once_flag;
  std::call_once(*once, [] {
    const auto& description = desktop_description();
    auto it = description.find("localInput");
    if (it == description.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    local_input_reader().start(it->get<std::string>());
  });
}

std::size_t queued_input_hook_events() { return hook_registry().queued(); }

void show_injected_mouse(const MouseRecord& record, ScreenPoint cursor) {
  auto delivery = std::make_shared<HookDelivery>();
  delivery->kind = HookKind::mouse;
  delivery->mouse = {cursor.x, cursor.y, 0, kMouseHookInjected, record.extra_info};
  const auto f = record.flags;
  if (f & kMouseLeftDown) {
    delivery->message = kMessageLeftButtonDown;
  } else if (f & kMouseLeftUp) {
    delivery->message = kMessageLeftButtonUp;
  } else if (f & kMouseRightDown) {
    delivery->message = kMessageRightButtonDown;
  } else if (f & kMouseRightUp) {
    delivery->message = kMessageRightButtonUp;
  } else if (f & (kMouseWheel | kMouseHorizontalWheel)) {
    delivery->message = (f & kMouseWheel) ? kMessageMouseWheel : kMessageMouseHorizontalWheel;
    delivery->mouse.mouse_data = high_word(record.mouse_data);
  } else {
    delivery->message = kMessageMouseMove;
  }
  hook_registry().send(delivery, HookKind::mouse);
}

void show_injected_key(const KeyInputRecord& record) {
  auto delivery = std::make_shared<HookDelivery>();
  delivery->kind = HookKind::keyboard;
  delivery->message = record.key_up ? kMessageKeyUp : kMessageKeyDown;
  delivery->key = {record.virtual_key,
                   kKeyHookInjected | (record.extended ? kKeyHookExtended : 0u) | (record.key_up ? kKeyHookUp : 0u), 0};
  hook_registry().send(delivery, HookKind::keyboard);
}

}  // namespace emulated

Result<InputHookHandle> install_mouse_hook(MouseHookProcedure procedure) {
  return install_hook(HookKind::mouse, std::move(procedure), {});
}

Result<InputHookHandle> install_keyboard_hook(KeyboardHookProcedure procedure) {
  return install_hook(HookKind::keyboard, {}, std::move(procedure));
}

void stop_local_input() { local_input_reader().stop(); }

void join_local_input() { local_input_reader().join(); }

bool remove_input_hook(InputHookHandle hook) { return hook_registry().remove(hook); }

void pump_input_hook_messages() { hook_registry().pump(); }

bool wait_for_input_hook_messages(std::chrono::milliseconds timeout) { return hook_registry().wait(timeout); }

}  // namespace korvanet::platform
