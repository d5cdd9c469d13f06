// A link runtime over a fresh configuration directory with a known desktop id, its device broadcast
// observed, and helpers to add saved links, inbound computers and connected outbound sessions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computers/links/handles.hpp"
#include "computers/stores/layout_store.hpp"
#include "computers/stores/link_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::computers::link_fixture {

inline constexpr const char* kOwnDesktopId = "own-desktop-0000-0001";

inline DisplayTopology screen_topology(double width = 1920, double height = 1080) {
  return single_monitor_topology(width, height);
}

inline StoredComputerLink saved_link(const std::string& id, const std::string& address) {
  return StoredComputerLink{id, "Link " + id, address, std::string(64, 'a'), std::string(40, 't')};
}

inline ComputerPlacement placed(std::string id, double x, double y, bool enabled = true, double width = 1,
                                double height = 1) {
  return ComputerPlacement{id, "Computer " + id, x, y, width, height, enabled};
}

class LinkRuntimeFixture {
 public:
  korvanet::testing::TempDir dir;
  korvanet::testing::ScopedEnv config_env{"KORVANET_CONFIG_DIR", dir.path().string()};
  korvanet::testing::ScopedEnv name_env{"COMPUTERNAME", std::string("Studio")};
  server::DeviceBroadcast broadcast;
  BroadcastReceiver<std::string> sent = broadcast.subscribe();
  ComputerLinkRuntime runtime;

  // `layout_text`: the starting "computer-layout.json", none for no file.
  explicit LinkRuntimeFixture(std::optional<std::string> layout_text = std::nullopt) {
    if (layout_text) korvanet::testing::write_text(dir / kComputerLayoutFile, *layout_text);
    ComputerLinkStore links;
    links.path = dir / kComputerLinksFile;
    runtime = new_computer_link_runtime(links, load_computer_layout(dir.path()), kOwnDesktopId);
    *runtime.broadcaster->lock_or_fatal() = broadcast;
  }

  void save_links(std::vector<StoredComputerLink> links) { *runtime.links.links->lock_or_fatal() = std::move(links); }

  void add_inbound(const std::string& id, const std::string& token, const std::string& connection = "conn") {
    (*runtime.inbound->lock_or_fatal())[id] = InboundComputer{"Computer " + id, token, connection, screen_topology()};
  }

  // A connected outbound session; its queue is returned to read what it was sent.
  std::shared_ptr<ComputerSessionQueue> add_session(const std::string& id) {
    ComputerSession session;
    session.sender = std::make_shared<ComputerSessionQueue>();
    session.connected->store(true);
    (*runtime.sessions->lock_or_fatal())[id] = session;
    return session.sender;
  }

  void set_layout(const Placements& placements) { ASSERT_TRUE(save_computer_layout_store(runtime.layout, placements)); }
  Placements layout() { return *snapshot_computer_layout(runtime.layout); }

  // Every message sent on the device broadcast since the last call.
  std::vector<nlohmann::json> take_sent() {
    std::vector<nlohmann::json> out;
    for (auto item = sent.try_recv(); item.has_value(); item = sent.try_recv()) {
      out.push_back(nlohmann::json::parse(item.value));
    }
    return out;
  }
  // Those of one type.
  std::vector<nlohmann::json> take_sent(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (auto& message : take_sent()) {
      if (message.value("type", "") == type) out.push_back(std::move(message));
    }
    return out;
  }
  static std::vector<nlohmann::json> drain_queue(ComputerSessionQueue& queue) {
    std::vector<nlohmann::json> out;
    while (auto text = queue.try_take()) out.push_back(nlohmann::json::parse(*text));
    return out;
  }
};

}  // namespace korvanet::computers::link_fixture
