// The desktop's setup checklist: seven fixed rows, each ready, needing the user's action or pending,
// with the sentence that tells the user what to do. It probes afresh on every call and blocks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server/service_startup.hpp"
#include "setup/readiness.hpp"

namespace korvanet::setup {

// The installation row's detail: the Store text when packaged, else the executable's folder
// (invalid Unicode replaced), or "the current Windows app location" when there is none.
std::string installation_detail(bool packaged, const std::optional<std::filesystem::path>& executable);

struct ChecklistProbes {
  ReadinessProbes readiness;
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<bool()> camera_ready;  // the camera components are installed and usable
};

server::StartupPreflightStatus build_setup_checklist(bool services_started, const ChecklistProbes& probes);

}  // namespace korvanet::setup
