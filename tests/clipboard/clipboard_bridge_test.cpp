#include "clipboard/clipboard_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "clipboard/fake_clipboard.hpp"

namespace korvanet::clipboard {
namespace {

using nlohmann::json;
using testing::FakeDesktop;
using testing::SentTexts;

class ClipboardBridgeTest : public ::testing::Test {
 protected:
  void start(bool consent) {
    ASSERT_TRUE(worker.start(sent.sink(), desktop.opener()));
    ASSERT_TRUE(set_clipboard_consent(worker.bridge(), consent));
  }
  std::optional<std::string> apply(std::string id, std::string text, std::string source = "ios") {
    auto code = apply_remote_clipboard_update(worker.bridge(), std::move(id), std::move(text), std::move(source));
    EXPECT_TRUE(code) << code.error();
    return code.value_or("poisoned");
  }
  // Queues an item past the checks and waits for the thread's answer: a pass has run by then.
  bool answer_of_one_pass() {
    auto [reply, answer] = make_queue<bool>(1);
    EXPECT_EQ(worker.bridge().commands.try_send({{"direct-item", "direct", "ios"}, std::move(reply)}),
              SendOutcome::sent);
    return answer.recv().value_or(false);
  }
  static json entry(const std::string& id, const std::string& text, const std::string& source) {
    return {{"type", "clipboard.update"}, {"id", id}, {"text", text}, {"source", source}};
  }

  FakeDesktop desktop;
  SentTexts sent;
  ClipboardBridgeWorker worker;
};

TEST_F(ClipboardBridgeTest, UpdatesAreCheckedInOrder) {
  start(true);
  const std::string id8 = "abcdefgh";
  struct Case {
    std::string id, text, source;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"abcdefg", "t", "ios", "invalid_clipboard_id"},
      {std::string(65, 'i'), "t", "ios", "invalid_clipboard_id"},
      {"abcdefg", std::string(262'145, 'x'), "?", "invalid_clipboard_id"},  // the id comes first
      {id8, std::string(262'145, 'x'), "?", "clipboard_too_large"},
      {id8, "t", "Android", "invalid_clipboard_source"},
      {id8, "t", "IOS", "invalid_clipboard_source"},
      {id8, "eight", "android", std::nullopt},
      {std::string(64, 'i'), std::string(262'144, 'x'), "desktop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.id, c.text, c.source), c.code) << c.id.size() << " " << c.source;
  ASSERT_TRUE(set_clipboard_consent(worker.bridge(), false));
  EXPECT_EQ(apply(id8, "t"), "clipboard_sharing_disabled");
}

TEST_F(ClipboardBridgeTest, RemoteTextIsWrittenBroadcastAndNotEchoed) {
  start(true);
  EXPECT_EQ(apply("device-entry-1", "from the phone", "android"), std::nullopt);
  EXPECT_EQ(desktop.writes(), std::vector<std::string>{"from the phone"});
  // The next desktop copy is the next message: the written text never comes back as "desktop".
  desktop.copy("copied here");
  const auto messages = sent.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], entry("device-entry-1", "from the phone", "android"));
  EXPECT_EQ(messages[1]["text"], "copied here");
  EXPECT_EQ(messages[1]["source"], "desktop");
  EXPECT_EQ(messages[1]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(current_clipboard_update(worker.bridge()).value(), messages[1].dump());
}

TEST_F(ClipboardBridgeTest, TheTextLastSeenIsNotWrittenAgainButStillShared) {
  desktop.copy("same");
  start(true);
  ASSERT_EQ(sent.wait_for(1).size(), 1u);
  EXPECT_EQ(apply("device-entry-2", "same"), std::nullopt);
  EXPECT_TRUE(desktop.writes().empty());
  const auto messages = sent.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], entry("device-entry-2", "same", "ios"));
}

TEST_F(ClipboardBridgeTest, DesktopCopiesAreSharedOnceAndOnlyWithConsent) {
  desktop.copy("before consent");
  start(false);
  EXPECT_EQ(apply("device-entry-3", "t"), "clipboard_sharing_disabled");
  EXPECT_FALSE(answer_of_one_pass());
  EXPECT_TRUE(sent.all().empty());
  EXPECT_TRUE(desktop.writes().empty());
  // Turning sharing on shares what the clipboard holds now; a copy too large is skipped.
  ASSERT_TRUE(set_clipboard_consent(worker.bridge(), true));
  ASSERT_EQ(sent.wait_for(1).size(), 1u);
  desktop.copy(std::string(262'145, 'x'));
  EXPECT_EQ(apply("device-entry-4", "marker"), std::nullopt);
  desktop.copy("after");
  const auto messages = sent.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["text"], "before consent");
  EXPECT_EQ(messages[0]["source"], "desktop");
  EXPECT_EQ(messages[1]["text"], "marker");
  EXPECT_EQ(messages[2]["text"], "after");
  // Off forgets the remembered entry and, at the next pass, the text last seen; on again shares
  // the current text anew.
  ASSERT_TRUE(set_clipboard_consent(worker.bridge(), false));
  EXPECT_EQ(current_clipboard_update(worker.bridge()).value(), std::nullopt);
  EXPECT_FALSE(answer_of_one_pass());
  ASSERT_TRUE(set_clipboard_consent(worker.bridge(), true));
  const auto again = sent.wait_for(4);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[3]["text"], "after");
  EXPECT_NE(again[3]["id"], messages[2]["id"]);
}

TEST_F(ClipboardBridgeTest, AFailedWriteIsUnavailableAndNotShared) {
  start(true);
  {
    std::lock_guard lock(desktop.board->mutex);
    desktop.board->fail_writes = true;
  }
  EXPECT_EQ(apply("device-entry-5", "lost"), "clipboard_unavailable");
  {
    std::lock_guard lock(desktop.board->mutex);
    desktop.board->fail_writes = false;
  }
  EXPECT_EQ(apply("device-entry-6", "kept"), std::nullopt);
  const auto messages = sent.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "kept");
  // The handle was closed after the failure and opened again for the next access.
  std::lock_guard lock(desktop.board->mutex);
  EXPECT_GE(desktop.board->opens, 2);
}

TEST_F(ClipboardBridgeTest, ALateAnswerIsUnavailableYetTheUpdateIsApplied) {
  start(true);
  desktop.hold_writes(true);
  EXPECT_EQ(apply("device-entry-7", "slow"), "clipboard_unavailable");
  desktop.hold_writes(false);
  const auto messages = sent.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], entry("device-entry-7", "slow", "ios"));
  EXPECT_EQ(desktop.writes(), std::vector<std::string>{"slow"});
}

TEST_F(ClipboardBridgeTest, AStoppedBridgeIsUnavailable) {
  start(true);
  worker.stop();
  worker.join();
  EXPECT_EQ(apply("device-entry-8", "t"), "clipboard_unavailable");
  ClipboardBridge never_started;
  ASSERT_TRUE(set_clipboard_consent(never_started, true));
  EXPECT_EQ(apply_remote_clipboard_update(never_started, "device-entry-9", "t", "ios").value(),
            "clipboard_unavailable");
}

}  // namespace
}  // namespace korvanet::clipboard
