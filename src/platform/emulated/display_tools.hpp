// The emulated task scheduler, "DisplaySwitch.exe" and virtual display controller, from
// "displayController" of the desktop description:
//   "task": bool (default false): the scheduled task "Korvanet Display Controller" is installed;
//           running it starts the controller, ending it stops the controller
//   "taskError": text: what the task scheduler prints when the task is not installed
//   "outcome": "attach" (default: the running controller attaches the driver's monitors),
//              "none" (it runs but no monitor appears) or "exit" (a directly started controller
//              ends at once with "exitCode", "stdout" and "stderr")
//   "attachDelayMs": how long after the controller starts its monitors appear (default 0)
//   "startError": text: the controller program cannot be started
// Every run is journaled as "display_tool", a start as "display_tool_start", an ended child as
// "display_tool_terminate". A controller run with "--stop" or an ended task detaches the monitors.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/display_tools.hpp"
#include "platform/emulated/display_model.hpp"

namespace korvanet::platform::emulated {

class EmulatedDisplayTools final : public DisplayTools {
 public:
  EmulatedDisplayTools(nlohmann::json description, DisplayModel& model);
  Result<ToolOutcome> run_and_wait(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) override;
  Result<std::unique_ptr<ToolChild>> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments) override;

 private:
  void controller_started();
  nlohmann::json config_;
  DisplayModel& model_;
};

}  // namespace korvanet::platform::emulated
