// The LAN discovery responder in this binary's private network namespace, where only loopback is
// up: a broadcast from the unspecified address has no route out.
#include "discovery/lan_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;

TEST(LanDiscoveryResponder, AFailedBroadcastEndsTheRunWithTheSystemText) {
  testing::TempDir dir;
  testing::ScopedEnv config("KORVANET_CONFIG_DIR", dir.path().string());
  Runtime runtime;
  auto run = asio::co_spawn(runtime.io(), lan_discovery_responder("0.0.0.0:0", 4177), asio::use_future);
  // Bounds the wait only: the first broadcast is due at once.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the responder did not end";
  const Status ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Network is unreachable");
}

}  // namespace
}  // namespace korvanet::server
