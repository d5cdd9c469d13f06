#include "cable/android_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "cable/frame.hpp"
#include "cable/status.hpp"
#include "cable_harness.hpp"
#include "fake_usb.hpp"
#include "hub/dispatcher.hpp"
#include "hub/trackpad_activity.hpp"
#include "support/eventually.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::cable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeBackend;
using testing::FakeClock;
using testing::FakeHandle;

constexpr const char* kToken = "android-token";

using korvanet::testing::eventually;

std::string frame(std::string_view payload) { return testing::frame_bytes(payload); }

TEST(UsbErrorText, MapsLibusbCodesAndOurMalformedDescriptor) {
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "Input/Output Error"},
      {-2, "Invalid parameter"},
      {-3, "Access denied (insufficient permissions)"},
      {-4, "No such device (it may have been disconnected)"},
      {-5, "Entity not found"},
      {-6, "Resource busy"},
      {-7, "Operation timed out"},
      {-8, "Overflow"},
      {-9, "Pipe error"},
      {-10, "System call interrupted (perhaps due to signal)"},
      {-11, "Insufficient memory"},
      {-12, "Operation not supported or unimplemented on this platform"},
      {-13, "Other error"},
      {-99, "Other error"},
      {kUsbErrorMalformedDescriptor, "Malformed descriptor"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(usb_error_text(code), text) << code;
}

TEST(AccessoryDevices, TellsAccessoriesAndCandidatesApart) {
  EXPECT_TRUE(is_android_accessory({0x18D1, 0x2D00, 0, 1}));
  EXPECT_TRUE(is_android_accessory({0x18D1, 0x2D05, 0, 1}));
  EXPECT_FALSE(is_android_accessory({0x18D1, 0x2D02, 0, 1}));
  EXPECT_FALSE(is_android_accessory({0x18D1, 0x2D03, 0, 1}));
  EXPECT_FALSE(is_android_accessory({0x18D2, 0x2D00, 0, 1}));

  struct Case {
    const char* name;
    std::shared_ptr<testing::FakeDevice> device;
    bool candidate;
  };
  UsbConfigInfo mtp;
  mtp.interfaces.push_back({{UsbAltSetting{0, 6, 1, 1, {}}}});
  UsbConfigInfo adb_after_empty;
  adb_after_empty.interfaces.push_back({});  // no alternate settings: the walk stops here
  adb_after_empty.interfaces.push_back({{UsbAltSetting{1, 0xFF, 0x42, 1, {}}}});
  UsbConfigInfo wrong_protocol;
  wrong_protocol.interfaces.push_back({{UsbAltSetting{0, 0xFF, 0x42, 2, {}}}});
  const std::vector<Case> cases = {
      {"adb interface", testing::candidate_phone(2), true},
      {"accessory product 0x2D02 of Google", testing::candidate_phone(3, 0x18D1, 0x2D02), true},
      {"Apple", testing::candidate_phone(4, 0x05AC), false},
      {"hub class", testing::candidate_phone(5, 0x22B8, 1, 9), false},
      {"image class",
       std::make_shared<testing::FakeDevice>(1, 6, UsbDeviceDescriptor{0x04E8, 1, 0, 0},
                                             std::vector<UsbConfigInfo>{mtp}),
       true},
      {"interface after one without settings",
       std::make_shared<testing::FakeDevice>(1, 7, UsbDeviceDescriptor{0x04E8, 1, 0, 0},
                                             std::vector<UsbConfigInfo>{adb_after_empty}),
       false},
      {"vendor interface of another protocol",
       std::make_shared<testing::FakeDevice>(1, 8, UsbDeviceDescriptor{0x04E8, 1, 0, 0},
                                             std::vector<UsbConfigInfo>{wrong_protocol}),
       false},
      {"no configuration",
       std::make_shared<testing::FakeDevice>(1, 9, UsbDeviceDescriptor{0x04E8, 1, 0, 0}, std::vector<UsbConfigInfo>{}),
       false},
  };
  for (const auto& c : cases) {
    auto descriptor = c.device->device_descriptor();
    EXPECT_EQ(is_accessory_candidate(*c.device, *descriptor), c.candidate) << c.name;
  }
  EXPECT_EQ(usb_device_key(*testing::candidate_phone(17)), "1:17");
}

