#include "server/server_start.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task_scope.hpp"
#include "common/diagnostics.hpp"
#include "net/http/http_connection.hpp"
#include "net/tls/tls_config.hpp"
#include "net/udp/socket_address.hpp"
#include "platform/process_limits.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_loopback_address(const asio::ip::address& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

// The main listener from its address text.
Result<tcp::acceptor> bind_main_address(const asio::any_io_executor& executor, const std::string& listen_address) {
  const auto listen = parse_socket_address(listen_address);
  if (!listen) return fail("invalid socket address syntax");
  return bind_listener(executor, {listen->ip, listen->port});
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::no_descriptors ||
         ec.value() == ENFILE;
}

// Accepts until the task is cancelled (success) or accepting fails for good (its error).
asio::awaitable<Status> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<TaskScope> scope,
                                           HttpServeContext context, std::shared_ptr<asio::ssl::context> tls) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return Status{};
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return fail(ec.message());
      // Out of descriptors or memory: give the system a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      auto [wait_error] = co_await pause.async_wait(kTuple);
      if (wait_error) co_return Status{};
      continue;
    }
    // Refused here, before any task or buffer exists for it: the socket closes as it goes.
    auto slot = admit_connection(context, socket);
    if (!slot) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      scope->spawn(serve_tls_connection(std::move(socket), tls, context, std::move(*slot)));
    } else {
      scope->spawn(serve_plain_connection(std::move(socket), context, std::move(*slot)));
    }
  }
}

asio::awaitable<void> secure_listener_task(std::shared_ptr<asio::ssl::context> tls, tcp::acceptor listener,
                                           HttpServeContext context, std::shared_ptr<TaskScope> scope) {
  // Arguments are bound before the await: g++ 12 mishandles temporaries of an awaited call when the
  // frame is destroyed while suspended.
  auto serving = accept_connections(listener, std::move(scope), std::move(context), std::move(tls));
  auto served = co_await std::move(serving);
  if (!served) log_line("[sablecrest] secure companion listener failed: " + served.error());
}

// Binds `endpoint` and drops whatever arrives. None when the task was cancelled, else the error.
asio::awaitable<std::optional<std::string>> drain_datagrams(udp::endpoint endpoint) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) co_return ec.message();
  std::array<unsigned char, 2048> buffer{};
  for (;;) {
    udp::endpoint sender;
    auto [receive_error, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
    if (receive_error == asio::error::operation_aborted) co_return std::nullopt;
    if (receive_error) co_return receive_error.message();
  }
}

udp::endpoint udp_endpoint_of(const std::string& address_text) {
  auto parsed = parse_socket_address(address_text);
  if (!parsed) return {asio::ip::address_v4::any(), 0};
  return {parsed->ip, parsed->port};
}

// What a start has spawned, released in this order however the start ends.
struct StartRelease {
  // Its stop clears the running flag and wakes the body. It is joined on the blocking pool when the
  // release runs on an I/O thread (a join there would hold that thread up), else right here.
  std::shared_ptr<platform::WorkerThread> speaker = std::make_shared<platform::WorkerThread>();
  std::shared_ptr<void> mdns;
  std::shared_ptr<TaskScope> scope;
  StartRelease() = default;
  StartRelease(const StartRelease&) = delete;
  StartRelease& operator=(const StartRelease&) = delete;
  ~StartRelease() {
    speaker->stop();
    Runtime* runtime = Runtime::current_or_null();
    if (runtime && runtime->io().get_executor().running_in_this_thread()) {
      // A pool that has stopped drops the job; the thread's own destructor then joins it.
      runtime->post_blocking([speaker = std::move(speaker)] { speaker->join(); });
    } else {
      speaker->join();
    }
    mdns.reset();
    if (scope) scope->close();
  }
};

std::once_flag usb_transports_once;
std::once_flag obs_client_once;

}  // namespace

struct PreboundListener {
  Result<tcp::acceptor> acceptor;
};

MainListener bind_main_listener(asio::io_context& io, const std::string& listen_address) {
  return std::make_shared<PreboundListener>(PreboundListener{bind_main_address(io.get_executor(), listen_address)});
}

void ServerServices::set_task(std::string_view name, TaskProvider task) {
  for (auto& [slot, provider] : tasks) {
    if (slot == name) {
      provider = std::move(task);
      return;
    }
  }
  tasks.emplace_back(std::string(name), std::move(task));
}

asio::awaitable<void> drain_trackpad_datagrams(const ServerStartInfo& start) {
  const udp::endpoint endpoint = udp_endpoint_of(trackpad_udp_address(start.listen_address));
  if (auto error = co_await drain_datagrams(endpoint)) {
    log_line("[sablecrest] trackpad UDP listener failed: " + *error);
  }
}

asio::awaitable<void> drain_encrypted_trackpad_datagrams(const ServerStartInfo& start) {
  const udp::endpoint endpoint{start.address, start.secure_trackpad_port};
  if (auto error = co_await drain_datagrams(endpoint)) {
    log_line("[sablecrest] encrypted trackpad UDP listener failed: " + *error);
  }
}

asio::awaitable<Result<std::shared_ptr<asio::ssl::context>>> build_tls_server_config(
    security::TransportIdentity identity) {
  auto build = run_blocking([identity = std::move(identity)] { return security::make_tls_server_context(identity); });
  co_return co_await std::move(build);
}

