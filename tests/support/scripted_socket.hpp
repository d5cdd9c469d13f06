// A device connection driven by a script: every incoming frame has already arrived, writes are
// recorded and can be made to fail.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "async/task_wake.hpp"
#include "net/ws/device_socket.hpp"

namespace korvanet::server::testing {

struct Written {
  char kind;  // 't' text, 'b' binary, 'c' close
  std::string data;
};

class ScriptedSocket : public DeviceSocket {
 public:
  std::deque<IncomingFrame> incoming;
  std::vector<Written> written;
  bool fail_writes = false;
  int closes = 0;
  bool aborted = false;
  bool held = false;           // hold_writes
  std::vector<int> held_runs;  // writes in each held period, as it is released
  // When set, the connection stays open once the script is read, until this side closes it.
  std::shared_ptr<TaskWake> open_until_closed;

  void arrive_text(std::string text) { incoming.push_back({IncomingFrame::Kind::text, std::move(text)}); }
  void arrive_binary(std::vector<std::uint8_t> bytes) {
    incoming.push_back({IncomingFrame::Kind::binary, std::string(bytes.begin(), bytes.end())});
  }

  boost::asio::awaitable<IncomingFrame> read() override {
    while (incoming.empty() && open_until_closed && closes == 0 && !aborted) {
      auto waiting = open_until_closed->wait_until();
      co_await std::move(waiting);
    }
    if (incoming.empty()) co_return IncomingFrame{};
    co_return pop();
  }
  std::optional<IncomingFrame> try_read() override {
    if (incoming.empty()) return std::nullopt;
    return pop();
  }
  boost::asio::awaitable<bool> write_text(std::string text) override {
    if (held) ++held_runs.back();
    written.push_back({'t', std::move(text)});
    co_return !fail_writes;
  }
  boost::asio::awaitable<bool> write_binary(SharedBytes packet) override {
    written.push_back({'b', std::string(packet->begin(), packet->end())});
    co_return !fail_writes;
  }
  boost::asio::awaitable<bool> write_close() override {
    written.push_back({'c', ""});
    co_return !fail_writes;
  }
  boost::asio::awaitable<void> close_connection() override {
    ++closes;
    if (open_until_closed) open_until_closed->notify();
    co_return;
  }
  void hold_writes(bool hold) override {
    if (hold && !held) held_runs.push_back(0);
    held = hold;
  }
  void abort_transport() override {
    aborted = true;
    if (open_until_closed) open_until_closed->notify();
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& w : written) {
      if (w.kind == 't') out.push_back(w.data);
    }
    return out;
  }
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts()) out.push_back(nlohmann::json::parse(t));
    return out;
  }

 private:
  IncomingFrame pop() {
    IncomingFrame f = std::move(incoming.front());
    incoming.pop_front();
    return f;
  }
};

}  // namespace korvanet::server::testing