TEST(AccessoryMode, SendsGetProtocolTheSixStringsAndStartInOrder) {
  auto phone = testing::candidate_phone(2);
  ASSERT_TRUE(start_accessory_mode(*phone, "https://example.test/android"));
  const auto& controls = phone->handle->controls;
  ASSERT_EQ(controls.size(), 8u);
  EXPECT_EQ(controls[0].request_type, 0xC0);
  EXPECT_EQ(controls[0].request, 51);
  EXPECT_EQ(controls[0].data.size(), 2u);
  const std::vector<std::string> strings = {
      "QOLT", "Korvanet", "Korvanet direct USB control", "1.0", "https://example.test/android", "korvanet-desktop"};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const auto& sent = controls[1 + i];
    EXPECT_EQ(sent.request_type, 0x40);
    EXPECT_EQ(sent.request, 52);
    EXPECT_EQ(sent.value, 0);
    EXPECT_EQ(sent.index, i);
    EXPECT_EQ(sent.data, strings[i] + std::string(1, '\0'));
  }
  EXPECT_EQ(controls[7].request_type, 0x40);
  EXPECT_EQ(controls[7].request, 53);
  EXPECT_EQ(controls[7].data, "");
  for (const auto& c : controls) {
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.timeout_ms, 1000u);
  }
}

TEST(AccessoryMode, FailuresAndPhonesWithoutTheProtocol) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeDevice&)> script;
    std::optional<std::string> error;
    std::size_t controls;
  };
  const std::vector<Case> cases = {
      {"protocol 0", [](auto& d) { d.handle->protocol_reply = std::string(2, '\0'); }, std::nullopt, 1},
      {"one-byte reply", [](auto& d) { d.handle->protocol_reply = "\x02"; }, std::nullopt, 1},
      {"open refused", [](auto& d) { d.open_code = -3; }, "Access denied (insufficient permissions)", 0},
      {"protocol read fails", [](auto& d) { d.handle->protocol_code = -9; }, "reading AOA protocol failed: Pipe error",
       1},
      {"third string fails", [](auto& d) { d.handle->fail_string_index = 3; },
       "sending AOA identity field 3 failed: Pipe error", 5},
      {"start fails", [](auto& d) { d.handle->start_code = -4; },
       "starting AOA accessory mode failed: No such device (it may have been disconnected)", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = testing::candidate_phone(2);
    c.script(*phone);
    const auto result = start_accessory_mode(*phone, "u");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_EQ(phone->handle->controls.size(), c.controls);
  }
}

TEST(AccessoryMode, OneShotAsksAtMostFourPhonesThenPollsForAnAccessory) {
  FakeBackend usb;
  FakeClock clock;
  for (std::uint8_t a = 2; a < 8; ++a) usb.devices.push_back(testing::candidate_phone(a));
  usb.devices.push_back(testing::candidate_phone(9, 0x05AC));
  request_accessory_mode_on_connected_devices(usb, clock, "u");
  int asked = 0;
  for (const auto& d : usb.devices) asked += d->opens;
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(usb.lists, 1 + 40);  // no accessory ever appears
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(40, 200ms));
}

TEST(FrameReassembly, FramesSplitAcrossReadsAndSeveralInOneRead) {
  auto [sender, receiver] = make_payload_channel(128, kMaxUsbFrameLength);
  AndroidFrameReassembler frames;
  std::atomic<bool> stopping{false};
  const auto feed = [&](const std::string& bytes) {
    return frames.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), sender, stopping);
  };
  const std::string three = frame("one") + frame("two") + frame("three");
  EXPECT_EQ(feed(three), AndroidFrameReassembler::Outcome::more);
  const std::string split = frame(std::string(70000, 'x'));
  EXPECT_EQ(feed(split.substr(0, 2)), AndroidFrameReassembler::Outcome::more);  // the prefix split too
  EXPECT_EQ(feed(split.substr(2, 65536)), AndroidFrameReassembler::Outcome::more);
  EXPECT_EQ(feed(split.substr(65538)), AndroidFrameReassembler::Outcome::more);
  std::vector<std::size_t> sizes;
  for (Payload p; receiver.try_recv(p) == ChannelRead::value;) sizes.push_back(p.size());
  EXPECT_THAT(sizes, ElementsAre(3u, 3u, 5u, 70000u));
}

TEST(FrameReassembly, LengthBounds) {
  const std::vector<std::pair<std::uint32_t, AndroidFrameReassembler::Outcome>> cases = {
      {0, AndroidFrameReassembler::Outcome::invalid},
      {kMaxUsbFrameLength + 1, AndroidFrameReassembler::Outcome::invalid},
      {kMaxUsbFrameLength, AndroidFrameReassembler::Outcome::more},
  };
  for (const auto& [length, outcome] : cases) {
    auto [sender, receiver] = make_payload_channel(128, kMaxUsbFrameLength);
    AndroidFrameReassembler frames;
    std::atomic<bool> stopping{false};
    const std::uint8_t prefix[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                    std::uint8_t(length)};
    EXPECT_EQ(frames.feed(prefix, sender, stopping), outcome) << length;
  }
}

