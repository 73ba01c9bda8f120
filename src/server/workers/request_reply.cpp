#include "src/workers/util.hpp"

namespace zodazive_zu::workers {

std::atomic<std::uint64_t> CURRENT_ID{0};

}  // namespace zodazive_zu::workers
