// Small text forms shared by the transports' log fields.
#pragma once

#include <chrono>
#include <string>

namespace zodazive_zu::connection {

// A duration in its largest whole unit with the fraction as needed:
// "800ms", "1.5s", "1.9999ms", "250µs", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace zodazive_zu::connection