TEST(FrameReassembly, LongFramesBeforeAcceptanceAreSkippedAsTheyArrive) {
  auto [sender, receiver] = make_payload_channel(128, kUnauthenticatedFrameLimit);
  AndroidFrameReassembler frames;
  std::atomic<bool> stopping{false};
  const std::string big = frame(std::string(200000, 'b'));
  const std::string bytes = big + frame("after");
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const auto part = bytes.substr(at, 65536);
    EXPECT_EQ(frames.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), sender, stopping),
              AndroidFrameReassembler::Outcome::more);
  }
  Payload p;
  ASSERT_EQ(receiver.try_recv(p), ChannelRead::value);
  EXPECT_EQ(std::string(p.begin(), p.end()), "after");
  EXPECT_EQ(receiver.try_recv(p), ChannelRead::empty);
}

TEST(FrameReassembly, ALongFrameBehindTheFirstWaitsForTheSessionsAnswer) {
  enum class Answer { accepted, pairing, gone };
  const std::string big(200000, 'b');
  const std::string bytes = frame("hello") + frame(big) + frame("two");
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"accepted: read", Answer::accepted, {"hello", big, "two"}},
      {"pairing: skipped", Answer::pairing, {"hello", "two"}},
      {"session gone: never read", Answer::gone, {"hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_payload_channel(128, kUnauthenticatedFrameLimit);
    std::optional<PayloadReceiver> rx(std::move(receiver));
    std::vector<std::string> payloads;
    std::thread session([&] {
      const auto first = rx->recv_blocking();
      ASSERT_TRUE(first);
      payloads.emplace_back(first->begin(), first->end());
      if (c.answer == Answer::gone) rx.reset();
      if (c.answer == Answer::accepted) rx->set_frame_limit(kMaxUsbFrameLength);
      if (c.answer == Answer::pairing) rx->skip_long_frames();
    });
    AndroidFrameReassembler frames;
    std::atomic<bool> stopping{false};
    auto outcome = AndroidFrameReassembler::Outcome::more;
    for (std::size_t at = 0; at < bytes.size() && outcome == AndroidFrameReassembler::Outcome::more; at += 65536) {
      const auto part = bytes.substr(at, 65536);
      outcome =
          frames.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), sender, stopping);
    }
    session.join();
    EXPECT_EQ(outcome, c.answer == Answer::gone ? AndroidFrameReassembler::Outcome::session_gone
                                                : AndroidFrameReassembler::Outcome::more);
    for (Payload p; rx && rx->try_recv(p) == ChannelRead::value;) payloads.emplace_back(p.begin(), p.end());
    EXPECT_EQ(payloads, c.expected);
  }
}

TEST(AndroidWriter, WritesEachFrameInChunksOfAtMost16KiBWithinItsDeadline) {
  FakeClock clock;
  FakeHandle handle;
  handle.clock = &clock;
  auto [sender, receiver] = make_payload_channel(128, kMaxUsbFrameLength);
  ASSERT_TRUE(sender.send_blocking(Payload(40000, 7)));
  ASSERT_TRUE(sender.send_blocking(Payload{'{', '}'}));
  sender = PayloadSender(nullptr);
  EXPECT_TRUE(android_usb_writer_thread(handle, 0x02, std::move(receiver), clock));
  EXPECT_THAT(handle.out_chunks, ElementsAre(16384u, 16384u, 7236u, 6u));
  // The time left until the frame's deadline: 2 s + 40,000 bytes at 2 MiB/s (19 ms).
  EXPECT_EQ(handle.out_timeouts[0], 2019u);
  EXPECT_EQ(handle.out_timeouts[3], 2000u);
  EXPECT_THAT(handle.written_frames(), ElementsAre(std::string(40000, 7), "{}"));
}

