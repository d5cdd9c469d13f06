#include "bridge/command_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "hub/endpoint_record.hpp"
#include "platform/autostart.hpp"
#include "server/service_startup.hpp"

namespace korvanet::bridge {

namespace asio = boost::asio;
using nlohmann::json;

Result<bool> AppHandle::autostart_enabled() { return platform::autostart_enabled(platform::kAutostartEntryName); }

Status AppHandle::set_autostart_enabled(bool enabled) {
  return platform::set_autostart_enabled(platform::kAutostartEntryName, enabled);
}

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return "state `" + std::string(key) + "` not managed for command `" + std::string(command) + "`";
}

namespace {

// The value as the reader names it in its refusal ("integer `70000`", "string \"x\"").
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "a sequence";
    case json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

std::string expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::opt_text:
      return "a string";
    case ArgKind::boolean:
    case ArgKind::opt_bool:
      return "a boolean";
    case ArgKind::u16:
      return "u16";
    case ArgKind::opt_u32:
      return "u32";
    case ArgKind::number:
      return "f64";
    default:
      return "a value";
  }
}

bool is_whole_in(const json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::uint64_t>() <= max;
  return false;
}

// Checks one argument; the value to keep (null for an absent optional) or the shell's text.
Result<json> read_argument(std::string_view command, const json& args, const ArgSpec& entry,
                           const CommandBodies& bodies) {
  if (!args.is_object()) return fail(invalid_argument_text(command, entry.key, "the arguments are not a JSON object"));
  auto it = args.find(entry.key);
  const bool optional =
      entry.kind == ArgKind::opt_text || entry.kind == ArgKind::opt_bool || entry.kind == ArgKind::opt_u32;
  if (it == args.end()) {
    if (optional) return json(nullptr);
    return fail(missing_argument_text(command, entry.key));
  }
  const json& value = *it;
  if (value.is_null() && entry.kind != ArgKind::any) {
    if (optional) return json(nullptr);
    return fail(missing_argument_text(command, entry.key));
  }
  bool accepted = false;
  switch (entry.kind) {
    case ArgKind::text:
    case ArgKind::opt_text:
      accepted = value.is_string();
      break;
    case ArgKind::boolean:
    case ArgKind::opt_bool:
      accepted = value.is_boolean();
      break;
    case ArgKind::u16:
      accepted = is_whole_in(value, std::numeric_limits<std::uint16_t>::max());
      break;
    case ArgKind::opt_u32:
      accepted = is_whole_in(value, std::numeric_limits<std::uint32_t>::max());
      break;
    case ArgKind::number:
      accepted = value.is_number();
      break;
    case ArgKind::record:
    case ArgKind::any:
      accepted = true;
      break;
  }
  if (!accepted) {
    const bool wrong_kind = (entry.kind == ArgKind::u16 || entry.kind == ArgKind::opt_u32) ? !value.is_number() : true;
    const std::string reason = std::string(wrong_kind ? "invalid type: " : "invalid value: ") + describe(value) +
                               ", expected " + expected_text(entry.kind);
    return fail(invalid_argument_text(command, entry.key, reason));
  }
  if (entry.kind == ArgKind::record) {
    if (const auto* reader = bodies.find_record_reader(command, entry.key)) {
      if (auto read = (*reader)(value); !read) return fail(invalid_argument_text(command, entry.key, read.error()));
    }
  }
  return value;
}

// Whether the state of `key` can be handed to the command: the bridge's own states by their type,
// the other subsystems' by key (their bodies look the type up).
bool state_available(const StateRegistry& states, std::string_view key) {
  if (key == "app") return true;
  if (key == "pairing") return states.find<server::CompanionState>(key) != nullptr;
  if (key == "endpoint") return states.find<server::ServerEndpoint>(key) != nullptr;
  if (key == "runtime") return states.find<server::ServiceStartup>(key) != nullptr;
  return states.contains(key);
}

