// Small text forms shared by the transports' log fields.
#pragma once

#include <chrono>
#include <string>

namespace zodazive_zu::connection {

// "true" or "false".
std::string bool_text(bool b);

// A duration in its largest whole unit with the fraction as needed:
// "800ms", "1.5s", "1.9999ms", "250µs", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace zodazive_zu::connection

#include <span>

namespace zodazive_zu::connection {

// The bytes of a fixed-size text field up to its first NUL (all of them
// without one), decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy_field(std::span<const char> field);

}  // namespace zodazive_zu::connection
