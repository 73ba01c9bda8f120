// The board reader: carries the board's bytes from the open connection to the
// packager over the data channel.
//
// The connection worker starts one reader per connection with a copy of the
// Connection, a copy of the data channel's sending end and the receiving end of
// that connection's keep-alive channel. Each read becomes one message on the
// data channel, in read order; a message boundary means nothing downstream.
//
//   Udp:    read on a dedicated thread, up to 64 datagrams per system call,
//           each received whole (up to 65,535 bytes); the first 16 bytes of
//           every datagram (a header) are dropped and the rest of a batch goes
//           out as one message, in arrival order. Datagrams of at most 16
//           bytes are skipped, and datagrams the kernel dropped because the
//           socket's buffer was full are counted: both with a WARN line at
//           most once a second, holding the count. What a full data channel
//           refuses is dropped and counted the same way, at ERROR, and
//           reading goes on. Where bytes were lost (refused, or dropped by
//           the kernel: the datagram after them carries the kernel's raised
//           count) a gap mark goes before the next message the channel
//           takes, one for a whole run of losses. A receive error ends the
//           reader with an ERROR line; "connection refused" (the ICMP answer to
//           a command sent before the board listened) is only a WARN and
//           reading goes on. A disconnect (keep-alive gone, receiving on the
//           socket stopped or the socket closed) ends it silently; stopping
//           receiving (UdpSocket::stop_receiving) wakes the thread at once.
//   Serial, D2xx, D3xx: 4096-byte reads in a loop on a dedicated thread, which
//           owns its connection copy, buffer and channel ends; the reader task
//           only awaits it. The loop ends when the keep-alive channel or the
//           data channel is disconnected, or a send finds it gone; what a
//           full data channel refuses is dropped, counted and logged at
//           ERROR, and marked as a gap as above. So is the input that a
//           purge of a serial or D2XX port (a clear) discarded between two
//           reads: the read after it tells.
//           Read errors are not logged. D3XX reads of one byte, or of exactly
//           FA CE, are dropped.
//
// Nothing watches or restarts a reader that ended by itself.
#pragma once

#include "src/server/connection/connection.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/workers/data_channel.hpp"
#include "src/server/workers/reader_line.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zodazive_zu::workers {

namespace connection {

inline constexpr std::size_t DEVICE_READ_BUFFER_SIZE = 4096;
inline constexpr std::size_t UDP_HEADER_LEN = 16;

// When the UDP reader hands what it holds to the packager. A fast stream is
// gathered into messages of up to HOLD_BYTES, each byte held for at most
// HOLD_TIME, so that the packager wakes about once per HOLD_BYTES. A receive
// that brought little (an answer to a command, a slow board) while little is
// held, or that came after a quiet HOLD_TIME, is passed on at once: its
// latency is what counts. Once a stream is being gathered, a small receive
// (the reader caught up with the board) joins it.
class UdpGathering {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t HOLD_BYTES = std::size_t{1} << 20;
  static constexpr auto HOLD_TIME = std::chrono::milliseconds(1);
  // A receive of fewer bytes than this is not part of a fast stream.
  static constexpr std::size_t STREAM_BATCH_BYTES = std::size_t{8} << 10;

  // After a receive of `batch_bytes` at `now`, holding `held_bytes` in all
  // (this batch's included): true when they go out now. The hold time counts
  // from the receive that brought the oldest byte held, however many
  // receives came after it.
  bool send_now(std::size_t batch_bytes, std::size_t held_bytes, Clock::time_point now) {
    if (held_bytes == batch_bytes) held_since_ = now;  // nothing was held before
    const bool after_quiet = now - last_data_ > HOLD_TIME;
    if (batch_bytes > 0) last_data_ = now;
    const bool small = batch_bytes < STREAM_BATCH_BYTES;
    const bool gathering = held_bytes >= batch_bytes + STREAM_BATCH_BYTES;
    return after_quiet || (small && !gathering) || held_bytes >= HOLD_BYTES ||
           now - held_since_ >= HOLD_TIME;
  }

  // When the bytes held go out if nothing more arrives.
  Clock::time_point send_by() const { return held_since_ + HOLD_TIME; }

 private:
  Clock::time_point last_data_{};
  Clock::time_point held_since_{};
};

// Runs the reader of `connection` until one of its end conditions, its loop on
// a new thread of `threads`. A UDP loop ends as soon as receiving on its socket
// is stopped (or the socket closed); a device loop ends at its next disconnect
// test (drop the keep-alive sender along with the cancellation). The reader
// sends in its connection's turn (reader_line.hpp); its turn ends when its
// thread is done, after its last send.
boost::asio::awaitable<void> run_reader_impl(::zodazive_zu::connection::Connection connection,
                                             ReaderTurn from_board_tx,
                                             runtime::KeepAliveReceiver keep_alive,
                                             std::shared_ptr<runtime::ThreadGroup> threads);

// For tests: `hook` runs on a UDP reader's thread before each receive, so that
// a test can hold the reader there while it lines datagrams up in the socket.
// None is set in the server; an empty one unsets.
void set_before_udp_receive_for_tests(std::function<void()> hook);

}  // namespace connection
}  // namespace zodazive_zu::workers