// Reads the arguments and states in the command's order; the first that cannot be produced ends
// the call with its text.
Result<CallContext> read_call(const CommandSpec& entry, const json& args, const CommandBodies& bodies,
                              const std::shared_ptr<const StateRegistry>& states,
                              const std::shared_ptr<AppHandle>& app) {
  std::map<std::string, json, std::less<>> values;
  // `pairing` comes before the arguments in the commands marked so; every other state after them,
  // in table order.
  auto read_states = [&](bool pairing_only) -> Status {
    for (auto key : entry.states) {
      if (entry.pairing_first && (key == "pairing") != pairing_only) continue;
      if (!state_available(*states, key)) return fail(missing_state_text(entry.name, key));
    }
    return {};
  };
  if (entry.pairing_first) {
    if (auto read = read_states(true); !read) return fail(read.error());
  }
  for (const auto& arg : entry.args) {
    auto value = read_argument(entry.name, args, arg, bodies);
    if (!value) return fail(value.error());
    values.emplace(std::string(arg.key), std::move(*value));
  }
  if (auto read = read_states(false); !read) return fail(read.error());
  return CallContext(std::string(entry.name), std::move(values), states, app);
}

// Answers exactly once: a task that ends without answering (cancelled with the runtime) answers
// that it was cancelled.
class Responder {
 public:
  explicit Responder(AnswerSink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder() {
    if (sink_) sink_(fail("command was cancelled before it finished"));
  }
  void answer(Answer answer) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(answer));
  }
  void abandon() { sink_ = nullptr; }

 private:
  AnswerSink sink_;
};

Answer run_sync(const SyncBody& body, const CallContext& context) {
  try {
    return body(context);
  } catch (...) {
    return fail("command " + context.command() + " failed: " + exception_text(std::current_exception()));
  }
}

asio::awaitable<void> run_task(std::shared_ptr<const CommandBodies> bodies, const CommandSpec* entry, json args,
                               std::shared_ptr<const StateRegistry> states, std::shared_ptr<AppHandle> app,
                               std::shared_ptr<Responder> responder) {
  auto context = read_call(*entry, args, *bodies, states, app);
  if (!context) {
    responder->answer(fail(context.error()));
    co_return;
  }
  const Body& body = *bodies->find(entry->name);
  Answer answer = fail("");
  if (const auto* async_body = std::get_if<AsyncBody>(&body)) {
    try {
      auto running = (*async_body)(*context);
      answer = co_await std::move(running);
    } catch (...) {
      answer = fail("command " + context->command() + " failed: " + exception_text(std::current_exception()));
    }
  } else if (entry->runs == Runs::task_pool) {
    // The body runs on the blocking pool; its failure is the runtime's description of the task's end.
    try {
      auto blocking =
          server::run_blocking([sync = std::get<SyncBody>(body), context = *context] { return sync(context); });
      answer = co_await std::move(blocking);
    } catch (...) {
      answer = fail("blocking task failed: " + exception_text(std::current_exception()));
    }
  } else {
    answer = run_sync(std::get<SyncBody>(body), *context);
  }
  if (context->left_unanswered()) {
    responder->abandon();
  } else {
    responder->answer(std::move(answer));
  }
}

}  // namespace

CallContext::CallContext(std::string command, std::map<std::string, json, std::less<>> args,
                         std::shared_ptr<const StateRegistry> states, std::shared_ptr<AppHandle> app)
    : command_(std::move(command)), args_(std::move(args)), states_(std::move(states)), app_(std::move(app)) {}

const json& CallContext::value(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) fatal("command " + command_ + " reads undeclared argument " + std::string(key));
  return it->second;
}

std::string CallContext::text(std::string_view key) const { return value(key).get<std::string>(); }
bool CallContext::boolean(std::string_view key) const { return value(key).get<bool>(); }
std::uint16_t CallContext::u16(std::string_view key) const { return value(key).get<std::uint16_t>(); }
double CallContext::number(std::string_view key) const { return value(key).get<double>(); }

