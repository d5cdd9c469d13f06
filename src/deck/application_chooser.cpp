#include "deck/application_chooser.hpp"

#include <filesystem>
#include <system_error>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "deck/deck_icons.hpp"
#include "platform/files.hpp"
#include "platform/launch.hpp"

namespace korvanet::deck {

namespace sj = strict_json;

namespace {

// A dialog left open for a week is closed with its program; nothing else limits the wait.
constexpr std::chrono::hours kDialogLimit{24 * 7};

constexpr std::string_view kScript = R"ps1(Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
$dialog = New-Object System.Windows.Forms.OpenFileDialog
$dialog.Title = 'Choose an application for this Korvanet button'
$dialog.Filter = 'Applications and shortcuts (*.exe;*.lnk)|*.exe;*.lnk|All files (*.*)|*.*'
if ($dialog.ShowDialog() -ne [System.Windows.Forms.DialogResult]::OK) { exit 0 }
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$path = $dialog.FileName
$iconSource = $path
if ([System.IO.Path]::GetExtension($path).ToLowerInvariant() -eq '.lnk') {
  try { $iconSource = (New-Object -ComObject WScript.Shell).CreateShortcut($path).TargetPath } catch { $iconSource = $path }
}
$iconPath = $null
try {
  $icon = [System.Drawing.Icon]::ExtractAssociatedIcon($iconSource)
  if ($icon -ne $null) {
    $file = Join-Path ([System.IO.Path]::GetTempPath()) ('korvanet-icon-' + [guid]::NewGuid().ToString('N') + '.png')
    $bitmap = $icon.ToBitmap()
    $bitmap.Save($file, [System.Drawing.Imaging.ImageFormat]::Png)
    $bitmap.Dispose()
    $icon.Dispose()
    $iconPath = $file
  }
} catch { $iconPath = $null }
[pscustomobject]@{ path = $path; displayName = [System.IO.Path]::GetFileNameWithoutExtension($path); iconPath = $iconPath } | ConvertTo-Json -Compress
)ps1";

struct ReadForm {
  std::string path;
  std::string display_name;
  std::optional<std::string> icon_path;
};

Status read_string_into(sj::Reader& reader, std::string& out) {
  auto text = sj::read_string(reader);
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

Result<ReadForm> read_selection(std::string_view text) {
  auto reader = sj::Reader::from_text(text);
  if (!reader) return fail(reader.error());
  ReadForm form;
  const sj::Field fields[] = {
      {"path", true, [&](sj::Reader& r) { return read_string_into(r, form.path); }},
      {"displayName", true, [&](sj::Reader& r) { return read_string_into(r, form.display_name); }},
      {"iconPath", false,
       [&](sj::Reader& r) -> Status {
         auto value = sj::read_optional_string(r);
         if (!value) return fail(value.error());
         form.icon_path = std::move(*value);
         return {};
       }},
  };
  if (auto read = sj::read_record(*reader, "struct WindowsApplicationSelection", fields); !read) {
    return fail(read.error());
  }
  return form;
}

// The icon file's bytes, then the file removed; an unreadable or oversized file is no icon.
std::optional<std::vector<std::uint8_t>> take_icon_file(const std::filesystem::path& file) {
  std::optional<std::vector<std::uint8_t>> icon;
  if (auto bytes = platform::read_regular_file(file, kMaxIconInputBytes)) icon = std::move(*bytes);
  std::error_code ec;
  std::filesystem::remove(file, ec);  // a file that stays behind is the temporary folder's to clear
  return icon;
}

}  // namespace

std::string_view chooser_script() { return kScript; }

nlohmann::ordered_json to_json(const ApplicationChoice& choice, const std::optional<std::string>& icon_asset_id) {
  return {{"path", choice.path},
          {"displayName", choice.display_name},
          {"iconAssetId", icon_asset_id ? nlohmann::ordered_json(*icon_asset_id) : nlohmann::ordered_json(nullptr)}};
}

Result<std::optional<ApplicationChoice>> read_chooser_outcome(const platform::ChildOutcome& outcome) {
  if (outcome.exit_code != 0) {
    return fail("application chooser failed: " + std::string(trim_white_space(utf8_lossy(outcome.standard_error))));
  }
  const std::string output = utf8_lossy(outcome.standard_output);
  const std::string_view text = trim_white_space(output);
  if (text.empty()) return std::optional<ApplicationChoice>();
  auto form = read_selection(text);
  if (!form) return fail("application chooser returned invalid data: " + form.error());
  ApplicationChoice choice{std::move(form->path), std::move(form->display_name), std::nullopt};
  if (form->icon_path) choice.icon = take_icon_file(*form->icon_path);
  return std::optional<ApplicationChoice>(std::move(choice));
}

Result<std::optional<ApplicationChoice>> run_application_chooser() {
  auto program = platform::locate_program("powershell.exe");
  if (!program) return fail("could not open the application chooser: " + program.error());
  platform::ChildRun run;
  run.program = *program;
  run.arguments = {"-NoProfile", "-STA", "-Command", std::string(kScript)};
  run.time_limit = kDialogLimit;
  auto outcome = platform::run_child(run);
  if (!outcome) return fail("could not open the application chooser: " + outcome.error());
  return read_chooser_outcome(*outcome);
}

}  // namespace korvanet::deck
