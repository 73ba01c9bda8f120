/*
 * Implements the board socket as a raw descriptor taken out of an Asio socket and driven by
 * non-blocking system calls under a shared mutex, together with the reusable buffers that recvmmsg
 * fills in batches. bind() opens, binds and enlarges the receive buffer; the constructor then
 * enables drop counts and takes the descriptor away from Asio. receive() and send() try the system
 * call first and, only when the kernel would block, watch a duplicate descriptor through
 * wait_ready(), which is registered in waits_ so that close() and stop_receiving() can cancel it.
 * The batch path instead blocks in ppoll on the socket and the eventfd, then calls
 * receive_batch(), whose ReceiveBatch splits each datagram into head, slot and overflow iovecs.
 */
#include "src/server/connection/udp.hpp"
#include "src/base/mutex.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace zodazive_zu::connection {

void enlarge_receive_buffer(int fd) {
  // The kernel's default (about 200 KB) holds a few milliseconds of a fast
  // board's stream: any scheduling stall of the reader then drops datagrams.
  // Ask for RECEIVE_BUFFER_BYTES; without the privilege to pass the system
  // limit, the kernel caps the plain request at net.core.rmem_max.
  int bytes = static_cast<int>(RECEIVE_BUFFER_BYTES);
  // The forced request only succeeds with the privilege to pass the limit. On failure the plain
  // request is tried, and its own failure is ignored, which leaves the default size.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// ---------------------------------------------------------------------------
// ReceiveBatch

struct ReceiveBatch::Buffers {
  // Room for all of a datagram whatever its slot.
  static constexpr std::size_t OVERFLOW = MAX_DATAGRAM;
  // Room for one control message holding a 32-bit value: the SO_RXQ_OVFL drop count that
  // drop_count() reads.
  static constexpr std::size_t CONTROL = CMSG_SPACE(sizeof(std::uint32_t));

  // One header per datagram; recvmmsg fills in at most COUNT of them per call.
  std::array<mmsghdr, COUNT> messages{};
  // Per datagram: the head, the slot and the overflow piece, in that order, so the kernel fills
  // them one after another.
  std::array<std::array<iovec, 3>, COUNT> iovs{};
  // 64 bytes per head, which is why the constructor caps head_ at 64.
  std::array<std::array<std::uint8_t, 64>, COUNT> heads{};
  std::array<std::array<std::uint8_t, CONTROL>, COUNT> controls{};
  // COUNT * SLOT = 64 * 1500 = 96000 bytes, spaced SLOT apart whatever slot_ is.
  std::unique_ptr<std::uint8_t[]> slots =
      std::make_unique_for_overwrite<std::uint8_t[]>(COUNT * SLOT);
  // Untouched, and so never resident, until a datagram needs it.
  std::unique_ptr<std::uint8_t[]> overflow =
      std::make_unique_for_overwrite<std::uint8_t[]>(COUNT * OVERFLOW);
};

// A head of 100 becomes 64, and bytes 64 to 99 of each datagram then count as payload.
ReceiveBatch::ReceiveBatch(std::size_t head)
    : head_(std::min<std::size_t>(head, 64)), buffers_(std::make_unique<Buffers>()) {
  auto& b = *buffers_;
  // Set once: head_ never changes, and aim() only rewrites the second and third iovecs.
  for (std::size_t i = 0; i < COUNT; ++i) b.iovs[i][0] = iovec{b.heads[i].data(), head_};
  aim(nullptr, SLOT);
  prepare();
}

// The headers point into iovs, so rewriting the iovecs here takes effect on the next receive
// without calling prepare() again.
void ReceiveBatch::aim(std::uint8_t* dest, std::size_t slot) {
  auto& b = *buffers_;
  slot_ = std::min(slot, SLOT);
  dest_ = dest;
  // A caller's buffer is packed at slot_ bytes per datagram, but the batch's own slots always keep
  // the SLOT spacing that slot_at() and keep() rely on.
  const std::size_t stride = dest != nullptr ? slot_ : SLOT;
  std::uint8_t* base = dest != nullptr ? dest : b.slots.get();
  for (std::size_t i = 0; i < COUNT; ++i) {
    b.iovs[i][1] = iovec{base + i * stride, slot_};
    // The three pieces always add up to MAX_DATAGRAM: with head 16 and slot 1024 the overflow
    // piece gets 65535 - 16 - 1024 = 64495 bytes, within the OVERFLOW bytes reserved per datagram.
    b.iovs[i][2] = iovec{b.overflow.get() + i * Buffers::OVERFLOW, MAX_DATAGRAM - head_ - slot_};
  }
}

// Uses the same spacing as aim(): slot_ in the caller's buffer, SLOT in the batch's own.
const std::uint8_t* ReceiveBatch::slot_at(std::size_t i) const {
  return dest_ != nullptr ? dest_ + i * slot_ : buffers_->slots.get() + i * SLOT;
}

// A payload longer than slot_ has its tail in the overflow area, where pack() could not bring it
// into line. An empty batch fits.
bool ReceiveBatch::fits() const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (payload_size(i) > slot_) return false;
  }
  return true;
}

