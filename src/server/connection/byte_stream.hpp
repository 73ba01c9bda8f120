// What the serial and D2XX transports share: both are byte streams to one
// device at a baud rate (ByteStream), whose sends wait at most a time that
// grows with the byte count, and whose buffers clear in one order.
#pragma once

#include "src/base/result.hpp"
#include "src/server/connection/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace zodazive_zu::connection {

// The operations a serial and a D2XX connection offer alike, so that code can
// drive either the same way: the baud rate and RTS/CTS settings, clearing the
// buffers, awaited and blocking sends, and the reader's recv.
template <class S>
concept ByteStream = requires(const S& s, std::span<const std::uint8_t> bytes,
                              std::span<std::uint8_t> buffer, std::uint64_t* input_purges) {
  s.set_baud_rate(std::uint32_t{});
  s.set_flow_control_rts_cts(bool{});
  s.clear_input_buffer();
  s.clear_output_buffer();
  s.clear_buffers();
  s.send(bytes);
  s.send_blocking(bytes);
  s.recv(buffer, input_purges);
  s.info();
  s.debug();
};

// How long a send may take to hand all of its bytes to the device: twice the
// time the bytes take on the line (10 bits per byte) plus 100 ms.
inline std::chrono::steady_clock::duration send_allowance(std::size_t bytes,
                                                          std::uint32_t baud_rate) {
  const double seconds = baud_rate == 0 ? 0.0 : 2.0 * 10.0 * static_cast<double>(bytes) / baud_rate;
  return std::chrono::milliseconds(100) +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

// The clear_buffers of a serial or D2XX connection (a copy of it): the input
// first, the output only when the input was cleared; the first failure.
template <ByteStream Stream>
boost::asio::awaitable<zz::base::Result<void, ConnectionError>> clear_input_then_output(
    Stream self) {
  auto input = co_await self.clear_input_buffer();
  if (!input) co_return input;
  co_return co_await self.clear_output_buffer();
}

}  // namespace zodazive_zu::connection
