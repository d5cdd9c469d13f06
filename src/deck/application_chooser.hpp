// The application chooser of an "open_app" button: the system's file dialog, run by a short
// PowerShell script in a child process, which also reads a shortcut's target and extracts the
// program's icon into a temporary PNG file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/child_process.hpp"

namespace korvanet::deck {

struct ApplicationChoice {
  std::string path;                               // the selected file (for a shortcut, the ".lnk" file itself)
  std::string display_name;                       // its name without the extension
  std::optional<std::vector<std::uint8_t>> icon;  // the PNG's bytes, when the script extracted one
};

// The answer form for the page: "path", "displayName", "iconAssetId" (null when no icon was stored).
nlohmann::ordered_json to_json(const ApplicationChoice& choice, const std::optional<std::string>& icon_asset_id);

// The script's outcome read: none when the user cancelled. The icon file it names is read, then
// deleted.
Result<std::optional<ApplicationChoice>> read_chooser_outcome(const platform::ChildOutcome& outcome);

// Shows the dialog and blocks until it closes (no time limit: the dialog stays as long as the user
// wants); none when cancelled.
Result<std::optional<ApplicationChoice>> run_application_chooser();

// The chooser script, as passed to "-Command".
std::string_view chooser_script();

}  // namespace korvanet::deck
