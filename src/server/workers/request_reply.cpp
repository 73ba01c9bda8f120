/*
 * Defines the one request id counter that every worker handle draws from.
 */
#include "src/server/workers/request_reply.hpp"

namespace zodazive_zu::workers {

// Atomic, so handles on different threads never get the same id.
std::atomic<std::uint64_t> CURRENT_ID{0};

}  // namespace zodazive_zu::workers