// Uses dest_ as it stands, so it is meant only after a receive aimed at a caller's buffer. With
// slot 1000 and payloads of 1000, 600 and 1000, the first two stay in place (at becomes 1600), and
// the third moves from 2000 to 1600: the total is 2600.
std::size_t ReceiveBatch::pack() {
  std::size_t at = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const std::size_t n = payload_size(i);
    std::uint8_t* from = dest_ + i * slot_;
    // Until a datagram falls short of its slot, each already lies in place.
    if (from != dest_ + at && n > 0) std::memmove(dest_ + at, from, n);
    at += n;
  }
  return at;
}

void ReceiveBatch::keep() {
  if (dest_ == nullptr) return;
  std::uint8_t* own = buffers_->slots.get();
  for (std::size_t i = 0; i < size_; ++i) {
    // Only the part in the slot is copied; a longer payload's tail stays in the overflow area,
    // where append_payload() still finds it.
    std::memcpy(own + i * SLOT, dest_ + i * slot_, std::min(payload_size(i), slot_));
  }
  // Keeps slot_, so payload_size() and the split between slot and overflow read the same as before
  // the copy.
  aim(nullptr, slot_);
}

ReceiveBatch::~ReceiveBatch() = default;

// The kernel overwrites msg_len and msg_controllen on every receive, so they are reset before each
// one; receive_batch() calls this first.
void ReceiveBatch::prepare() {
  auto& b = *buffers_;
  for (std::size_t i = 0; i < COUNT; ++i) {
    msghdr& h = b.messages[i].msg_hdr;
    // Clearing the header leaves msg_name null: the socket is connected, so no sender address is
    // wanted.
    h = msghdr{};
    // A header of no bytes would end the datagram's first iovec at once.
    h.msg_iov = head_ > 0 ? b.iovs[i].data() : b.iovs[i].data() + 1;
    h.msg_iovlen = head_ > 0 ? 3 : 2;
    h.msg_control = b.controls[i].data();
    h.msg_controllen = Buffers::CONTROL;
    b.messages[i].msg_len = 0;
  }
  size_ = 0;
}

// Set by recvmmsg; meaningful only for i below size().
std::size_t ReceiveBatch::length(std::size_t i) const { return buffers_->messages[i].msg_len; }

// With head 16, a 10-byte datagram has payload 0, and a 1516-byte one has payload 1500.
std::size_t ReceiveBatch::payload_size(std::size_t i) const {
  const std::size_t n = length(i);
  return n > head_ ? n - head_ : 0;
}

// With slot 1000 and a payload of 1500, 1000 bytes come from the slot and 500 from the datagram's
// overflow area.
void ReceiveBatch::append_payload(std::size_t i, std::vector<std::uint8_t>& out) const {
  const std::size_t n = payload_size(i);
  const std::size_t in_slot = std::min(n, slot_);
  const std::uint8_t* slot = slot_at(i);
  out.insert(out.end(), slot, slot + in_slot);
  if (n > slot_) {
    const std::uint8_t* more = buffers_->overflow.get() + i * Buffers::OVERFLOW;
    out.insert(out.end(), more, more + (n - slot_));
  }
}

