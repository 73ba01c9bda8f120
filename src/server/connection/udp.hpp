// The UDP transport: one Asio UDP socket shared by every copy of the connection.
//
// The connection worker binds the socket to the receiver address (the local
// address the board sends to) and connects it to the board address, which
// makes the board its only peer. The board reader receives on it; commands are
// sent on it as one datagram each. The socket closes when its last copy goes
// (the destructor); until then every copy can read its addresses and send,
// and the receiver address stays bound.
//
// Every operation on the socket (a receive or a send, reading its addresses,
// closing it) runs under one lock, so stop_receiving() and close() may be
// called from any thread while the reader waits in receive(). The connection
// worker stops a released connection's reader with stop_receiving(): a
// pending receive completes with operation_aborted, and the socket stays open
// for the copies still held. close() closes it at once for every copy (later
// operations fail with bad_descriptor, and the receiver address is free again
// while copies still exist). Receives and sends share the lock, so a command
// sent while the reader takes a batch does not wait for it; close() takes it
// alone.
//
// The runtime does not watch the socket: the board reader takes its datagrams
// on a thread of its own, and a watched socket would wake a runtime thread for
// every burst that arrives. A receive() or send() that has to wait watches it
// only while it waits. receive() honours per-operation cancellation (the
// reader task's abort): a cancelled receive completes with operation_aborted.
//
// The board reader takes datagrams in batches on a thread of its own:
// wait_readable_for() blocks until one has arrived (or receiving is stopped,
// or the socket is closed, or the time is up), receive_batch() then takes up
// to ReceiveBatch::COUNT of them in one system call, each received whole (up
// to MAX_DATAGRAM bytes), together with the kernel's count of datagrams it
// dropped for want of buffer space (SO_RXQ_OVFL, enabled on every socket made
// here). stop_receiving() signals an eventfd that the wait polls along with
// the socket, and close() shuts the socket down first: either wakes such a
// waiting thread at once.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/connection/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zodazive_zu::connection {

using zz::base::Result;

// The receive buffer asked for on every board socket (see enlarge_receive_buffer).
inline constexpr std::size_t RECEIVE_BUFFER_BYTES = std::size_t{32} << 20;
// Enlarges a UDP socket's receive buffer towards RECEIVE_BUFFER_BYTES.
void enlarge_receive_buffer(int fd);

// The buffers of one batch receive, allocated once and reused. Each datagram
// is split at `head` bytes (the board's header): the head goes to a scratch
// area, the rest to a slot of SLOT bytes, and what does not fit there to an
// overflow area that is only touched by datagrams longer than head + SLOT.
//
// The slots may instead lie in the caller's buffer (aim): the payloads then
// arrive where the caller wants them, and when every datagram filled its slot
// exactly they already lie back to back, so pack() moves nothing.
//
//   batch.aim(buffer + used, slot);      // room for COUNT * slot bytes
//   socket.receive_batch(batch);
//   if (batch.fits()) used += batch.pack();
//   else { batch.keep(); ... append_payload(i, ...) ... }
class ReceiveBatch {
 public:
  static constexpr std::size_t COUNT = 64;
  static constexpr std::size_t MAX_DATAGRAM = 65535;
  static constexpr std::size_t SLOT = 1500;

  explicit ReceiveBatch(std::size_t head);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ~ReceiveBatch();

  // Datagrams taken by the last receive_batch.
  std::size_t size() const { return size_; }
  // The whole length of datagram i, head included.
  std::size_t length(std::size_t i) const;
  // Bytes of datagram i after its head (none for a datagram of at most head bytes).
  std::size_t payload_size(std::size_t i) const;
  // Appends the bytes of datagram i after its head to `out`.
  void append_payload(std::size_t i, std::vector<std::uint8_t>& out) const;
  // Copies the bytes of datagram i after its head to `out` (room for
  // payload_size(i) bytes).
  void copy_payload(std::size_t i, std::uint8_t* out) const;

  // Lets the next receives put datagram i's bytes after its head at
  // `dest` + i * `slot` (slot at most SLOT; `dest` has room for COUNT * slot
  // bytes), what is longer than the slot in the overflow area. A null `dest`
  // aims at the batch's own slots again. Aim again before every receive: the
  // caller's buffer may have moved.
  void aim(std::uint8_t* dest, std::size_t slot);
  // True when no datagram of the last receive was longer than its slot.
  bool fits() const;
  // Moves the payloads of the last receive (an aimed one that fits()) to lie
  // back to back from `dest`, in arrival order: their total length. Moves
  // nothing when every payload filled its slot.
  std::size_t pack();
  // Copies the payloads of the last receive out of the caller's buffer into
  // the batch's own slots and aims there: the caller's buffer is free again,
  // and the payloads stay readable with payload_size and append_payload.
  void keep();
  // The socket's count of dropped datagrams when datagram i was queued, if the
  // kernel reported one (it does once the count is above zero). The count
  // only grows, so the last datagram of a batch carries the newest.
  std::optional<std::uint32_t> drop_count(std::size_t i) const;

