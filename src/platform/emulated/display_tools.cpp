#include "platform/emulated/display_tools.hpp"

#include <algorithm>
#include <filesystem>

#include "common/text.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace emulated {

namespace {

const char* const kNotFound = "The system cannot find the file specified. (os error 2)";

std::string text(const nlohmann::json& object, const char* key, std::string fallback = {}) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool is_task_tool(const std::filesystem::path& program) {
  return ascii_lower(program.filename().string()) == "schtasks.exe";
}

bool is_display_switch(const std::filesystem::path& program) {
  return ascii_lower(program.filename().string()) == "displayswitch.exe";
}

class EmulatedChild final : public ToolChild {
 public:
  EmulatedChild(std::string program, std::optional<std::uint32_t> exit_code, std::string out, std::string err)
      : program_(std::move(program)), exit_code_(exit_code), out_(std::move(out)), err_(std::move(err)) {}
  std::optional<std::uint32_t> try_wait() override { return exit_code_; }
  std::string read_standard_error() override { return std::exchange(err_, {}); }
  std::string read_standard_output() override { return std::exchange(out_, {}); }
  void terminate(std::uint32_t exit_code) override {
    if (exit_code_) return;
    exit_code_ = exit_code;
    journal("display_tool_terminate", {{"program", program_}, {"exitCode", exit_code}});
  }

 private:
  std::string program_;
  std::optional<std::uint32_t> exit_code_;
  std::string out_;
  std::string err_;
};

}  // namespace

EmulatedDisplayTools::EmulatedDisplayTools(nlohmann::json description, DisplayModel& model)
    : config_(description.is_object() ? description.value("displayController", nlohmann::json::object())
                                      : nlohmann::json::object()),
      model_(model) {
  if (!config_.is_object()) config_ = nlohmann::json::object();
}

void EmulatedDisplayTools::controller_started() {
  if (text(config_, "outcome", "attach") != "attach") return;
  const auto delay = config_.value("attachDelayMs", 0);
  model_.attach_virtual_monitors(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, delay)));
}

Result<ToolOutcome> EmulatedDisplayTools::run_and_wait(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments) {
  ToolOutcome outcome;
  if (is_task_tool(program)) {
    const bool installed = config_.value("task", false);
    const bool run = !arguments.empty() && arguments.front() == "/Run";
    if (!installed) {
      outcome.exit_code = 1;
      outcome.standard_error = text(config_, "taskError", "ERROR: The system cannot find the file specified.\r\n");
    } else if (run) {
      controller_started();
    } else {
      model_.detach_virtual_monitors();
    }
  } else if (!is_display_switch(program)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return fail(kNotFound);
    if (!arguments.empty() && arguments.front() == "--stop") model_.detach_virtual_monitors();
  }
  journal("display_tool",
          {{"program", program.filename().string()}, {"arguments", arguments}, {"exitCode", outcome.exit_code}});
  return outcome;
}

Result<std::unique_ptr<ToolChild>> EmulatedDisplayTools::start(const std::filesystem::path& program,
                                                               const std::vector<std::string>& arguments) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return fail(kNotFound);
  if (auto error = text(config_, "startError"); !error.empty()) return fail(error);
  journal("display_tool_start", {{"program", program.filename().string()}, {"arguments", arguments}});
  const auto name = program.filename().string();
  if (text(config_, "outcome", "attach") == "exit") {
    return std::unique_ptr<ToolChild>(std::make_unique<EmulatedChild>(
        name, config_.value("exitCode", 1u), text(config_, "stdout"), text(config_, "stderr")));
  }
  controller_started();
  return std::unique_ptr<ToolChild>(std::make_unique<EmulatedChild>(name, std::nullopt, "", ""));
}

}  // namespace emulated

DisplayTools& display_tools() {
  // Never destroyed, like the displays it changes.
  static auto* instance =
      new emulated::EmulatedDisplayTools(emulated::desktop_description(), emulated::display_model());
  return *instance;
}

}  // namespace korvanet::platform