void ReceiveBatch::copy_payload(std::size_t i, std::uint8_t* out) const {
  const std::size_t n = payload_size(i);
  const std::size_t in_slot = std::min(n, slot_);
  // Skips the copy when nothing lies in the slot.
  if (in_slot > 0) std::memcpy(out, slot_at(i), in_slot);
  if (n > slot_) {
    std::memcpy(out + in_slot, buffers_->overflow.get() + i * Buffers::OVERFLOW, n - slot_);
  }
}

std::optional<std::uint32_t> ReceiveBatch::drop_count(std::size_t i) const {
  const msghdr& h = buffers_->messages[i].msg_hdr;
  // The kernel leaves msg_controllen at 0 when it attached no control data.
  if (h.msg_controllen == 0) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t count = 0;
      // Copied out, as CMSG_DATA need not be aligned for a 32-bit read.
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      return count;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// UdpSocket

std::expected<std::shared_ptr<UdpSocket>, error_code> UdpSocket::bind(
    const asio::any_io_executor& executor, const Endpoint& receiver) {
  asio::ip::udp::socket socket(executor);
  error_code ec;
  socket.open(receiver.protocol(), ec);
  // On either failure the local Asio socket is destroyed on return, which closes what it opened.
  if (ec) return std::unexpected(ec);
  socket.bind(receiver, ec);
  if (ec) return std::unexpected(ec);
  // Enlarged while Asio still owns the socket, before the constructor releases its descriptor.
  enlarge_receive_buffer(socket.native_handle());
  return std::make_shared<UdpSocket>(std::move(socket));
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket)
    : executor_(socket.get_executor()), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A socket that is not open leaves fd_ at -1, so every operation then fails with bad_descriptor.
  if (socket.is_open()) {
    // The kernel then reports, with each datagram, how many it has dropped.
    const int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    error_code ec;
    // Asio gives up the descriptor and no longer watches or closes it; if that fails, the object
    // behaves as closed.
    fd_ = socket.release(ec);
    if (ec) fd_ = -1;
  }
}

UdpSocket::~UdpSocket() {
  // The socket is shut down and closed before the eventfd, which wait_readable_for() may still be
  // polling until then.
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

error_code UdpSocket::connect(const Endpoint& board) {
  zz::base::ExclusiveLock lk(mutex_);
  if (fd_ < 0) return error_code(asio::error::bad_descriptor);
  for (;;) {
    if (::connect(fd_, board.data(), static_cast<socklen_t>(board.size())) == 0) return {};
    // An interrupted connect is tried again; any other failure is returned with its errno.
    if (errno != EINTR) return error_code(errno, boost::system::system_category());
  }
}

namespace {
error_code last_error() { return error_code(errno, boost::system::system_category()); }
}  // namespace

asio::awaitable<error_code> UdpSocket::wait_ready(bool for_write) {
  // A watch of its own, on a duplicate of the descriptor, for this wait only.
  std::optional<asio::posix::stream_descriptor> watch;
  {
    zz::base::ExclusiveLock lk(mutex_);
    // A wait to write is still allowed after stop_receiving(): sends go on.
    if (fd_ < 0 || (!for_write && receiving_stopped_)) {
      co_return error_code(asio::error::operation_aborted);
    }
    // The watch owns the duplicate and closes it when the coroutine ends, so fd_ itself is never
    // closed by Asio.
    const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) co_return last_error();
    watch.emplace(executor_, dup);
    waits_.push_back(Wait{&*watch, for_write});
  }
  // Started under the lock, so that close() or stop_receiving() either sees
  // the wait and cancels it, or came before and the wait ends at once.
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  const auto what = for_write ? asio::posix::descriptor_base::wait_write
                              : asio::posix::descriptor_base::wait_read;
  // Not a structured binding: g++ 12 mishandles those across co_await.
  auto result = co_await asio::async_initiate<decltype(tuple_awaitable), void(error_code)>(
      [this, &watch, what, for_write](auto handler) {
        // Checked again because the first lock was released before this runs. When the socket
        // closed or receiving stopped in between, the completion is posted with no error, and the
        // check after the resume turns it into operation_aborted.
        zz::base::ExclusiveLock lk(mutex_);
        if (fd_ < 0 || (!for_write && receiving_stopped_)) {
          auto ex = asio::get_associated_executor(handler, executor_);
          asio::post(ex, asio::append(std::move(handler), error_code()));
          return;
        }
        watch->async_wait(what, std::move(handler));
      },
      tuple_awaitable);
  // operation_aborted when close(), stop_receiving() or the coroutine's cancellation cancelled the
  // watch.
  const error_code ec = std::get<0>(result);
  zz::base::ExclusiveLock lk(mutex_);
  // Removed under the lock, so close() or stop_receiving() never cancels a watch that is about to
  // be destroyed.
  std::erase_if(waits_, [&](const Wait& w) { return w.watch == &*watch; });
  // Closed meanwhile: the shutdown made the socket ready, or close() cancelled.
  // Receiving stopped meanwhile: stop_receiving() cancelled.
  if (fd_ < 0 || (!for_write && receiving_stopped_)) {
    co_return error_code(asio::error::operation_aborted);
  }
  co_return ec;
}