TEST(AndroidWriter, PartialTransfersAdvanceAndFailuresNameTheFrame) {
  struct Case {
    const char* name;
    std::function<void(FakeHandle&)> script;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a transfer that times out after moving bytes goes on", [](auto& h) { h.out_accepts = 1000; }, std::nullopt},
      {"a stalled cable", [](auto& h) { h.stall = true; },
       "writing 40000-byte Android USB frame to endpoint 0x02 failed: Operation timed out"},
      {"nothing moved and no error", [](auto& h) { h.zero_without_error = true; },
       "writing 40000-byte Android USB frame to endpoint 0x02 failed: Input/Output Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeHandle handle;
    handle.clock = &clock;
    c.script(handle);
    auto [sender, receiver] = make_payload_channel(128, kMaxUsbFrameLength);
    ASSERT_TRUE(sender.send_blocking(Payload(40000, 1)));
    sender = PayloadSender(nullptr);
    const auto result = android_usb_writer_thread(handle, 0x02, std::move(receiver), clock);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(handle.written_frames(), std::vector<std::string>{std::string(40000, 1)});
    }
  }
}

class AndroidTransportTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices[kToken] = security::Device{"a", "Pixel", "android", "t", {}, {}, {}};
    ASSERT_TRUE(app.subsystems->provide(board));
    auto dispatcher = std::make_shared<server::Dispatcher>();
    dispatcher->install("client.hello", [](server::HandlerContext) -> asio::awaitable<void> { co_return; });
    app.dispatcher = dispatcher;
    usb = std::make_shared<FakeBackend>();
    clock = std::make_shared<FakeClock>();
  }

  AndroidTransportOptions options() {
    AndroidTransportOptions o;
    o.usb = usb;
    o.clock = clock;
    o.accessory_uri = "https://example.test/android";
    o.session.tick = 50ms;
    o.session.hello_limit = 5s;
    o.session.input_diagnostics = false;
    return o;
  }

  std::unique_ptr<AndroidWatcher> watcher() {
    return std::make_unique<AndroidWatcher>(server::clone_app_state(app), runtime().io().get_executor(), options());
  }

  static server::Runtime& runtime() {
    static server::Runtime r;  // the cable sessions and their pairing calls
    return r;
  }

  std::shared_ptr<UsbStatusBoard> board = std::make_shared<UsbStatusBoard>();
  std::shared_ptr<FakeBackend> usb;
  std::shared_ptr<FakeClock> clock;
};

TEST_F(AndroidTransportTest, CandidatePhonesAreAskedAtMostOnceIn15Seconds) {
  auto phone = testing::candidate_phone(2);
  usb->devices = {phone};
  auto w = watcher();
  EXPECT_TRUE(w->pass());  // scans at once, then waits 2 s
  EXPECT_EQ(phone->opens, 1);
  EXPECT_EQ(phone->handle->controls.size(), 8u);
  for (int i = 0; i < 6; ++i) w->pass();  // 12 s more
  EXPECT_EQ(phone->opens, 1);
  w->pass();  // 14 s after the request the scan still skips it; the next one asks again
  w->pass();
  EXPECT_EQ(phone->opens, 2);
  EXPECT_THAT(clock->sleeps(), ::testing::Each(2000ms));
}

TEST_F(AndroidTransportTest, FailedRequestsAndEnumerationAreRecorded) {
  auto phone = testing::candidate_phone(2);
  phone->handle->protocol_code = -9;
  usb->devices = {phone};
  auto w = watcher();
  w->pass();
  EXPECT_EQ(board->usb_connection_status().android_last_error, "reading AOA protocol failed: Pipe error");
  usb->list_code = -1;
  w->pass();
  EXPECT_EQ(board->usb_connection_status().android_last_error, "USB device enumeration unavailable");
}

TEST_F(AndroidTransportTest, TrackpadUseHoldsBackTheSwitchUnlessASecondScreenAsked) {
  auto phone = testing::candidate_phone(2);
  auto w = watcher();
  w->pass();  // the first scan counts as forced
  usb->devices = {phone, testing::accessory(5)};
  ASSERT_TRUE(server::mark_trackpad_activity(app, clock->now()));
  w->pass();
  EXPECT_EQ(phone->opens, 0);
  EXPECT_EQ(w->active()->lock_or_fatal()->count("1:5"), 1u);  // an accessory still gets its transport

  // The window: open for 90 s, closed by the first look at or after its end.
  request_android_accessory_for_second_screen(app, clock->now());
  EXPECT_TRUE(android_accessory_request_pending(app, clock->now() + 89s));
  ASSERT_TRUE(server::mark_trackpad_activity(app, clock->now()));
  w->pass();
  EXPECT_EQ(phone->opens, 1);
  EXPECT_FALSE(android_accessory_request_pending(app, clock->now() + 90s));
  EXPECT_FALSE(app.android_accessory_request->lock_or_fatal()->has_value());
}

