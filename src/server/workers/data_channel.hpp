// The data channel: the board's bytes from the readers to the packager, in
// messages of one read each (a message boundary means nothing), with marks
// where the packager must not join the bytes before with those after.
#pragma once

#include "src/server/runtime/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zodazive_zu::workers {

using Bytes = std::vector<std::uint8_t>;

// Marks on the data channel: messages without bytes that tell the packager
// never to join the bytes before them with those after them.
//   NewConnection  a new connection begins (its board may be in the middle of
//                  a package): it goes out as the connection's reader gets
//                  its turn, after the last bytes of the readers before it.
//   Gap            a reader's mark: bytes were lost here (a message the full
//                  channel refused, datagrams the kernel dropped, the input a
//                  purge of the port discarded).
enum class Mark { NewConnection, Gap };

// A message on the data channel: board bytes, or a mark.
using DataMessage = std::variant<Bytes, Mark>;
using DataSender = runtime::Sender<DataMessage>;
using DataReceiver = runtime::Receiver<DataMessage>;

inline DataMessage mark_message(Mark mark) { return DataMessage(mark); }

// The mark that `message` is, if it is one.
inline std::optional<Mark> mark_of(const DataMessage& message) {
  if (const Mark* mark = std::get_if<Mark>(&message)) return *mark;
  return std::nullopt;
}

// The most bytes of board data waiting for the packager. Beyond it the
// readers drop what they read, counted and logged at ERROR at most once a
// second, so memory stays bounded however far the packager falls behind.
inline constexpr std::size_t DATA_QUEUE_BYTES = std::size_t{64} << 20;

// What a message weighs in the data channel: the memory its buffer holds, and
// the message itself where the channel keeps it, with the allocator's header
// of its buffer. A mark weighs nothing.
inline constexpr std::size_t MESSAGE_OVERHEAD = sizeof(DataMessage) + 40;
inline std::size_t message_bytes(const DataMessage& message) {
  const Bytes* bytes = std::get_if<Bytes>(&message);
  return bytes != nullptr ? bytes->capacity() + MESSAGE_OVERHEAD : 0;
}

// The data channel from the readers to the packager, bounded in bytes. The
// marks weigh nothing and always go through: a reader sends at most one
// after each message the channel took, so they cannot pile up.
inline std::pair<DataSender, DataReceiver> data_channel(std::size_t byte_bound = DATA_QUEUE_BYTES) {
  return runtime::byte_bounded_channel<DataMessage>(byte_bound, &message_bytes);
}

}  // namespace zodazive_zu::workers
