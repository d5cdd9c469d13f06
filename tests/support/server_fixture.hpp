// A companion state over a fresh configuration directory, with the process environment pointed at
// it (stores read KORVANET_CONFIG_DIR) and a fixed desktop name.
#pragma once

#include <gtest/gtest.h>

#include "hub/companion_state.hpp"
#include "net/http/http_request.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server::testing {

class ServerFixture : public ::testing::Test {
 protected:
  korvanet::testing::TempDir dir;
  korvanet::testing::ScopedEnv config_env{"KORVANET_CONFIG_DIR", dir.path().string()};
  korvanet::testing::ScopedEnv name_env{"COMPUTERNAME", std::string("Studio")};
  CompanionState companion = build_companion_state({dir.path()}).value();
  AppState& app = companion.app;

  ServerState& locked() { return *app.state->lock_or_fatal(); }  // single-threaded tests only

  // Every text sent on the device broadcast since `receiver` subscribed.
  static std::vector<nlohmann::json> drain(BroadcastReceiver<std::string>& receiver) {
    std::vector<nlohmann::json> out;
    for (auto item = receiver.try_recv(); item.has_value(); item = receiver.try_recv()) {
      out.push_back(nlohmann::json::parse(item.value));
    }
    return out;
  }
};

inline RouteInput route_input(std::string method, std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string body = "", std::string peer_ip = "192.168.1.50", bool loopback = false) {
  RouteInput input;
  input.request.method = std::move(method);
  input.request.headers = std::move(headers);
  input.request.body = std::move(body);
  input.request.peer_ip = std::move(peer_ip);
  input.request.peer_is_loopback = loopback;
  return input;
}

}  // namespace korvanet::server::testing
