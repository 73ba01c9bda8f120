#include "src/workers/reader.hpp"

#include "logging/log.hpp"

#include <boost/asio/error.hpp>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace zodazive_zu::workers::connection {

namespace asio = boost::asio;
namespace conn = ::zodazive_zu::connection;

namespace {

constexpr std::string_view TARGET = "zodazive_zu::workers::connection";

// Pause after a device read that brought nothing: a non-blocking serial read
// returns at once, and retrying without a pause would keep a core busy.
constexpr auto IDLE_READ_PAUSE = std::chrono::milliseconds(1);

// Most datagrams taken in one go before the loop awaits again.
constexpr std::size_t UDP_BURST = 64;

void debug_event(std::string_view message, const logging::Span* span = nullptr) {
  logging::event(TARGET, logging::Level::Debug, message, {}, span);
}

// Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }
std::string error_debug(const boost::system::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", category: " +
         logging::debug_str(ec.category().name()) +
         ", message: " + logging::debug_str(ec.message()) + " }";
}

bool send_bytes(const DataSender& tx, std::span<const std::uint8_t> bytes) {
  return tx.send(Bytes(bytes.begin(), bytes.end())).has_value();
}

asio::awaitable<void> udp_loop(conn::UdpConnection udp, const DataSender& from_board_tx,
                               const runtime::KeepAliveReceiver& keep_alive,
                               const logging::Span& span) {
  Bytes buffer(UDP_READ_BUFFER_SIZE, 0);
  for (;;) {
    auto n = co_await udp.socket().receive(buffer);
    // Datagrams that queued up meanwhile are taken without a round trip
    // through the runtime for each one.
    // Each pass forwards the datagram in `buffer`; the loop ends with `n`
    // holding either a forwarded datagram or one still to be judged below.
    bool forwarded = false;
    for (std::size_t burst = 0; n && *n > UDP_HEADER_LEN; ++burst) {
      if (!send_bytes(from_board_tx, std::span(buffer).subspan(UDP_HEADER_LEN, *n - UDP_HEADER_LEN))) {
        span.debug("Output channel dropped; aborting...");
        co_return;
      }
      forwarded = true;
      if (keep_alive.is_disconnected()) {
        span.debug("Received disconnect request; aborting...");
        co_return;
      }
      if (burst + 1 == UDP_BURST) break;
      auto more = udp.socket().try_receive(buffer);
      if (!more) break;
      n = *more;
      forwarded = false;
    }
    if (forwarded) continue;
    if (!n) {
      const auto ec = n.error();
      // Disconnect or replacement: the keep-alive sender is gone, the socket
      // closed under us or the task was aborted. Ends quietly.
      if (keep_alive.is_disconnected() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        co_return;
      }
      if (ec == asio::error::connection_refused) {
        // An ICMP "port unreachable" for an earlier command; the board may
        // listen by now, and the socket is still good.
        span.warn("Board port unreachable (connection refused); continuing to read");
        continue;
      }
      span.error("Error receiving data from the socket; aborting. Error: " + error_debug(ec));
      co_return;
    }
    if (*n == 0) {
      span.error("Error receiving data from the socket; aborting...");
      co_return;
    }
    // 1 to UDP_HEADER_LEN bytes: no payload behind the header.
    span.error("Return package is malformed, check IP address and/or firmware.");
    co_return;
  }
}

// The device loops run on their own thread and own everything they use.
struct DeviceLoop {
  conn::Connection connection;
  DataSender from_board_tx;
  runtime::KeepAliveReceiver keep_alive;
  Bytes buffer;

  bool disconnected() const {
    return keep_alive.is_disconnected() || from_board_tx.is_disconnected();
  }

  void operator()() {
    if (const auto* d3xx = connection.d3xx()) {
      run_d3xx(*d3xx);
      return;
    }
    for (;;) {
      std::expected<std::size_t, conn::ConnectionError> n = std::unexpected(conn::ConnectionError::Other);
      if (const auto* serial = connection.serial()) {
        n = serial->recv(buffer);
      } else if (const auto* d2xx = connection.d2xx()) {
        n = d2xx->recv(buffer);
      } else {
        return;
      }
      if (n && *n > 0) {
        if (!send_bytes(from_board_tx, std::span(buffer).first(*n))) {
          debug_event("Output channel dropped; aborting...");
          return;
        }
      } else if (connection.serial()) {
        std::this_thread::sleep_for(IDLE_READ_PAUSE);
      }
      if (disconnected()) {
        debug_event("Received disconnect request; aborting...");
        return;
      }
    }
  }

  void run_d3xx(const conn::D3xxConnection& d3xx) {
    for (;;) {
      if (disconnected()) {
        debug_event("Received disconnect request; aborting...");
        return;
      }
      auto n = d3xx.recv(buffer);
      if (!n || *n <= 1) continue;
      if (*n == 2 && buffer[0] == 0xFA && buffer[1] == 0xCE) continue;
      if (!send_bytes(from_board_tx, std::span(buffer).first(*n))) {
        debug_event("Output channel dropped; aborting...");
        return;
      }
    }
  }
};

}  // namespace

asio::awaitable<void> run_reader_impl(conn::Connection connection, DataSender from_board_tx,
                                      runtime::KeepAliveReceiver keep_alive,
                                      std::shared_ptr<runtime::ThreadGroup> threads) {
  logging::Span span(TARGET, logging::Level::Info, "run_reader_impl",
                     {{"connection", connection.debug()},
                      {"from_board_tx", from_board_tx.debug()},
                      {"keep_alive", keep_alive.debug()}});
  if (const auto* udp = connection.udp()) {
    span.debug("Running connection reader");
    co_await udp_loop(*udp, from_board_tx, keep_alive, span);
    co_return;
  }
  DeviceLoop loop{std::move(connection), std::move(from_board_tx), std::move(keep_alive),
                  Bytes(DEVICE_READ_BUFFER_SIZE, 0)};
  span.debug("Running connection reader");
  try {
    co_await runtime::run_on_thread(*threads, std::move(loop));
  } catch (const boost::system::system_error&) {
    // Aborted: the loop goes on until its next disconnect test.
  } catch (const std::exception& e) {
    span.error("Connection reader thread failed", {{"error", e.what()}});
  }
}

}  // namespace zodazive_zu::workers::connection
