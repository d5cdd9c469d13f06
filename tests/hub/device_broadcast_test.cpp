#include "hub/device_broadcast.hpp"

#include <gtest/gtest.h>

namespace korvanet::server {
namespace {

using Kind = Received<EnvelopePtr>::Kind;

std::vector<std::string> drain(DeviceReceiver& rx) {
  std::vector<std::string> out;
  for (auto item = rx.try_recv(); item.has_value(); item = rx.try_recv()) out.push_back(item.value->text);
  return out;
}

TEST(Envelope, AudienceIsReadOnceFromTheMessage) {
  struct Case {
    const char* text;
    std::optional<std::string> target;
    bool desktop_only, clipboard, patch, live, empty, pointer;
  };
  const Case cases[] = {
      {R"({"type":"x","targetToken":"phone"})", "phone", false, false, false, false, true, false},
      {R"({"type":"x","targetToken":5})", std::nullopt, false, false, false, false, true, false},
      {R"({"type":"x","desktopOnly":true,"targetToken":"phone"})", std::nullopt, true, false, false, false, true,
       false},
      {R"({"type":"x","desktopOnly":false,"targetToken":"phone"})", "phone", false, false, false, false, true, false},
      {R"({"type":"clipboard.update","text":"t"})", std::nullopt, false, true, false, false, true, false},
      {R"({"type":"state.patch","state":{"music":{},"lyrics":{}}})", std::nullopt, false, false, true, true, false,
       false},
      {R"({"type":"state.patch","state":{"music":{},"devices":[]}})", std::nullopt, false, false, true, false, false,
       false},
      {R"({"type":"state.patch","state":{"system":{}}})", std::nullopt, false, false, true, true, true, false},
      {R"({"type":"state.patch","state":[1]})", std::nullopt, false, false, true, false, true, false},
      {R"({"type":"state.patch"})", std::nullopt, false, false, true, false, true, false},
      {R"({"type":"computer.pointer","computerId":"A"})", std::nullopt, false, false, false, false, true, true},
      {R"(["targetToken","phone"])", std::nullopt, false, false, false, false, true, false},
      {"not json", std::nullopt, false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    const auto from_text = make_envelope(std::string(c.text));
    EXPECT_EQ(from_text.text, c.text);
    EXPECT_EQ(from_text.target_token, c.target) << c.text;
    EXPECT_EQ(from_text.desktop_only, c.desktop_only) << c.text;
    EXPECT_EQ(from_text.clipboard_update, c.clipboard) << c.text;
    EXPECT_EQ(from_text.state_patch, c.patch) << c.text;
    if (c.patch) {
      EXPECT_EQ(from_text.patch_only_live_parts, c.live) << c.text;
      EXPECT_EQ(from_text.patch_empty, c.empty) << c.text;
    }
    EXPECT_EQ(from_text.pointer_route.has_value(), c.pointer) << c.text;
    const auto parsed = nlohmann::json::parse(c.text, nullptr, false);
    if (parsed.is_discarded()) continue;
    const auto from_json = make_envelope(parsed);
    EXPECT_EQ(from_json.text, parsed.dump());
    EXPECT_EQ(from_json.target_token, from_text.target_token) << c.text;
    EXPECT_EQ(from_json.desktop_only, from_text.desktop_only) << c.text;
    EXPECT_EQ(from_json.pointer_route, from_text.pointer_route) << c.text;
  }
}

TEST(DeviceBroadcast, ASessionGetsBroadcastsAndItsOwnMessagesInSendOrder) {
  DeviceBroadcast broadcast;
  auto phone = broadcast.subscribe_device("phone");
  auto tablet = broadcast.subscribe_device("tablet");
  auto observer = broadcast.subscribe();
  const std::vector<std::string> sent = {
      R"({"n":1})", R"({"n":2,"targetToken":"phone"})", R"({"n":3,"targetToken":"tablet"})",
      R"({"n":4})", R"({"n":5,"targetToken":"phone"})", R"({"desktopOnly":true,"n":6,"targetToken":"phone"})",
  };
  for (const auto& t : sent) broadcast.send(t);
  EXPECT_EQ(drain(phone), (std::vector<std::string>{sent[0], sent[1], sent[3], sent[4], sent[5]}));
  EXPECT_EQ(drain(tablet), (std::vector<std::string>{sent[0], sent[2], sent[3], sent[5]}));
  std::vector<std::string> observed;
  for (auto item = observer.try_recv(); item.has_value(); item = observer.try_recv()) observed.push_back(item.value);
  EXPECT_EQ(observed, sent);
  EXPECT_EQ(broadcast.send(R"({"targetToken":"nobody"})"), 1u);  // the observer only
}

TEST(DeviceBroadcast, AFullDeviceQueueCutsOffThatDeviceAlone) {
  DeviceBroadcast broadcast(128, 128);
  auto flooded = broadcast.subscribe_device("phone");
  auto other = broadcast.subscribe_device("tablet");
  for (int i = 0; i < 129; ++i) broadcast.send(R"({"type":"error","targetToken":"phone"})");
  broadcast.send(R"({"type":"y"})");
  EXPECT_EQ(flooded.try_recv().kind, Kind::lagged);
  auto next = other.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next.value->text, R"({"type":"y"})");
  EXPECT_EQ(other.try_recv().kind, Kind::empty);
}

TEST(DeviceBroadcast, ClosesAfterTheLastHandleOnceEverythingIsRead) {
  std::optional<DeviceBroadcast> broadcast(std::in_place);
  auto rx = broadcast->subscribe_device("phone");
  broadcast->send(R"({"n":1})");
  broadcast->send(R"({"n":2,"targetToken":"phone"})");
  auto copy = *broadcast;
  broadcast.reset();
  EXPECT_EQ(rx.try_recv().value->text, R"({"n":1})");
  copy.send(R"({"n":3})");
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{R"({"n":2,"targetToken":"phone"})", R"({"n":3})"}));
  EXPECT_EQ(rx.try_recv().kind, Kind::closed);
}

