// What copies of the computer-link handles share, as the page's commands, the runtime and the
// cursor-sharing context see it.
#include <gtest/gtest.h>

#include "bridge/command_bridge.hpp"
#include "computers/link_commands.hpp"
#include "computers/links/handles.hpp"
#include "computers/start.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::computers::handles_tests {
namespace {

TEST(ComputerLinkHandles, CopiesShareTheirPartsAndTheStartRegistersAllFour) {
  testing::TempDir config;
  testing::ScopedEnv dir("KORVANET_CONFIG_DIR", config.path().string());
  bridge::StateRegistry states;
  auto state = server::build_companion_state({config.path()});
  ASSERT_TRUE(state.has_value()) << state.error();
  boost::asio::io_context io;
  start_computer_links(*state, states, io);
  auto links = states.find<ComputerLinkStore>("links");
  auto layout = states.find<ComputerLayoutStore>("layout");
  auto runtime = states.find<ComputerLinkRuntime>("connections");
  auto capture = states.find<CursorCaptureContext>("capture");
  ASSERT_TRUE(links && layout && runtime && capture);
  EXPECT_EQ(links->path, config.path() / "computer-links.json");

  // A link stored through the command's handle is seen through the runtime's and the context's.
  StoredComputerLink link{"desk-1", "Desk", "10.0.0.2", std::string(64, 'a'), std::string(32, 't')};
  (*links->links->lock())->push_back(link);
  EXPECT_EQ(**runtime->links.links->lock(), ComputerLinks{link});
  EXPECT_EQ(**capture->runtime.links.links->lock(), ComputerLinks{link});
  ComputerPlacement placed;
  placed.id = "desk-1";
  (*capture->layout.layout->lock())->push_back(placed);
  EXPECT_EQ((*layout->layout->lock())->size(), 1u);
  EXPECT_EQ((*runtime->layout.layout->lock())->size(), 1u);

  // Each store has its own load error: the layout's does not block the links.
  **layout->load_error->lock() = "Saved computer layout cannot be read: x";
  EXPECT_EQ(**runtime->layout.load_error->lock(), "Saved computer layout cannot be read: x");
  EXPECT_FALSE((**links->load_error->lock()).has_value());

  // The runtime's shared parts are one set whatever copy is taken.
  const ComputerLinkRuntime copy = *runtime;
  EXPECT_EQ(copy.sessions, capture->runtime.sessions);
  EXPECT_EQ(copy.fallback, capture->runtime.fallback);
  EXPECT_TRUE((*copy.fallback->lock())->has_value());
  // The start installed the runtime: it delivers through the server's device broadcast.
  EXPECT_TRUE((*copy.broadcaster->lock())->has_value());
}

TEST(ComputerLinkHandles, TheLayoutReadAnswersTheStoreOrItsMissingState) {
  auto states = std::make_shared<bridge::StateRegistry>();
  const bridge::CallContext call("computer_layout", {}, states, nullptr);
  states->manage("layout", std::make_shared<int>(0));  // the key, but not the store
  EXPECT_EQ(computer_layout(call),
            Result<nlohmann::ordered_json>(fail(bridge::missing_state_text("computer_layout", "layout"))));
  auto layout = std::make_shared<ComputerLayoutStore>();
  ComputerPlacement placed;
  placed.id = "desk-1";
  placed.name = "Desk";
  placed.x = 1;
  placed.enabled = true;
  (*layout->layout->lock())->push_back(placed);
  states->manage("layout", layout);
  auto answer = computer_layout(call);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"computers":[{"id":"desk-1","name":"Desk","x":1.0,"y":0.0,"width":1.0,"height":1.0,"enabled":true}]})");
  **layout->load_error->lock() = "Saved computer layout cannot be read: x";
  EXPECT_EQ(computer_layout(call).error(), "Saved computer layout cannot be read: x");
}

}  // namespace
}  // namespace korvanet::computers::handles_tests
