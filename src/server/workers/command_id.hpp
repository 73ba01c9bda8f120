// Command ids: the 16-bit tag with which a command asks for its answer.
//
// A command whose first byte is 0xAD and which is at least 4 bytes long carries
// the id in bytes 2-3 (big-endian); an answer whose first byte is 0xAD and which
// is at least 6 bytes long carries it in bytes 4-5. Everything else is untagged
// and goes under id 0, which is never handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace zodazive_zu::workers::answers {

inline constexpr std::uint8_t TAG_BYTE = 0xAD;

// Ids run 1, 2, ..., 65535, 1, 2, ...: one process-wide sequence.
std::uint16_t next_command_id();
// The same rule on a given counter (the process-wide one starts at 1).
std::uint16_t next_command_id(std::atomic<std::uint16_t>& counter);

// Writes `id` into a taggable command and returns the id its answer will carry:
// `id` for a tagged command, 0 for one that cannot carry it (left unchanged).
std::uint16_t tag_command(std::vector<std::uint8_t>& command, std::uint16_t id);

// The id an answer package is filed under.
std::uint16_t answer_id(std::span<const std::uint8_t> answer);

}  // namespace zodazive_zu::workers::answers
