// The transport peer of cursor_sharing_relay.py: a minimal Beast secure WebSocket sender and
// receiver on the same libraries, one I/O thread each. The sender listens, accepts one client and
// writes `count` pointer texts at `rate` per second. As on the desktop, where the input thread hands
// each pointer text to the connection's writer and then journals its verdict on the move, a pacing
// thread hands each text to the writer on the I/O thread and then journals it. The receiver connects
// and journals each text as it is read. Journal lines go out as the emulated
// desktop's do (the file opened, one line appended, closed), so both sides of a measurement pay
// the same for it.
//   beast_wss_peer send <address> <port> <rate> <count> <journal>
//   beast_wss_peer receive <address> <port> <journal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Stream = websocket::stream<ssl::stream<tcp::socket>>;

void journal(const std::string& path, const std::string& line) {
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// The i-th pointer text, shaped as a desktop's pointer to an inbound computer; x and y name it.
std::string pointer_text(long i) {
  char text[160];
  std::snprintf(
      text, sizeof text,
      R"({"targetToken":"peer-token-0123456789abcdef0123456789","type":"computer.pointer","x":%.6f,"y":%.6f})",
      0.2 + static_cast<double>(i % 1000) * 0.0005, 0.1 + static_cast<double>(i / 1000) * 0.0005);
  return text;
}

// A throwaway P-256 identity for the sender; the receiver does not check it.
void use_new_identity(ssl::context& tls) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("no identity");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("no signature");
  SSL_CTX_use_certificate(tls.native_handle(), cert);
  SSL_CTX_use_PrivateKey(tls.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The texts the pacing thread has handed to the writer, and whether it has handed over all of them.
struct Handover {
  std::mutex mutex;
  std::deque<std::string> texts;
  bool finished = false;
};

asio::awaitable<void> send(tcp::endpoint at, double rate, long count, std::string path) {
  const auto executor = co_await asio::this_coro::executor;
  ssl::context tls(ssl::context::tls_server);
  use_new_identity(tls);
  tcp::acceptor acceptor(executor, at);
  std::printf("listening\n");
  std::fflush(stdout);
  auto [accept_error, socket] = co_await acceptor.async_accept(kTuple);
  if (accept_error) throw std::runtime_error("accept: " + accept_error.message());
  socket.set_option(tcp::no_delay(true));
  Stream ws(std::move(socket), tls);
  auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  if (tls_error) throw std::runtime_error("TLS: " + tls_error.message());
  auto [ws_error] = co_await ws.async_accept(kTuple);
  if (ws_error) throw std::runtime_error("upgrade: " + ws_error.message());
  ws.text(true);
  // Each hand-over cancels the writer's wait; the wait itself never expires.
  asio::steady_timer wake(executor, std::chrono::steady_clock::time_point::max());
  Handover handover;
  std::atomic<bool> stopping{false};
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::thread pacer([&, executor] {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count && !stopping; ++i) {
      std::this_thread::sleep_until(start + i * period);
      std::string text = pointer_text(i);
      std::string line = R"({"effect":"peer_sent","text":)" + text + "}";
      {
        std::lock_guard lock(handover.mutex);
        handover.texts.push_back(std::move(text));
      }
      asio::post(executor, [&wake] { wake.cancel(); });
      journal(path, line);
    }
    {
      std::lock_guard lock(handover.mutex);
      handover.finished = true;
    }
    asio::post(executor, [&wake] { wake.cancel(); });
  });
  std::string failure;
  for (;;) {
    std::optional<std::string> text;
    bool finished = false;
    {
      std::lock_guard lock(handover.mutex);
      if (!handover.texts.empty()) {
        text = std::move(handover.texts.front());
        handover.texts.pop_front();
      }
      finished = handover.finished;
    }
    if (text) {
      auto [write_error, n] = co_await ws.async_write(asio::buffer(*text), kTuple);
      if (write_error) {
        failure = "write: " + write_error.message();
        break;
      }
      continue;
    }
    if (finished) break;
    auto [woken] = co_await wake.async_wait(kTuple);  // operation_aborted: a hand-over
    (void)woken;
  }
  // Joined here: the pacer only posts to this thread; its last wake-ups run before the close completes.
  stopping = true;
  pacer.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  auto [close_error] = co_await ws.async_close(websocket::close_code::normal, kTuple);
  (void)close_error;
}

asio::awaitable<void> receive(tcp::endpoint at, std::string path) {
  const auto executor = co_await asio::this_coro::executor;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  Stream ws(executor, tls);
  auto [connect_error] = co_await beast::get_lowest_layer(ws).async_connect(at, kTuple);
  if (connect_error) throw std::runtime_error("connect: " + connect_error.message());
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (tls_error) throw std::runtime_error("TLS: " + tls_error.message());
  auto [ws_error] = co_await ws.async_handshake(at.address().to_string(), "/ws", kTuple);
  if (ws_error) throw std::runtime_error("upgrade: " + ws_error.message());
  for (;;) {
    beast::flat_buffer buffer;
    auto [read_error, n] = co_await ws.async_read(buffer, kTuple);
    if (read_error) break;  // the sender's close, or the end of the connection
    journal(path, R"({"effect":"peer_received","text":)" + beast::buffers_to_string(buffer.data()) + "}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool sending = mode == "send" && argc == 7;
  if (!sending && !(mode == "receive" && argc == 5)) {
    std::fprintf(stderr,
                 "usage: %s send <address> <port> <rate> <count> <journal>\n"
                 "       %s receive <address> <port> <journal>\n",
                 argv[0], argv[0]);
    return 2;
  }
  const tcp::endpoint at(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::atoi(argv[3])));
  asio::io_context io(1);
  int status = 0;
  const auto done = [&status](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "beast_wss_peer: %s\n", error.what());
      status = 1;
    }
  };
  if (sending) {
    asio::co_spawn(io, send(at, std::atof(argv[4]), std::atol(argv[5]), argv[6]), done);
  } else {
    asio::co_spawn(io, receive(at, argv[4]), done);
  }
  io.run();
  return status;
}