std::optional<std::string> CallContext::opt_text(std::string_view key) const {
  const auto& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> CallContext::opt_bool(std::string_view key) const {
  const auto& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::uint32_t> CallContext::opt_u32(std::string_view key) const {
  const auto& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

std::string CallContext::invalid_argument(std::string_view key, std::string_view reason) const {
  return invalid_argument_text(command_, key, reason);
}

const server::CompanionState& CallContext::pairing() const {
  auto state = states_->find<server::CompanionState>("pairing");
  if (!state) fatal("command " + command_ + " reads the undeclared state pairing");
  return *state;
}

const server::ServerEndpoint& CallContext::endpoint() const {
  auto state = states_->find<server::ServerEndpoint>("endpoint");
  if (!state) fatal("command " + command_ + " reads the undeclared state endpoint");
  return *state;
}

const server::ServiceStartup& CallContext::runtime() const {
  auto state = states_->find<server::ServiceStartup>("runtime");
  if (!state) fatal("command " + command_ + " reads the undeclared state runtime");
  return *state;
}

void CommandBodies::set(std::string_view name, Body body) {
  if (!find_command(name)) fatal("no UI command is called " + std::string(name));
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

void CommandBodies::set_record_reader(std::string_view name, std::string_view key, RecordReader reader) {
  const CommandSpec* entry = find_command(name);
  if (!entry) fatal("no UI command is called " + std::string(name));
  const bool is_record = std::any_of(entry->args.begin(), entry->args.end(),
                                     [&](const ArgSpec& a) { return a.key == key && a.kind == ArgKind::record; });
  if (!is_record) fatal("UI command " + std::string(name) + " has no record argument " + std::string(key));
  record_readers_.insert_or_assign(std::string(name) + "/" + std::string(key), std::move(reader));
}

const CommandBodies::RecordReader* CommandBodies::find_record_reader(std::string_view name,
                                                                     std::string_view key) const {
  auto it = record_readers_.find(std::string(name) + "/" + std::string(key));
  return it == record_readers_.end() ? nullptr : &it->second;
}

const Body* CommandBodies::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

CommandBridge::CommandBridge(asio::io_context& io, std::shared_ptr<const StateRegistry> states,
                             std::shared_ptr<AppHandle> app, CommandBodies bodies)
    : io_(io),
      states_(std::move(states)),
      app_(std::move(app)),
      bodies_(std::make_shared<const CommandBodies>(std::move(bodies))) {
  for (const auto& entry : command_table()) {
    const Body* body = bodies_->find(entry.name);
    if (!body) fatal("UI command " + std::string(entry.name) + " has no body");
    if (entry.runs == Runs::inline_call && !std::holds_alternative<SyncBody>(*body)) {
      fatal("inline UI command " + std::string(entry.name) + " has a task body");
    }
  }
}

Handled CommandBridge::invoke(Call call) const {
  const CommandSpec* entry = find_command(call.name);
  if (!entry) return Handled::no;
  auto responder = std::make_shared<Responder>(std::move(call.answer));
  if (entry->runs != Runs::inline_call) {
    // Nothing more is looked at on the delivering thread; the task answers when its body ends.
    asio::co_spawn(asio::make_strand(io_),
                   run_task(bodies_, entry, std::move(call.args), states_, app_, std::move(responder)), asio::detached);
    return Handled::yes;
  }
  auto context = read_call(*entry, call.args, *bodies_, states_, app_);
  if (!context) {
    responder->answer(fail(context.error()));
    return Handled::yes;
  }
  Answer answer = run_sync(std::get<SyncBody>(*bodies_->find(entry->name)), *context);
  if (context->left_unanswered()) {
    responder->abandon();
  } else {
    responder->answer(std::move(answer));
  }
  return Handled::yes;
}

}  // namespace korvanet::bridge
