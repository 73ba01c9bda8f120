#include "src/server/workers/reader.hpp"

#include "src/logging/log.hpp"
#include "src/server/workers/data_buffers.hpp"
#include "src/server/workers/drop_log.hpp"
#include "src/server/workers/reader_line.hpp"
#include "src/server/workers/test_hook.hpp"

#include <boost/asio/error.hpp>

#include <pthread.h>
#include <algorithm>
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
// Pause after a D2XX read that failed: a device that is gone (unplugged)
// fails at once, where an idle one waits its 5 ms read time-out.
constexpr auto FAILED_D2XX_READ_PAUSE = std::chrono::milliseconds(5);

void debug_event(std::string_view message, const logging::Span* span = nullptr) {
  logging::event(TARGET, logging::Level::Debug, message, {}, span);
}

// Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }
std::string error_debug(const boost::system::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) +
         ", category: " + logging::debug_str(ec.category().name()) +
         ", message: " + logging::debug_str(ec.message()) + " }";
}

// Sends the board's data on the data channel and tells the packager of every
// gap in it: what a full channel refuses is dropped, counted and logged, and a
// gap mark goes out before the next message the channel takes, so that the
// packager never joins the bytes before a gap with those after it. One mark
// serves a whole run of losses: none goes out again before a message has
// followed it. A refused mark drops the message it was to precede.
class DataOut {
 public:
  enum class Sent { Taken, Dropped, Gone };

  explicit DataOut(ReaderTurn tx) : tx_(std::move(tx)) {}

  // True when the data channel has no receiver left.
  bool is_disconnected() const { return tx_.is_disconnected(); }

  // Bytes were lost after the last message sent (datagrams the kernel
  // dropped, input a purge of the port discarded).
  void gap() {
    if (!marked_) pending_ = true;
  }

  // Sends `message`. Dropped (counted) when the channel is full: the message
  // is then left in `message`, to be reused.
  Sent send(Bytes& message, const logging::Span* span) {
    const std::size_t bytes = message.size();
    if (pending_) {
      auto mark = tx_.send(mark_message(Mark::Gap));
      if (!mark) return refused(mark.error().kind, bytes, span);
      pending_ = false;
      marked_ = true;
    }
    auto sent = tx_.send(std::move(message));
    if (sent) {
      marked_ = false;
      return Sent::Taken;
    }
    message = std::get<Bytes>(std::move(sent.error().value));
    return refused(sent.error().kind, bytes, span);
  }

  // Sends a copy of `bytes`.
  Sent send_copy(std::span<const std::uint8_t> bytes, const logging::Span* span) {
    Bytes message(bytes.begin(), bytes.end());
    return send(message, span);
  }

  // Logs the drops not yet logged: for the end of the reader.
  void finish(const logging::Span* span) {
    full_.finish(span);
    cut_.finish(span);
  }

 private:
  Sent refused(runtime::SendError<DataMessage>::Kind kind, std::size_t bytes,
               const logging::Span* span) {
    if (kind != runtime::SendError<DataMessage>::Kind::Full) return Sent::Gone;
    (tx_.cut() ? cut_ : full_).dropped(1, bytes, span);
    gap();
    return Sent::Dropped;
  }

  ReaderTurn tx_;
  // What a reader logs when the data channel is full: the packager is
  // behind, and what the board sends meanwhile is lost.
  DropLog full_{std::string(TARGET), logging::Level::Error,
                "Board data dropped: the packager's queue was full"};
  // What it logs when it has been cut off: its connection was released and
  // a later connection's data could wait no longer behind it, so what it
  // still reads of the old board is dropped.
  DropLog cut_{std::string(TARGET), logging::Level::Warn,
               "Board data dropped: it was read after its connection had ended, and a later "
               "connection's data could wait no longer behind it"};
  bool pending_ = false;  // bytes were lost: a mark goes before the next message
  bool marked_ = false;   // a mark went out and no message has followed it yet
};

TestHook before_receive;

// How long the UDP loop waits for a datagram before it looks at the
// keep-alive channel again (stopping receiving on the socket, or closing it,
// wakes it at once).
constexpr auto UDP_WAIT = std::chrono::milliseconds(100);