asio::awaitable<Result<std::size_t, error_code>> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    {
      // Shared, so sends and batch receives run alongside; the lock ends before the wait, or
      // close() could not take it.
      zz::base::SharedLock lk(mutex_);
      if (fd_ < 0) co_return std::unexpected(error_code(asio::error::bad_descriptor));
      if (receiving_stopped_) co_return std::unexpected(error_code(asio::error::operation_aborted));
      // A datagram longer than the buffer is cut to the buffer's size, and a datagram of no bytes
      // returns 0.
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(last_error());
    }
    // Once the socket is readable the loop calls recv again; another reader may already have taken
    // the datagram, and then it waits again.
    if (auto ec = co_await wait_ready(false)) co_return std::unexpected(ec);
  }
}

void UdpSocket::wait_readable_for(std::chrono::nanoseconds limit) {
  int fd;
  {
    zz::base::SharedLock lk(mutex_);
    if (fd_ < 0 || receiving_stopped_) return;
    // A copy of the number, as fd_ may only be read under the lock.
    fd = fd_;
  }
  // Outside the lock, so that sends, stop_receiving() and close() go on
  // meanwhile. stop_receiving() signals the eventfd (open as long as the
  // socket object, which the caller holds), and close() shuts the socket down
  // first: either ends the poll. Should the socket's number be reused after a
  // close, the poll only waits for its time, and the next receive (under the
  // lock) sees the socket closed.
  std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  // A negative limit becomes 0, so the poll only checks and returns at once. For 1.5 s: 1500000000
  // ns gives {1, 500000000}.
  const auto ns = std::max<std::int64_t>(limit.count(), 0);
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  (void)::ppoll(p.data(), p.size(), &t, nullptr);
}

std::expected<std::size_t, error_code> UdpSocket::receive_batch(ReceiveBatch& batch) {
  // Done before the lock: the batch belongs to the calling thread alone. On any error size() stays
  // 0.
  batch.prepare();
  zz::base::SharedLock lk(mutex_);
  if (fd_ < 0) return std::unexpected(error_code(asio::error::bad_descriptor));
  if (receiving_stopped_) return std::unexpected(error_code(asio::error::operation_aborted));
  for (;;) {
    const int n = ::recvmmsg(fd_, batch.buffers_->messages.data(), ReceiveBatch::COUNT,
                             MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      batch.size_ = static_cast<std::size_t>(n);
      return batch.size_;
    }
    if (errno == EINTR) continue;
    // Unlike receive(), an empty queue is no error and no wait: the count is 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(last_error());
  }
}

std::optional<std::expected<std::size_t, error_code>> UdpSocket::try_send(
    std::span<const std::uint8_t> bytes) {
  zz::base::SharedLock lk(mutex_);
  // An error is returned as an engaged optional; the empty optional is kept for would-block alone.
  if (fd_ < 0) return std::unexpected(error_code(asio::error::bad_descriptor));
  for (;;) {
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(last_error());
  }
}