TEST_F(AndroidTransportTest, AnAccessoryGetsItsInterfaceASessionAndEndsWhenUnplugged) {
  auto device = testing::accessory(5);
  usb->devices = {device};
  auto w = watcher();
  w->pass();
  EXPECT_EQ(w->active()->lock_or_fatal()->count("1:5"), 1u);
  w->pass();  // the same accessory gets no second thread
  auto& handle = *device->handle;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handle.mutex_);
    return handle.claimed.size() == 1;
  }));
  EXPECT_EQ(handle.claimed[0], 1);
  EXPECT_EQ(device->opens, 1);

  // The hello arrives split across two 20 ms reads; the session answers with its snapshot.
  const std::string hello = frame(nlohmann::json{{"type", "client.hello"}, {"token", kToken}}.dump());
  handle.push_read({hello.substr(0, 3)});
  handle.push_read({hello.substr(3)});
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : handle.written_frames()) {
      if (f.find("\"state.snapshot\"") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return board->usb_connection_status().android_active_connections == 1; }));
  // The fast lane is offered right after the acceptance.
  EXPECT_TRUE(eventually([&] {
    for (const auto& f : handle.written_frames()) {
      if (f.find("\"transport.ready\"") != std::string::npos) return true;
    }
    return false;
  }));
  for (auto chunk : handle.out_chunks) EXPECT_LE(chunk, 16384u);

  // Unplugged: the next read fails and the transport ends with the reader's text.
  handle.push_read({"", kUsbErrorNoDevice});
  ASSERT_TRUE(eventually([&] { return w->active()->lock_or_fatal()->empty(); }));
  EXPECT_EQ(board->usb_connection_status().android_last_error,
            "reading Android USB input endpoint 0x81 failed: No such device (it may have been disconnected)");
  ASSERT_TRUE(eventually([&] { return board->usb_connection_status().android_active_connections == 0; }));
  {
    std::lock_guard lock(handle.mutex_);
    EXPECT_EQ(handle.released, std::vector<int>{1});
  }

  // Still listed: the next scan starts a new transport.
  w->pass();
  EXPECT_TRUE(eventually([&] { return device->opens == 2; }));
}

TEST_F(AndroidTransportTest, TransportFailuresEndOnlyThatAccessory) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<testing::FakeDevice>()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no vendor interface",
       [] {
         UsbConfigInfo config;
         config.interfaces.push_back({{UsbAltSetting{0, 0xFF, 0xFF, 0, {{0x81, 2}}}}});  // no OUT endpoint
         return std::make_shared<testing::FakeDevice>(1, 5, UsbDeviceDescriptor{kAoaVendorId, 0x2D00, 0, 0},
                                                      std::vector<UsbConfigInfo>{config});
       },
       "AOA interface unavailable"},
      {"claim refused",
       [] {
         auto d = testing::accessory(5);
         d->handle->claim_code = -6;
         return d;
       },
       "claiming AOA interface 1 failed: Resource busy"},
      {"open refused",
       [] {
         auto d = testing::accessory(5);
         d->open_code = -3;
         return d;
       },
       "Access denied (insufficient permissions)"},
      {"bad frame length",
       [] {
         auto d = testing::accessory(5);
         d->handle->push_read({std::string(4, '\0')});
         return d;
       },
       "invalid Android USB frame length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usb->devices = {c.make()};
    auto w = watcher();
    w->pass();
    ASSERT_TRUE(eventually([&] { return w->active()->lock_or_fatal()->empty(); }));
    EXPECT_EQ(board->usb_connection_status().android_last_error, c.error);
  }
}

TEST_F(AndroidTransportTest, AStalledWriteEndsTheTransport) {
  auto device = testing::accessory(5);
  device->handle->clock = clock.get();
  device->handle->stall = true;
  usb->devices = {device};
  auto w = watcher();
  w->pass();
  const std::string hello = frame(nlohmann::json{{"type", "client.hello"}, {"token", kToken}}.dump());
  device->handle->push_read({hello});
  ASSERT_TRUE(eventually([&] { return w->active()->lock_or_fatal()->empty(); }));
  const auto error = board->usb_connection_status().android_last_error;
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, ::testing::MatchesRegex("writing [0-9]+-byte Android USB frame to endpoint 0x02 failed: "
                                              "Operation timed out"));
}

TEST(Libusb, InitialisesAndRegistersHotplugWithoutDevices) {
  const auto usb = libusb_backend();
  ASSERT_NE(usb, nullptr);
  EXPECT_TRUE(usb->list_devices().has_value());
  if (!usb->has_hotplug()) GTEST_SKIP() << "this libusb has no hot-plug support";
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto registration = register_android_hotplug(*usb, flag);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->handle_events(10ms), 0);
  EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace korvanet::cable
