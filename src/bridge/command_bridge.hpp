// The command bridge: the one entry through which the desktop page calls the program. The shell
// delivers each call (a name, one JSON object of arguments and a way to answer); the bridge finds
// the command, reads its arguments and shared states, runs its body inline or as a task on the
// runtime and answers exactly once with a JSON value or an error text. It keeps nothing between
// calls and takes no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::server {
struct CompanionState;
struct ServerEndpoint;
struct ServiceStartup;
}  // namespace korvanet::server

namespace korvanet::bridge {

// A successful answer is a JSON value (null when there is nothing to return); a failure is the
// error text the page shows unchanged.
using Answer = Result<nlohmann::ordered_json>;

// How the call is answered; the bridge or the command's task calls it exactly once.
using AnswerSink = std::function<void(Answer)>;

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  AnswerSink answer;
};

// The shell's application handle (the state key `app`, always available).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Ends the event loop and starts the program anew; the restarting call is never answered.
  virtual void restart() = 0;
  // The shell's launch-at-sign-in facility; errors are its own texts.
  virtual Result<bool> autostart_enabled();
  virtual Status set_autostart_enabled(bool enabled);
  // Runs `step` once on the shell's main thread, later; the error when the event loop has ended.
  // A step that never runs is destroyed without being called.
  virtual Status run_on_main_thread(std::function<void()> step) = 0;
};

// The shared states the shell hands to commands by key, registered before the page's first call.
class StateRegistry {
 public:
  template <class T>
  void manage(std::string key, std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_[std::move(key)] = Entry{std::type_index(typeid(T)), std::move(state)};
  }
  // The state of that key when it was registered with type `T`; null otherwise.
  template <class T>
  std::shared_ptr<T> find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(key);
    if (it == states_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.state);
  }
  bool contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return states_.find(key) != states_.end();
  }

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> state;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> states_;
};

// Argument kinds: how a key of the argument object is read.
enum class ArgKind {
  text,      // a string; missing or null: error
  boolean,   // true or false; missing or null: error
  u16,       // a whole number 0..65535; missing or null: error
  number,    // any JSON number, as a double; missing or null: error
  opt_text,  // a string; missing or null: none
  opt_bool,  // true or false; missing or null: none
  opt_u32,   // a whole number 0..4294967295; missing or null: none
  record,    // the JSON form of a named record, read by the body; missing or null: error
  any,       // any value, null included; missing: error
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

enum class Runs {
  inline_call,  // on the delivering thread, answered before the bridge returns
  task,         // a new task on the async runtime
  task_pool,    // such a task whose body's blocking work runs on the blocking pool
};

// What a body sees: its arguments, already read and checked, and its states.
class CallContext {
 public:
  CallContext(std::string command, std::map<std::string, nlohmann::json, std::less<>> args,
              std::shared_ptr<const StateRegistry> states, std::shared_ptr<AppHandle> app);

  const std::string& command() const { return command_; }

  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  // A record or any-value argument as sent.
  const nlohmann::json& value(std::string_view key) const;
  // The shell's text for an argument whose record reader refused it with `reason`.
  std::string invalid_argument(std::string_view key, std::string_view reason) const;

  // States named in the command's table entry; present once the body runs.
  const server::CompanionState& pairing() const;
  const server::ServerEndpoint& endpoint() const;
  const server::ServiceStartup& runtime() const;
  AppHandle& app() const { return *app_; }
  // A state of another subsystem by key and type; null when it is registered with another type.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const {
    return states_->find<T>(key);
  }

  // The call stays unanswered (the application restarts).
  void leave_unanswered() const { *unanswered_ = true; }
  bool left_unanswered() const { return *unanswered_; }

 private:
  std::string command_;
  std::map<std::string, nlohmann::json, std::less<>> args_;
  std::shared_ptr<const StateRegistry> states_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<bool> unanswered_ = std::make_shared<bool>(false);
};

// A body that runs to its end where it is called (inline, on a task, or on the blocking pool).
using SyncBody = std::function<Answer(const CallContext&)>;
// A body that is itself a task; it hands its blocking work to the pool itself.
using AsyncBody = std::function<boost::asio::awaitable<Answer>(CallContext)>;
using Body = std::variant<SyncBody, AsyncBody>;

// One entry of the command table.
struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::vector<std::string_view> states;  // "pairing", "endpoint", "runtime", "links", ..., "app"
  Runs runs = Runs::inline_call;
  bool pairing_first = false;  // reads `pairing` before its arguments
};

// The 62 commands, sorted by name (byte order).
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The bodies by command name; every name of the table must get one.
class CommandBodies {
 public:
  // Replaces the body of `name`; a name outside the table is a programming error (fatal).
  void set(std::string_view name, Body body);
  const Body* find(std::string_view name) const;
  // The reader of a record argument, run at the argument's place in the reading order; its error
  // is the reader's reason. Without one, any non-null value is passed on.
  using RecordReader = std::function<Status(const nlohmann::json&)>;
  void set_record_reader(std::string_view name, std::string_view key, RecordReader reader);
  const RecordReader* find_record_reader(std::string_view name, std::string_view key) const;

 private:
  std::map<std::string, Body, std::less<>> bodies_;
  std::map<std::string, RecordReader, std::less<>> record_readers_;  // by "command/key"
};

// The shell's error texts (the wording is the shell's own; only their meaning is fixed).
std::string unknown_command_text(std::string_view name);
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view command, std::string_view key);

enum class Handled { yes, no };

class CommandBridge {
 public:
  // Fatal when a command of the table has no body, or an inline command has a task body.
  CommandBridge(boost::asio::io_context& io, std::shared_ptr<const StateRegistry> states,
                std::shared_ptr<AppHandle> app, CommandBodies bodies);

  // Handles one call as the shell delivers it. `no`: the name is none of the commands; nothing
  // ran and the call's answer was not used (the shell rejects it with its own text).
  Handled invoke(Call call) const;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<const StateRegistry> states_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<const CommandBodies> bodies_;
};

}  // namespace korvanet::bridge
