#include "camera/components.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/emulated/registry_file.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"
#include "support/emulation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::camera {
namespace {

namespace fs = std::filesystem;
using korvanet::testing::Emulation;
using korvanet::testing::ScopedEnv;
using korvanet::testing::TempDir;
using nlohmann::json;

constexpr const char* kCameraKey = "Software\\Classes\\CLSID\\{C3A62A10-9F41-4ED2-B45A-A2082D867439}\\InprocServer32";
constexpr const char* kSourceKey = "Software\\Classes\\CLSID\\{828F6DAC-826C-4B0C-9077-A62870125687}\\InprocServer32";

// The camera DLL path is resolved once per process, whichever test asks first, so the folders it
// reads are the process's, set before any test runs.
const TempDir& local_app_data() {
  static const TempDir dir;
  return dir;
}
const TempDir& process_program_files() {
  static const TempDir dir;
  return dir;
}
[[maybe_unused]] const bool process_folders_set = [] {
  ::setenv("LOCALAPPDATA", local_app_data().path().c_str(), 1);
  ::setenv("ProgramFiles", process_program_files().path().c_str(), 1);
  return true;
}();

ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class CameraComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override { Emulation::get().take_journal(); }

  void set_registry(const json& registry) {
    fs::create_directories(config.path());
    std::ofstream(config.path() / "emulated-registry.json") << registry.dump();
  }
  void set_build(const char* build) {
    set_registry({{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                   {{"CurrentBuildNumber", {{"type", "REG_SZ"}, {"data", build}}}}}});
  }
  static json reg_sz(const std::string& data) { return {{"type", "REG_SZ"}, {"data", data}}; }

  fs::path machine_path(const ComponentImage& image) const {
    return program_files.path() / "Korvanet" / "Camera" / image_digest(image.bytes) / image.file_name;
  }

  // The programs run since the last call, as (program, arguments).
  static std::vector<std::pair<std::string, std::vector<std::string>>> runs() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& entry : Emulation::get().take_journal()) {
      if (entry["effect"] != "process_run") continue;
      EXPECT_EQ(entry["window"], false);
      EXPECT_EQ(entry.value("exitCode", -1), 0) << entry.dump();
      out.emplace_back(entry["program"], entry["arguments"].get<std::vector<std::string>>());
    }
    return out;
  }

  TempDir config;
  TempDir program_files;
  TempDir windows;
  ScopedEnv config_env{"KORVANET_CONFIG_DIR", config.path().string()};
  ScopedEnv program_files_env{"ProgramFiles", program_files.path().string()};
  ScopedEnv system_root_env{"SystemRoot", windows.path().string()};
  ScopedEnv local_env{"LOCALAPPDATA", local_app_data().path().string()};
};

