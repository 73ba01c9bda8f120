/*
 * Draws command ids from one atomic counter that starts at 1, and writes or reads the big-endian
 * id in tagged commands and answers.
 */
#include "src/server/workers/command_id.hpp"

namespace zodazive_zu::workers::answers {

namespace {
std::atomic<std::uint16_t> COUNTER{1};
}

std::uint16_t next_command_id(std::atomic<std::uint16_t>& counter) {
  // fetch_add on an unsigned 16-bit atomic wraps from 65535 to 0.
  std::uint16_t id = counter.fetch_add(1);
  // Skipping a returned 0 makes the sequence run 65535, 1, 2, and so on.
  if (id == 0) id = counter.fetch_add(1);
  return id;
}

std::uint16_t next_command_id() { return next_command_id(COUNTER); }

std::uint16_t tag_command(std::vector<std::uint8_t>& command, std::uint16_t id) {
  if (command.size() < 4 || command[0] != TAG_BYTE) return 0;
  // For example, id 0x1234 is written as bytes 0x12 and 0x34.
  command[2] = static_cast<std::uint8_t>(id >> 8);
  command[3] = static_cast<std::uint8_t>(id & 0xFF);
  return id;
}

std::uint16_t answer_id(std::span<const std::uint8_t> answer) {
  if (answer.size() < 6 || answer[0] != TAG_BYTE) return 0;
  // This is the inverse of the tagging, read from bytes 4 and 5.
  return static_cast<std::uint16_t>((answer[4] << 8) | answer[5]);
}

}  // namespace zodazive_zu::workers::answers