asio::awaitable<Result<std::size_t, error_code>> UdpSocket::send(
    std::span<const std::uint8_t> bytes) {
  // Most sends are taken at once, on the calling thread.
  for (;;) {
    if (auto done = try_send(bytes)) co_return *done;
    // Once writable, the loop sends again; the wait can end with operation_aborted only through
    // close() or cancellation, not stop_receiving().
    if (auto ec = co_await wait_ready(true)) co_return std::unexpected(ec);
  }
}

void UdpSocket::stop_receiving() {
  zz::base::ExclusiveLock lk(mutex_);
  // A second call does nothing, so the eventfd is written only once.
  if (receiving_stopped_) return;
  receiving_stopped_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Wakes a waiting reader. Never read: it stays signalled, as receiving stays stopped.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
  // Only waits to read are cancelled; pending sends keep waiting.
  for (const Wait& w : waits_) {
    if (w.for_write) continue;
    error_code ignored;
    w.watch->cancel(ignored);
  }
}

void UdpSocket::close() {
  zz::base::ExclusiveLock lk(mutex_);
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a waiting reader
  ::close(fd_);
  fd_ = -1;
  for (const Wait& w : waits_) {
    error_code ignored;
    // Each cancelled coroutine then finds fd_ at -1 and ends with operation_aborted.
    w.watch->cancel(ignored);
  }
}

bool UdpSocket::is_open() const {
  // Exclusive, like the other address and size readers, though it only reads.
  zz::base::ExclusiveLock lk(mutex_);
  return fd_ >= 0;
}

std::expected<UdpSocket::Endpoint, error_code> UdpSocket::local_endpoint() const {
  zz::base::ExclusiveLock lk(mutex_);
  if (fd_ < 0) return std::unexpected(error_code(asio::error::bad_descriptor));
  Endpoint ep;
  // getsockname writes at most the capacity and reports the real length, to which the endpoint is
  // resized.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd_, ep.data(), &len) != 0) return std::unexpected(last_error());
  ep.resize(len);
  return ep;
}

std::expected<UdpSocket::Endpoint, error_code> UdpSocket::remote_endpoint() const {
  zz::base::ExclusiveLock lk(mutex_);
  if (fd_ < 0) return std::unexpected(error_code(asio::error::bad_descriptor));
  Endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  // Fails with ENOTCONN before connect(), and debug() then shows no peer.
  if (::getpeername(fd_, ep.data(), &len) != 0) return std::unexpected(last_error());
  ep.resize(len);
  return ep;
}

std::expected<std::size_t, error_code> UdpSocket::receive_buffer_size() const {
  zz::base::ExclusiveLock lk(mutex_);
  if (fd_ < 0) return std::unexpected(error_code(asio::error::bad_descriptor));
  int size = 0;
  socklen_t len = sizeof size;
  // On Linux the value read back is twice what was granted, as the kernel doubles the request for
  // its bookkeeping.
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(size);
}

namespace {
std::string endpoint_text(const UdpSocket::Endpoint& ep) {
  std::ostringstream out;
  out << ep;  // IPv6 in brackets, then ":port"
  return out.str();
}
}  // namespace

std::string UdpSocket::debug() const {
  auto local = local_endpoint();
  // Any failure to read the local address, not only a closed socket, prints as closed.
  if (!local) return "UdpSocket { closed }";
  std::string out = "UdpSocket { addr: " + endpoint_text(*local);
  if (auto peer = remote_endpoint()) out += ", peer: " + endpoint_text(*peer);
  out += " }";
  return out;
}

asio::awaitable<Result<std::size_t, ConnectionError>> UdpConnection::send(
    std::span<const std::uint8_t> bytes) const {
  auto sent = co_await socket_->send(bytes);
  // The socket's error code is dropped; callers only learn Other.
  if (!sent) co_return std::unexpected(ConnectionError::Other);
  co_return *sent;
}

// Unlike endpoint_text(), which brackets IPv6 addresses, the address alone prints without
// brackets.
std::string ip_text(const asio::ip::address& address) { return address.to_string(); }

}  // namespace zodazive_zu::connection
