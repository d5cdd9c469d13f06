// The emulated desktop and its journal for one test process. Both are read once per process, so
// they are set up once, before the first platform call, and shared by every test of the process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace korvanet::testing {

// A desktop without a media session, whose program locator knows notepad, whose shell refuses
// one address with code 2 (file not found), and which has no handler for the Store's links.
inline const nlohmann::json& emulated_desktop() {
  static const nlohmann::json desktop = {
      {"programs", {{"notepad", "C:\\Windows\\System32\\notepad.exe"}}},
      {"shellOpen", {{"https://refused.example/", 2}}},
      {"linkOpen",
       {{"ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K",
         "No application is associated with the specified file for this operation."}}},
  };
  return desktop;
}

class Emulation {
 public:
  static Emulation& get() {
    static Emulation emulation;
    return emulation;
  }
  // Every journal entry written since the previous call.
  std::vector<nlohmann::json> take_journal() {
    std::vector<nlohmann::json> out;
    std::ifstream in(journal_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      offset_ += line.size() + 1;
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  Emulation() : journal_(dir_ / "journal.jsonl") {
    write_text(dir_ / "desktop.json", emulated_desktop().dump());
    ::setenv("KORVANET_EMULATED_DESKTOP", (dir_ / "desktop.json").c_str(), 1);
    ::setenv("KORVANET_EMULATION_JOURNAL", journal_.c_str(), 1);
  }
  TempDir dir_;
  std::filesystem::path journal_;
  std::size_t offset_ = 0;
};

// Set up while the test program starts, ahead of any platform call that reads the description.
inline Emulation& emulation_at_start = Emulation::get();

}  // namespace korvanet::testing