TEST_F(CameraComponentsTest, SetupWritesEachImageIntoItsDigestFolderAndRegistersIt) {
  set_build("19045");
  ASSERT_TRUE(install_camera_components());
  const auto x86 = machine_path(camera_dll_x86_image());
  const auto x64 = machine_path(camera_dll_x64_image());
  ASSERT_NE(x86.parent_path(), x64.parent_path());
  EXPECT_EQ(platform::read_whole_file(x86).value().size(), 196608u);
  EXPECT_EQ(platform::read_whole_file(x64).value().size(), 243712u);
  EXPECT_EQ(x64.parent_path().filename().string().size(), 64u);
  for (const auto& dir : {x86.parent_path(), x64.parent_path()}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
  }
  const auto regsvr32 = [&](const char* dir) { return (windows.path() / dir / "regsvr32.exe").string(); };
  using Run = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(runs(), (std::vector<Run>{{regsvr32("SysWOW64"), {"/s", x86.string()}},
                                      {regsvr32("System32"), {"/s", x64.string()}}}));
  EXPECT_FALSE(fs::exists(machine_path(media_source_image())));

  const auto status = camera_component_status();
  EXPECT_EQ(status, (CameraExtensionDiagnostics{std::nullopt, true, true, true, "ready",
                                                "Korvanet Camera is available to camera applications."}));

  // A second run writes nothing but registers again.
  const auto before = inode(x64);
  ASSERT_TRUE(install_camera_components());
  EXPECT_EQ(inode(x64), before);
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(CameraComponentsTest, WindowsElevenInstallsTheMediaSourceAndWaitsForItsReadyValue) {
  set_build("22000");
  ASSERT_TRUE(install_camera_components());
  const auto source = machine_path(media_source_image());
  const auto installer = machine_path(camera_installer_image());
  const auto ran = runs();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], (std::pair<std::string, std::vector<std::string>>{installer.string(),
                                                                      {"install-machine", source.string()}}));
  EXPECT_EQ(platform::read_registry_string(platform::RegistryRoot::local_machine, kSourceKey, {}), source.string());
  const auto ready = camera_component_status();
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.message, "Korvanet Camera is available to Windows Camera and legacy camera applications.");

  // Removal unregisters both DLLs and runs the installer's uninstall; the files stay.
  ASSERT_TRUE(remove_camera_components());
  const auto removed = runs();
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0].second, (std::vector<std::string>{"/s", "/u", machine_path(camera_dll_x86_image()).string()}));
  EXPECT_EQ(removed[1].second, (std::vector<std::string>{"/s", "/u", machine_path(camera_dll_x64_image()).string()}));
  EXPECT_EQ(removed[2], (std::pair<std::string, std::vector<std::string>>{installer.string(), {"uninstall-machine"}}));
  EXPECT_FALSE(platform::read_registry_string(platform::RegistryRoot::local_machine, kSourceKey, {}));
  EXPECT_FALSE(platform::read_registry_string(platform::RegistryRoot::local_machine, kCameraKey, {}));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(camera_component_status().status, "readyToActivate");

  // Nothing registered: the removal runs no installer.
  ASSERT_TRUE(remove_camera_components());
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(CameraComponentsTest, StatusFollowsTheRegistrationsAndTheBuild) {
  const auto image = camera_dll_x64_image();
  ASSERT_TRUE(write_component_file(image.bytes, image.file_name));
  const auto copy = machine_path(image);
  const auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const fs::path source_file = program_files.path() / "source.dll";
  std::ofstream(source_file) << "x";
  const json build_22000 = {{"CurrentBuildNumber", reg_sz("22000")}};
  const std::string build_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    const char* what;
    json registry;
    const char* status;
  };
  const Case cases[] = {
      {"nothing registered", json::object(), "readyToActivate"},
      {"machine registration in another case",
       {{std::string("HKEY_LOCAL_MACHINE\\") + kCameraKey, {{"", reg_sz(upper(copy.string()))}}}},
       "ready"},
      {"user registration first",
       {{std::string("HKEY_LOCAL_MACHINE\\") + kCameraKey, {{"", reg_sz(copy.string())}}},
        {std::string("HKEY_CURRENT_USER\\") + kCameraKey, {{"", reg_sz("C:\\other.dll")}}}},
       "readyToActivate"},
      {"Windows 11 with only the DLL registered",
       {{build_key, build_22000}, {std::string("HKEY_LOCAL_MACHINE\\") + kCameraKey, {{"", reg_sz(copy.string())}}}},
       "readyToActivate"},
      {"Windows 11 with the source ready in another case",
       {{build_key, build_22000},
        {std::string("HKEY_LOCAL_MACHINE\\") + kSourceKey, {{"", reg_sz(source_file.string())}}},
        {"HKEY_CURRENT_USER\\Software\\Korvanet\\Camera", {{"ReadySource", reg_sz(upper(source_file.string()))}}}},
       "ready"},
      {"Windows 11 with another ready source",
       {{build_key, build_22000},
        {std::string("HKEY_LOCAL_MACHINE\\") + kSourceKey, {{"", reg_sz(source_file.string())}}},
        {"HKEY_LOCAL_MACHINE\\Software\\Korvanet\\Camera", {{"ReadySource", reg_sz("C:\\old.dll")}}},
        {"HKEY_CURRENT_USER\\Software\\Korvanet\\Camera", {{"ReadySource", reg_sz(source_file.string())}}}},
       "readyToActivate"},
      {"Windows 11 with a missing source file",
       {{build_key, build_22000},
        {std::string("HKEY_LOCAL_MACHINE\\") + kSourceKey, {{"", reg_sz(source_file.string() + ".gone")}}},
        {"HKEY_LOCAL_MACHINE\\Software\\Korvanet\\Camera", {{"ReadySource", reg_sz(source_file.string() + ".gone")}}}},
       "readyToActivate"},
  };
  for (const auto& c : cases) {
    set_registry(c.registry);
    const auto status = camera_component_status();
    EXPECT_EQ(status.status, c.status) << c.what;
    EXPECT_TRUE(status.bundled) << c.what;
    EXPECT_EQ(status.available, std::string(c.status) == "ready") << c.what;
  }
}