TEST(DeviceBroadcast, ADevicesQueueGoesWithItsLastSession) {
  DeviceBroadcast broadcast;
  std::optional<DeviceReceiver> first(broadcast.subscribe_device("computer"));
  std::optional<DeviceReceiver> second(broadcast.subscribe_device("computer"));
  auto other = broadcast.subscribe_device("phone");
  EXPECT_EQ(broadcast.send(R"({"n":1,"targetToken":"computer"})"), 2u);
  EXPECT_EQ(broadcast.device_queue_count(), 2u);
  first.reset();
  EXPECT_EQ(broadcast.device_queue_count(), 2u);
  // A moved receiver keeps the queue; only the end of the last session frees it.
  DeviceReceiver moved = std::move(*second);
  second.reset();
  EXPECT_EQ(broadcast.device_queue_count(), 2u);
  EXPECT_EQ(drain(moved), (std::vector<std::string>{R"({"n":1,"targetToken":"computer"})"}));
  { auto gone = std::move(moved); }
  EXPECT_EQ(broadcast.device_queue_count(), 1u);
  EXPECT_EQ(broadcast.send(R"({"n":2,"targetToken":"computer"})"), 0u);
  // A later session starts from an empty queue.
  auto again = broadcast.subscribe_device("computer");
  EXPECT_EQ(again.try_recv().kind, Kind::empty);
}