constexpr std::size_t HOLD_BYTES = UdpGathering::HOLD_BYTES;

// Reads datagrams in batches of up to 64 (one system call each) and forwards
// their bytes, every datagram without its header, in arrival order, in
// messages gathered by UdpGathering. Datagrams of at most UDP_HEADER_LEN bytes carry
// no data and are skipped; they and the datagrams the kernel dropped for want
// of buffer space are counted and logged at WARN, at most once a second, and
// the place of the datagrams the kernel dropped is marked as a gap. Runs on a
// thread of its own and owns everything it uses, the span included.
struct UdpLoop {
  using Clock = std::chrono::steady_clock;

  conn::UdpConnection udp;
  DataOut out;
  runtime::KeepAliveReceiver keep_alive;
  logging::Span span;

  // How a failed receive is handled: true when the reader goes on.
  bool survives(const boost::system::error_code& ec) const {
    // Disconnect or replacement: the keep-alive sender is gone, receiving on
    // the socket was stopped, or the socket closed under us. Ends quietly.
    if (keep_alive.is_disconnected() || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      return false;
    }
    if (ec == asio::error::connection_refused) {
      // An ICMP "port unreachable" for an earlier command; the board may
      // listen by now, and the socket is still good.
      span.warn("Board port unreachable (connection refused); continuing to read");
      return true;
    }
    span.error("Error receiving data from the socket; aborting. Error: " + error_debug(ec));
    return false;
  }

  static constexpr std::size_t MESSAGE_BYTES =
      HOLD_BYTES + conn::ReceiveBatch::COUNT * conn::ReceiveBatch::SLOT;

  // A message buffer with room for MESSAGE_BYTES: the datagrams are received
  // straight into it, and `used` counts the bytes it holds. It is only
  // lengthened (and so zeroed) where it was never used before.
  static Bytes new_message() {
    return data_buffers::take_sized(MESSAGE_BYTES,
                                    conn::ReceiveBatch::COUNT * conn::ReceiveBatch::SLOT);
  }

  // Sends the `used` bytes held: false when the data channel is gone. When
  // it is full they are dropped (counted, logged and marked as a gap) and
  // reading goes on.
  bool send(Bytes& held, std::size_t& used) {
    if (used == 0) return true;
    const std::size_t bytes = used;
    used = 0;
    if (bytes < data_buffers::MIN_KEPT_BYTES) {
      // A few bytes (an answer, a slow board) go out in a buffer of their own
      // size; the large one stays here for the next receive.
      return out.send_copy(std::span(held).first(bytes), &span) != DataOut::Sent::Gone;
    }
    held.resize(bytes);
    switch (out.send(held, &span)) {
      case DataOut::Sent::Taken:
        held = new_message();
        return true;
      case DataOut::Sent::Dropped:
        return true;  // `held` is received into again
      case DataOut::Sent::Gone:
        break;
    }
    return false;
  }

  // The kernel dropped datagrams after the first `before` of the `used` bytes
  // held: those go out now, and the rest stays held, to go out behind a gap
  // mark. False when the data channel is gone.
  bool send_before_gap(Bytes& held, std::size_t& used, std::size_t before) {
    if (before > 0) {
      const Bytes after(held.begin() + static_cast<std::ptrdiff_t>(before),
                        held.begin() + static_cast<std::ptrdiff_t>(used));
      std::size_t sending = before;
      if (!send(held, sending)) return false;
      if (held.size() < after.size()) held.resize(after.size());
      std::copy(after.begin(), after.end(), held.begin());
      used = after.size();
    }
    out.gap();
    return true;
  }

  // Makes room for `bytes` after the `used` bytes held: lengthens the buffer
  // while it has the room, else sends what is held first. False when the
  // data channel is gone.
  bool make_room(Bytes& held, std::size_t& used, std::size_t bytes) {
    if (held.size() - used >= bytes) return true;
    if (held.capacity() - used >= bytes) {
      held.resize(used + bytes);
      return true;
    }
    if (!send(held, used)) return false;
    if (held.size() < bytes) held.resize(bytes);
    return true;
  }