TEST_F(CameraComponentsTest, TheDllPathIsResolvedOnceAndFallsBackToThePerUserCopy) {
  const auto first = resolved_camera_dll_path();
  ASSERT_TRUE(first) << first.error();
  const auto image = camera_dll_x64_image();
  EXPECT_EQ(platform::read_whole_file(*first).value().size(), image.bytes.size());
  // Whatever the machine-wide folder holds later, the process keeps its first answer.
  ASSERT_TRUE(write_component_file(image.bytes, image.file_name));
  EXPECT_EQ(resolved_camera_dll_path().value(), *first);
  if (first->string().starts_with(local_app_data().path().string())) {
    EXPECT_TRUE(fs::exists(first->parent_path() / "THIRD-PARTY-NOTICES.txt"));
    EXPECT_EQ(first->parent_path().filename(), image_digest(image.bytes));
  }
}

TEST_F(CameraComponentsTest, FailuresAnswerTheirTexts) {
  set_build("19045");
  {
    ScopedEnv no_root("SystemRoot", std::nullopt);
    EXPECT_EQ(install_camera_components().error(), "Windows directory unavailable");
    EXPECT_EQ(remove_camera_components().error(), "Windows directory unavailable");
  }
  {
    ScopedEnv no_folder("ProgramFiles", std::nullopt);
    EXPECT_EQ(install_camera_components().error(), "Element not found. (os error 1168)");
  }
  {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    const auto image = camera_dll_x64_image();
    EXPECT_EQ(write_camera_component_files(image.bytes, image.file_name).error(),
              "Windows application data directory is unavailable");
  }
  // A file where the Korvanet folder belongs.
  std::ofstream(program_files.path() / "Korvanet") << "in the way";
  EXPECT_EQ(install_camera_components().error(), "Not a directory (os error 20)");
  EXPECT_TRUE(runs().empty());
}

// The startup entries (the current user's values) and the component registrations (machine-wide
// strings) live in one file: writing either keeps the other, and a value is stored once whatever
// the spelling of its key or name.
TEST_F(CameraComponentsTest, UserAndMachineValuesShareTheRegistryFile) {
  const char* key = "Software\\Korvanet\\Probe";
  set_registry({{std::string("HKEY_LOCAL_MACHINE\\") + key, {{"Path", reg_sz("machine")}}},
                {std::string("HKEY_CURRENT_USER\\") + key, {{"PATH", reg_sz("old")}}}});
  platform::RegistryValue user;
  user.text = "user";
  ASSERT_TRUE(platform::write_user_registry_value("software\\korvanet\\PROBE", "path", user));
  ASSERT_TRUE(platform::emulated::write_registry_string(platform::RegistryRoot::local_machine, key, "Other", "m2"));

  const std::pair<platform::RegistryRoot, std::pair<const char*, std::optional<std::string>>> reads[] = {
      {platform::RegistryRoot::current_user, {"Path", "user"}},
      {platform::RegistryRoot::local_machine, {"Path", "machine"}},
      {platform::RegistryRoot::local_machine, {"other", "m2"}},
      {platform::RegistryRoot::current_user, {"Other", std::nullopt}},
  };
  for (const auto& [root, read] : reads) {
    EXPECT_EQ(platform::read_registry_string(root, key, std::string_view(read.first)), read.second) << read.first;
  }
  const json stored = json::parse(std::ifstream(config.path() / "emulated-registry.json"));
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[std::string("HKEY_CURRENT_USER\\") + key].size(), 1u);

  ASSERT_TRUE(platform::delete_user_registry_value(key, "PATH"));
  EXPECT_FALSE(platform::read_registry_string(platform::RegistryRoot::current_user, key, "Path"));
  EXPECT_EQ(platform::read_registry_string(platform::RegistryRoot::local_machine, key, "Path"), "machine");
}

TEST(WindowsBuildNumberTest, DecimalWithAnOptionalPlus) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"22000", 22000u},  {"21999", 21999u}, {"+22631", 22631u}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},          {"+", {}},          {"-1", {}},
      {"22000a", {}},     {" 22000", {}},    {"++1", {}},
  };
  for (const auto& [text, build] : cases) EXPECT_EQ(parse_windows_build_number(text), build) << text;
}

}  // namespace
}  // namespace korvanet::camera
