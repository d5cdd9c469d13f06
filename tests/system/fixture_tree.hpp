// Fixture trees laid out like /proc and /sys, for the Linux system-information back end.
#pragma once

#include <filesystem>
#include <string>

#include "platform/system_info.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::system::testing {

class FixtureTree {
 public:
  // Writes `text` at `relative` (parents created).
  void write(const std::string& relative, const std::string& text) const {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    korvanet::testing::write_text(path, text);
  }
  platform::SystemInfoRoots roots() const { return {dir_.path() / "proc", dir_.path() / "sys"}; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  korvanet::testing::TempDir dir_;
};

}  // namespace korvanet::system::testing