TEST(DeviceBroadcast, ADevicesQueueIsBoundedInBytesOfWhatIsUnread) {
  constexpr std::size_t kBound = 1000;
  const auto message = [](std::size_t bytes, int n) {
    std::string text = R"({"n":)" + std::to_string(n) + R"(,"targetToken":"computer","x":")";
    text += std::string(bytes - text.size() - 2, 'x') + R"("})";
    return text;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool read_each;              // the session reads after every send
    std::uint64_t missed;        // 0: no lag reported
    std::vector<int> remaining;  // what the session reads after the lag report
  };
  const Case cases[] = {
      {"within the bound", {300, 300, 300}, false, 0, {0, 1, 2}},
      {"past the bound the oldest go", {300, 300, 300, 300}, false, 1, {1, 2, 3}},
      {"one message above the bound is kept alone", {5000}, false, 0, {0}},
      {"and goes for the next", {5000, 100}, false, 1, {1}},
      {"what was read no longer counts", {300, 300, 300, 300, 300, 300}, true, 0, {}},
  };
  for (const auto& c : cases) {
    DeviceBroadcast broadcast(128, 128, kBound);
    auto rx = broadcast.subscribe_device("computer");
    std::vector<int> got;
    bool lagged = false;
    const auto read_all = [&] {
      for (auto item = rx.try_recv(); item.kind != Kind::empty; item = rx.try_recv()) {
        if (item.kind == Kind::lagged) {
          lagged = true;
          EXPECT_EQ(item.missed, c.missed) << c.name;
          continue;
        }
        got.push_back(nlohmann::json::parse(item.value->text).at("n").get<int>());
      }
    };
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      broadcast.send(message(c.sizes[i], static_cast<int>(i)));
      if (c.read_each) read_all();
    }
    if (c.read_each) {
      EXPECT_FALSE(lagged) << c.name;
      EXPECT_EQ(got.size(), c.sizes.size()) << c.name;
      continue;
    }
    read_all();
    EXPECT_EQ(lagged, c.missed > 0) << c.name;
    EXPECT_EQ(got, c.remaining) << c.name;
  }
}

TEST(DeviceBroadcast, ADevicesPatchThatANewerOneFollowsIsSkipped) {
  const std::string devices_a = R"({"state":{"devices":[{"id":"a"}]},"type":"state.patch"})";
  const std::string devices_b = R"({"state":{"devices":[{"id":"b"}]},"type":"state.patch"})";
  const std::string music = R"({"state":{"music":{}},"type":"state.patch"})";
  const std::string with_music = R"({"state":{"devices":[],"music":{}},"type":"state.patch"})";
  const std::string addressed = R"({"state":{"devices":[]},"targetToken":"phone","type":"state.patch"})";
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {{devices_a, music, devices_b}, {music, devices_b}},
      {{devices_a, devices_b, music}, {devices_b, music}},
      {{devices_b}, {devices_b}},
      // Only a patch of the whole list alone, for everyone, stands for an older one.
      {{devices_a, with_music}, {devices_a, with_music}},
      {{devices_a, addressed}, {devices_a, addressed}},
      {{addressed, devices_a}, {addressed, devices_a}},
  };
  for (const auto& c : cases) {
    DeviceBroadcast broadcast;
    auto rx = broadcast.subscribe_device("phone");
    for (const auto& t : c.sent) broadcast.send(t);
    EXPECT_EQ(drain(rx), c.received) << c.sent.front();
  }
  // A patch already taken is not called back; one read before the newer came is delivered.
  DeviceBroadcast broadcast;
  auto rx = broadcast.subscribe_device("phone");
  broadcast.send(devices_a);
  EXPECT_EQ(drain(rx), std::vector<std::string>{devices_a});
  broadcast.send(devices_b);
  EXPECT_EQ(drain(rx), std::vector<std::string>{devices_b});
}

TEST(BroadcastReceiver, HasNewsForItemsAndTheCloseOnly) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  EXPECT_FALSE(rx.has_news());
  tx->send(1);
  EXPECT_TRUE(rx.has_news());
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_FALSE(rx.has_news());
  tx.reset();
  EXPECT_TRUE(rx.has_news());
  EXPECT_EQ(rx.try_recv().kind, Received<int>::Kind::closed);
}

}  // namespace
}  // namespace korvanet::server