 private:
  friend class UdpSocket;
  struct Buffers;
  void prepare();  // resets the message headers for the next call
  const std::uint8_t* slot_at(std::size_t i) const;
  std::size_t head_;
  std::size_t size_ = 0;
  std::uint8_t* dest_ = nullptr;  // the caller's slots; null: the batch's own
  std::size_t slot_ = SLOT;
  std::unique_ptr<Buffers> buffers_;
};

class UdpSocket {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // A socket of the endpoint's protocol bound to `receiver`, its I/O run by `executor`.
  [[nodiscard]] static std::expected<std::shared_ptr<UdpSocket>, boost::system::error_code> bind(
      const boost::asio::any_io_executor& executor, const Endpoint& receiver);

  // Takes over the open socket `socket` (the runtime stops watching it).
  explicit UdpSocket(boost::asio::ip::udp::socket socket);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Makes `board` the only peer: sends go there, only its datagrams arrive.
  boost::system::error_code connect(const Endpoint& board);

  // One datagram into `buffer` (a longer datagram is cut to the buffer's size):
  // its length, or the socket's error. Waits until a datagram arrives.
  boost::asio::awaitable<Result<std::size_t, boost::system::error_code>> receive(
      std::span<std::uint8_t> buffer);

  // Blocks the calling thread until a datagram (or an error) is waiting on
  // the socket, receiving is stopped, the socket is closed, or `limit` has
  // passed; takes nothing.
  void wait_readable_for(std::chrono::nanoseconds limit);

  // Takes the datagrams that have arrived, up to ReceiveBatch::COUNT, without
  // waiting: their number (0 when none is queued), or the socket's error
  // (operation_aborted once receiving is stopped, bad_descriptor once it is
  // closed).
  [[nodiscard]] std::expected<std::size_t, boost::system::error_code> receive_batch(
      ReceiveBatch& batch);

  // One datagram holding all of `bytes` to the peer, waiting until the socket
  // can send: the count sent, or the socket's error.
  boost::asio::awaitable<Result<std::size_t, boost::system::error_code>> send(
      std::span<const std::uint8_t> bytes);

  // One datagram without waiting: the count sent or the socket's error, or
  // nothing when the socket cannot take it now.
  [[nodiscard]] std::optional<std::expected<std::size_t, boost::system::error_code>> try_send(
      std::span<const std::uint8_t> bytes);

  // Ends receiving for every holder, for good: a wait_readable_for() or a
  // receive() in progress ends at once, and receives fail with
  // operation_aborted from now on. Sends and the addresses work on; the
  // socket stays open until its last holder lets go of it.
  void stop_receiving();

  // Closes the socket now for every holder; later operations fail with bad_descriptor.
  void close();
  bool is_open() const;

  [[nodiscard]] std::expected<Endpoint, boost::system::error_code> local_endpoint() const;
  [[nodiscard]] std::expected<Endpoint, boost::system::error_code> remote_endpoint() const;
  // The kernel's receive buffer size (SO_RCVBUF) of the open socket.
  [[nodiscard]] std::expected<std::size_t, boost::system::error_code> receive_buffer_size() const;

  // UdpSocket { addr: 127.0.0.1:5000, peer: 127.0.0.1:6000 } (or "closed").
  std::string debug() const;

 private:
  // Waits until the socket is ready for `what`: no error, or operation_aborted
  // when the socket was closed, receiving stopped (a wait to read) or the
  // wait cancelled meanwhile.
  boost::asio::awaitable<boost::system::error_code> wait_ready(bool for_write);

  struct Wait {
    boost::asio::posix::stream_descriptor* watch;
    bool for_write;
  };

  boost::asio::any_io_executor executor_;
  // Shared by the calls that use the descriptor, exclusive for close() and
  // for the waits' bookkeeping.
  mutable zz::base::SharedMutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;  // -1 once closed
  bool receiving_stopped_ GUARDED_BY(mutex_) = false;
  // An eventfd that stop_receiving() signals and wait_readable_for() polls
  // (-1 when none could be made: the wait then ends at its limit).
  const int wake_fd_;
  // The waits in progress: close() cancels them all, stop_receiving() those to read.
  std::vector<Wait> waits_ GUARDED_BY(mutex_);
};

// The payload of Connection::Udp: a shared pointer to the socket, nothing else.
class UdpConnection {
 public:
  explicit UdpConnection(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

  UdpSocket& socket() const { return *socket_; }

  // Connection::send for UDP: one datagram; any socket error is Other.
  boost::asio::awaitable<Result<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;

  std::string debug() const { return socket_->debug(); }

 private:
  std::shared_ptr<UdpSocket> socket_;
};

// Text form of an endpoint as the API reports it: IPv6 addresses without brackets.
std::string ip_text(const boost::asio::ip::address& address);

}  // namespace zodazive_zu::connection