  // Appends the payloads of a batch that did not fit its slots, after the
  // `used` bytes held: where they begin in `held`, which is 0 when making
  // room sent the bytes held first. Nothing when the data channel is gone.
  std::optional<std::size_t> append_kept(const conn::ReceiveBatch& batch, Bytes& held,
                                         std::size_t& used) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) bytes += batch.payload_size(i);
    if (!make_room(held, used, bytes)) return std::nullopt;
    const std::size_t at = used;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch.copy_payload(i, held.data() + used);
      used += batch.payload_size(i);
    }
    return at;
  }

  void operator()() {
    ::pthread_setname_np(::pthread_self(), "zz-udp-reader");
    conn::ReceiveBatch batch(UDP_HEADER_LEN);
    DropLog malformed(std::string(TARGET), logging::Level::Warn,
                      "Return package is malformed, check IP address and/or firmware.");
    DropLog kernel_drops(std::string(TARGET), logging::Level::Warn,
                         "Datagrams dropped by the kernel: the socket's receive buffer was full");
    std::uint32_t drops_seen = 0;
    Bytes held = new_message();
    std::size_t used = 0;  // bytes of `held` that hold data
    UdpGathering gathering;
    // The slot each datagram gets in the message: the longest payload seen
    // (at most ReceiveBatch::SLOT). A board's datagrams are mostly of one
    // length, and datagrams that fill their slots need no moving at all.
    std::size_t slot = conn::ReceiveBatch::SLOT;
    std::size_t longest = 0;
    auto fail_send = [&] { span.debug("Output channel dropped; aborting..."); };
    for (;;) {
      // A whole batch of full slots must fit behind the held bytes.
      if (!make_room(held, used, conn::ReceiveBatch::COUNT * slot)) {
        fail_send();
        break;
      }
      // A fast stream has datagrams waiting by the time a batch is handled:
      // the receive comes first, and the reader waits only when the socket
      // had nothing.
      batch.aim(held.data() + used, slot);
      before_receive.run();
      auto n = udp.socket().receive_batch(batch);
      if (!n) {
        if (!survives(n.error())) break;
        continue;
      }
      if (*n == 0) {
        if (keep_alive.is_disconnected()) break;
        auto wait = std::chrono::nanoseconds(UDP_WAIT);
        if (used > 0) {
          const auto left = gathering.send_by() - Clock::now();
          if (left <= Clock::duration::zero()) {
            if (!send(held, used)) {
              fail_send();
              break;
            }
          } else {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
          }
        }
        udp.socket().wait_readable_for(wait);
        continue;
      }
      const auto now = Clock::now();
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < *n; ++i) {
        const std::size_t p = batch.payload_size(i);
        if (p == 0) malformed.dropped(1, batch.length(i), &span);
        longest = std::max(longest, p);
        bytes += p;
      }
      std::size_t batch_at = used;  // where the batch's bytes begin in `held`
      if (batch.fits()) {
        used += batch.pack();
      } else {
        batch.keep();
        const auto at = append_kept(batch, held, used);
        if (!at) {
          fail_send();
          break;
        }
        batch_at = *at;
      }
      // Datagrams the kernel dropped lie just before the first datagram whose
      // drop count rose: a gap is marked there.
      bool gone = false;
      for (std::size_t i = 0, at = batch_at; i < *n && !gone; at += batch.payload_size(i), ++i) {
        const auto count = batch.drop_count(i);
        if (!count || *count == drops_seen) continue;
        kernel_drops.dropped(static_cast<std::uint32_t>(*count - drops_seen), 0, &span);
        drops_seen = *count;
        gone = !send_before_gap(held, used, at);
        at = 0;
      }
      if (gone) {
        fail_send();
        break;
      }
      slot = std::clamp<std::size_t>(longest, 1, conn::ReceiveBatch::SLOT);
      if (gathering.send_now(bytes, used, now) && !send(held, used)) {
        fail_send();
        break;
      }
      if (keep_alive.is_disconnected()) {
        span.debug("Received disconnect request; aborting...");
        break;
      }
    }
    // What was read before the end goes out as it always did.
    (void)send(held, used);
    malformed.finish(&span);
    kernel_drops.finish(&span);
    out.finish(&span);
  }
};