asio::awaitable<Status> serve_companion(CompanionState state, std::string listen_address, SharedFlag ready,
                                        ServerServices services, std::function<void()> serving, MainListener listener) {
  // Listeners and tasks run on the whole runtime, not on whatever strand this task may run on.
  const asio::any_io_executor executor = Runtime::current().io().get_executor();
  const AppState app = state.app;

  // The main listener, bound from the listen address text (or taken over, bound already); its
  // bound port is the main port N. Nothing is accepted before everything below is up.
  auto main_listener = listener ? std::move(listener->acceptor) : bind_main_address(executor, listen_address);
  listener.reset();
  if (!main_listener) co_return fail(main_listener.error());
  boost::system::error_code ec;
  const tcp::endpoint bound = main_listener->local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  // The secure listener's TLS configuration, built from the transport identity.
  auto build_tls = build_tls_server_config(app.transport_identity);
  auto tls = co_await std::move(build_tls);
  if (!tls) co_return fail(tls.error());

  // The secure listener on N + 3, bound before any service starts; N + 4 must exist too.
  const std::uint16_t port = bound.port();
  if (port > 65532) co_return fail("invalid secure companion port");
  const std::uint16_t secure_port = port == 4177 ? 4180 : static_cast<std::uint16_t>(port + 3);
  auto secure_listener = bind_listener(executor, {bound.address(), secure_port});
  if (!secure_listener) co_return fail(secure_listener.error());
  if (port > 65531) co_return fail("invalid trackpad port");
  // Replies and offers name the ports actually bound.
  app.bound_ports->set(BoundPorts::from_main_port(port));
  const std::uint16_t secure_trackpad_port = port == 4177 ? 4181 : static_cast<std::uint16_t>(port + 4);

  StartRelease release;

  // Cable transports and the OBS client: once per process, never again on a retry.
  if (services.start_usb_transports) std::call_once(usb_transports_once, services.start_usb_transports, app);
  if (services.start_obs_client) std::call_once(obs_client_once, services.start_obs_client, app);

  // mDNS only on the default port and a reachable address.
  if (port == 4177 && !is_loopback_address(bound.address()) && services.advertise_mdns) {
    release.mdns = services.advertise_mdns(app);
  }

  // The speaker thread: started with this start, stopped and joined when it is released.
  {
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto started = release.speaker->start(
        "korvanet-speaker",
        [body = services.run_speaker_sender, app, running]() mutable {
          if (body) body(std::move(app), std::move(running));
        },
        [running, wake = services.wake_speaker] {
          running->store(false);
          if (wake) wake();
        });
    if (!started) co_return fail(started.error());
  }

  // Periodic and datagram tasks, cancelled with the scope when serving ends.
  release.scope = std::make_shared<TaskScope>(executor);
  auto& scope = *release.scope;
  const ServerStartInfo info{app, listen_address, bound.address(), port, secure_trackpad_port};
  for (const auto& [name, task] : services.tasks) {
    if (task) scope.spawn(task(info));
  }

  // Two independent tables with the same providers; each provider adds its routes for the
  // listener in hand ("/ws" on both, "/computer/revoke-self" on the secure one).
  auto main_table = std::make_shared<RouteTable>();
  auto secure_table = std::make_shared<RouteTable>();
  for (const auto& provider : services.routes) {
    provider(*main_table, app, Listener::main);
    provider(*secure_table, app, Listener::secure);
  }

  // One request-read deadline, a per-peer connection limit on each listener within one total kept
  // below the descriptor limit (near it, the oldest idle connections of the addresses holding the
  // most make room for newcomers), and bounds on handshakes and on bodies read at once, each with
  // a share per peer address.
  const HttpLimits limits;
  const std::uint64_t descriptors = platform::raise_open_file_limit();
  auto total = std::make_shared<ConnectionRegistry>(connection_total_for(descriptors));
  auto handshakes = std::make_shared<HandshakeSlots>(kTlsHandshakesAtOnce, kTlsHandshakesPerPeer);
  auto bodies = std::make_shared<ConcurrencyLimit>(kBodiesAtOnce, kBodiesPerPeer);
  const HttpServeContext main_context{
      main_table, limits, std::make_shared<PeerConnections>("main", kConnectionsPerPeer, total), nullptr, bodies};
  const HttpServeContext secure_context{secure_table, limits,
                                        std::make_shared<PeerConnections>("secure", kConnectionsPerPeer, total),
                                        handshakes, bodies};

  // Serve the secure listener as a task of its own.
  scope.spawn(secure_listener_task(std::move(*tls), std::move(*secure_listener), secure_context, release.scope));

  // Everything is up: the desktop's start-up control may say so.
  if (ready) ready->store(true);
  if (serving) serving();

  // Serve the main listener until accepting fails or the task is cancelled.
  auto accepting = accept_connections(*main_listener, release.scope, main_context, nullptr);
  co_return co_await std::move(accepting);
}

asio::awaitable<void> run_headless_companion_server(CompanionState state, std::string listen_address,
                                                    ServerServices services, ServerOutcome outcome,
                                                    MainListener listener) {
  auto up = [outcome] {
    if (outcome) outcome(Status{});
  };
  auto serving = serve_companion(std::move(state), std::move(listen_address), nullptr, std::move(services), up,
                                 std::move(listener));
  auto served = co_await std::move(serving);
  if (served) co_return;
  log_line("failed to run Korvanet companion server: " + served.error());
  if (outcome) outcome(served);
}

}  // namespace korvanet::server
