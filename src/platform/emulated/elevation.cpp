// Emulated administrator rights and elevated starts. The desktop description's "setup":
// {"elevated": bool} says whether this process is an administrator (default: running as root); a
// program started elevated always is. "elevation": {"prompt": "accept" (default) | "decline" | a
// Windows error code} is the approval prompt's answer; accepted, the program really runs, and its
// whole 32-bit exit code comes back through a file, since this system's exit statuses are 8 bits.
#include "platform/elevation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/environment.hpp"

extern char** environ;

namespace korvanet::platform {

namespace {

constexpr const char* kElevatedVariable = "KORVANET_EMULATED_ELEVATED";
constexpr const char* kExitCodeVariable = "KORVANET_EMULATED_EXIT_CODE_FILE";

class EmulatedElevatedProcess final : public ElevatedProcess {
 public:
  EmulatedElevatedProcess(pid_t pid, std::filesystem::path exit_file) : pid_(pid), exit_file_(std::move(exit_file)) {}
  ~EmulatedElevatedProcess() override {
    if (!ended_) return;
    std::error_code ec;
    std::filesystem::remove(exit_file_, ec);
  }

  WinResult<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) override {
    if (ended_) return code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        code_ = exit_code_of(status);
        return code_;
      }
      if (r < 0) return std::unexpected(win_error::gen_failure);
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<std::uint32_t>();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::uint32_t exit_code_of(int status) const {
    if (!WIFEXITED(status)) return win_error::gen_failure;  // the exit code cannot be read
    std::ifstream in(exit_file_);
    std::uint64_t whole = 0;
    if (in >> whole && (whole & 0xFF) == static_cast<std::uint64_t>(WEXITSTATUS(status))) {
      return static_cast<std::uint32_t>(whole);
    }
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  }

  pid_t pid_;
  std::filesystem::path exit_file_;
  bool ended_ = false;
  std::uint32_t code_ = 0;
};

}  // namespace

bool is_user_an_admin() {
  if (auto forced = env_var(kElevatedVariable); forced && *forced == "1") return true;
  const auto& setup = emulated::desktop_description().value("setup", nlohmann::json::object());
  if (auto it = setup.find("elevated"); it != setup.end() && it->is_boolean()) return it->get<bool>();
  return ::geteuid() == 0;
}

void exit_process(std::uint32_t code) {
  if (auto file = env_var(kExitCodeVariable); file && !file->empty()) {
    std::ofstream(*file, std::ios::trunc) << code;
  }
  std::exit(static_cast<int>(code & 0xFF));
}

WinResult<std::unique_ptr<ElevatedProcess>> start_elevated(const std::filesystem::path& program,
                                                           const std::string& argument) {
  const auto& elevation = emulated::desktop_description().value("elevation", nlohmann::json::object());
  const auto prompt = elevation.value("prompt", nlohmann::json("accept"));
  emulated::journal("elevated_start", {{"program", program.string()}, {"argument", argument}, {"prompt", prompt}});
  if (prompt.is_number_unsigned()) return std::unexpected(prompt.get<std::uint32_t>());
  if (prompt == "decline") return std::unexpected(win_error::cancelled);

  char exit_template[] = "/tmp/korvanet-elevated-XXXXXX";
  const int fd = ::mkstemp(exit_template);
  if (fd < 0) return std::unexpected(win_error::gen_failure);
  ::close(fd);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with(std::string(kElevatedVariable) + "=") ||
        entry.starts_with(std::string(kExitCodeVariable) + "=")) {
      continue;
    }
    environment.push_back(entry);
  }
  environment.push_back(std::string(kElevatedVariable) + "=1");
  environment.push_back(std::string(kExitCodeVariable) + "=" + exit_template);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string argument_text = argument;
  char* argv[] = {program_text.data(), argument_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Hidden: no console of its own; what it writes goes nowhere.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::error_code ec;
    std::filesystem::remove(exit_template, ec);
    return std::unexpected(spawned == ENOENT ? win_error::file_not_found : win_error::gen_failure);
  }
  return std::make_unique<EmulatedElevatedProcess>(pid, exit_template);
}

}  // namespace korvanet::platform