// The device loops run on their own thread and own everything they use.
struct DeviceLoop {
  conn::Connection connection;
  DataOut out;
  runtime::KeepAliveReceiver keep_alive;
  Bytes buffer;

  bool disconnected() const { return keep_alive.is_disconnected() || out.is_disconnected(); }

  // Sends a copy of the read's bytes: false when the data channel is gone.
  bool send(std::size_t n) {
    return out.send_copy(std::span(buffer).first(n), nullptr) != DataOut::Sent::Gone;
  }

  void operator()() {
    if (const auto* d3xx = connection.d3xx()) {
      run_d3xx(*d3xx);
    } else {
      run_serial_or_d2xx();
    }
    out.finish(nullptr);
  }

  void run_serial_or_d2xx() {
    bool failing = false;                      // the last D2XX read failed
    std::optional<std::uint64_t> purges_seen;  // by the previous read
    for (;;) {
      std::uint64_t purges = 0;
      auto read =
          connection.with_byte_stream([&](const auto& c) { return c.recv(buffer, &purges); });
      if (!read) return;
      // The port's input was purged (a clear) since the previous read: the
      // bytes it discarded lay between the two.
      if (purges_seen && *purges_seen != purges) out.gap();
      purges_seen = purges;
      const std::expected<std::size_t, conn::ConnectionError> n = *read;
      if (n && *n > 0) {
        if (!send(*n)) {
          debug_event("Output channel dropped; aborting...");
          return;
        }
      } else if (connection.serial()) {
        std::this_thread::sleep_for(IDLE_READ_PAUSE);
      } else if (!n) {
        if (!failing) {
          logging::event(TARGET, logging::Level::Warn,
                         "Reading from the D2XX device failed; retrying until it reads again or "
                         "is disconnected",
                         {{"error", std::string(n.error().message())}});
        }
        std::this_thread::sleep_for(FAILED_D2XX_READ_PAUSE);
      }
      failing = !n && connection.d2xx() != nullptr;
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
      if (!send(*n)) {
        debug_event("Output channel dropped; aborting...");
        return;
      }
    }
  }
};

}  // namespace

asio::awaitable<void> run_reader_impl(conn::Connection connection, ReaderTurn from_board_tx,
                                      runtime::KeepAliveReceiver keep_alive,
                                      std::shared_ptr<runtime::ThreadGroup> threads) {
  logging::Span span(TARGET, logging::Level::Info, "run_reader_impl",
                     {{"connection", connection.debug()},
                      {"from_board_tx", from_board_tx.debug()},
                      {"keep_alive", keep_alive.debug()}});
  span.debug("Running connection reader");
  try {
    if (const auto* udp = connection.udp()) {
      UdpLoop loop{*udp, DataOut(std::move(from_board_tx)), std::move(keep_alive), span};
      // The loop's copy is the reader's only one: the socket closes as the
      // loop's thread ends, unless a copy handed out holds it.
      { const conn::Connection dropped = std::move(connection); }
      co_await runtime::run_on_thread(*threads, std::move(loop));
    } else {
      DeviceLoop loop{std::move(connection), DataOut(std::move(from_board_tx)),
                      std::move(keep_alive), Bytes(DEVICE_READ_BUFFER_SIZE, 0)};
      co_await runtime::run_on_thread(*threads, std::move(loop));
    }
  } catch (const boost::system::system_error&) {
    // Aborted: the loop goes on until its next disconnect test (a UDP loop at
    // once, as receiving on its socket is stopped along with the abort).
  } catch (const std::exception& e) {
    span.error("Connection reader thread failed", {{"error", e.what()}});
  }
}

void set_before_udp_receive_for_tests(std::function<void()> hook) {
  before_receive.set(std::move(hook));
}

}  // namespace zodazive_zu::workers::connection
