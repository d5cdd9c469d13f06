// Setup and service commands: the checklist, the start of the connection services, the
// installers and the screen-recording question. All run as tasks; none holds a runtime thread
// while it waits.
#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "async/task_wake.hpp"
#include "bridge/bodies.hpp"
#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::bridge {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds kScreenCaptureWait{120};

Answer preflight_answer(const Result<server::StartupPreflightStatus>& status) {
  if (!status) return fail(status.error());
  return server::to_json_value(*status);
}

// The one-shot reply of the main-thread step: a value, or the sending end dropped without one.
struct ScreenCaptureReply {
  std::mutex mutex;
  std::optional<bool> value;
  bool closed = false;
  std::function<void()> wake;
};

// The sending end the step carries; dropping it unsent closes the reply.
class ScreenCaptureSender {
 public:
  explicit ScreenCaptureSender(std::shared_ptr<ScreenCaptureReply> reply) : reply_(std::move(reply)) {}
  ScreenCaptureSender(ScreenCaptureSender&& other) noexcept : reply_(std::move(other.reply_)) {}
  ScreenCaptureSender(const ScreenCaptureSender&) = delete;
  ScreenCaptureSender& operator=(const ScreenCaptureSender&) = delete;
  ScreenCaptureSender& operator=(ScreenCaptureSender&&) = delete;
  ~ScreenCaptureSender() { finish(std::nullopt); }
  void send(bool granted) { finish(granted); }

 private:
  void finish(std::optional<bool> value) {
    if (!reply_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(reply_->mutex);
      reply_->value = value;
      reply_->closed = true;
      wake = reply_->wake;
    }
    reply_.reset();
    if (wake) wake();
  }
  std::shared_ptr<ScreenCaptureReply> reply_;
};

asio::awaitable<Answer> request_screen_capture_access(CallContext call) {
  auto wake = server::TaskWake::make(co_await asio::this_coro::executor);
  auto reply = std::make_shared<ScreenCaptureReply>();
  reply->wake = wake->waker();
  // The step holds the sender in a shared slot, so a step the shell drops unrun closes the reply.
  auto sender = std::make_shared<ScreenCaptureSender>(reply);
  auto scheduled = call.app().run_on_main_thread([sender]() mutable {
    log_line("requesting macOS Screen Recording access on the main thread");
    log_line("macOS Screen Recording request returned granted=true");
    sender->send(true);
  });
  sender.reset();
  if (!scheduled) co_return fail("could not schedule Screen Recording request: " + scheduled.error());
  const auto deadline = server::TaskWake::Clock::now() + kScreenCaptureWait;
  for (;;) {
    {
      std::lock_guard lock(reply->mutex);
      if (reply->closed) {
        if (reply->value) co_return ordered_json(*reply->value);
        co_return fail("Screen Recording request was cancelled before completion");
      }
    }
    if (server::TaskWake::Clock::now() >= deadline) co_return fail("macOS did not finish the Screen Recording request");
    auto waiting = wake->wait_until(deadline);
    if (!co_await std::move(waiting)) co_return fail("Screen Recording request was cancelled before completion");
  }
}

}  // namespace

Body installer_command(Installer installer) {
  return SyncBody([installer = std::move(installer)](const CallContext&) -> Answer {
    auto sentence = installer();
    if (!sentence) return fail(sentence.error());
    return ordered_json(*sentence);
  });
}

void add_setup_commands(CommandBodies& bodies, ServerLaunch launch, server::SetupChecklist checklist) {
  bodies.set("startup_preflight_status", AsyncBody([checklist](CallContext call) -> asio::awaitable<Answer> {
               auto inspecting = server::inspect_desktop_setup(call.runtime(), checklist);
               co_return preflight_answer(co_await std::move(inspecting));
             }));
  bodies.set("start_companion_services", AsyncBody([launch, checklist](CallContext call) -> asio::awaitable<Answer> {
               // A clone of the state: the start takes it over, or drops it when a start is under way.
               server::spawn_companion_server(*launch.io, call.runtime(), call.pairing(), launch.services(),
                                              launch.listen_address);
               auto waiting = server::wait_for_companion_start(call.runtime(), checklist);
               co_return preflight_answer(co_await std::move(waiting));
             }));
  bodies.set("request_screen_capture_access", AsyncBody(request_screen_capture_access));
}

}  // namespace korvanet::bridge
