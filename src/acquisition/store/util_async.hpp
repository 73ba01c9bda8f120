// Asynchronous listing of the acquisitions in a root directory, for code that
// runs on Boost.Asio (the server). Header-only so that the acquisition library
// itself does not depend on Asio.
//
//   boost::asio::thread_pool blocking(4);
//   auto list = co_await util::list_acquisitions_async(root, blocking.get_executor());
//
// The directory is listed on the blocking executor; the entries are split in
// listing order into groups of LIST_GROUP_SIZE paths and each group is checked
// by one task on the blocking executor. The tasks run concurrently and their
// results are appended in group order, so the result equals the blocking
// list_acquisitions. A group whose task fails (it only runs Acquisition::open)
// contributes nothing.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/util.hpp"

namespace zoviveve::acquisition::util {

inline constexpr std::size_t LIST_GROUP_SIZE = 20;

// Splits `paths` in order into groups of `size` (the last may be smaller).
inline std::vector<std::vector<std::filesystem::path>> group_paths(
    std::vector<std::filesystem::path> paths, std::size_t size = LIST_GROUP_SIZE) {
  std::vector<std::vector<std::filesystem::path>> groups;
  for (std::size_t i = 0; i < paths.size(); i += size) {
    std::size_t end = std::min(paths.size(), i + size);
    groups.emplace_back(std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return groups;
}

namespace detail {
inline boost::asio::awaitable<std::vector<std::filesystem::path>> list_paths_task(
    std::filesystem::path root) {
  co_return list_entry_paths(root);
}
inline boost::asio::awaitable<std::vector<Acquisition>> open_group_task(
    std::vector<std::filesystem::path> group) {
  co_return open_all(group);
}
}  // namespace detail

// Note for maintainers: g++ 12 mishandles temporaries with destructors (and
// structured bindings) inside co_await expressions, so every coroutine and
// operation below is made in a statement of its own before it is awaited.
template <typename BlockingExecutor>
boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(
    std::filesystem::path root, BlockingExecutor blocking) {
  namespace asio = boost::asio;

  auto list_task = detail::list_paths_task(std::move(root));
  std::vector<std::filesystem::path> paths =
      co_await asio::co_spawn(blocking, std::move(list_task), asio::use_awaitable);

  auto groups = group_paths(std::move(paths));
  std::vector<Acquisition> out;
  if (groups.empty()) co_return out;

  using Task = decltype(asio::co_spawn(
      blocking, std::declval<asio::awaitable<std::vector<Acquisition>>>(), asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(groups.size());
  for (auto& group : groups) {
    auto task = detail::open_group_task(std::move(group));
    tasks.push_back(asio::co_spawn(blocking, std::move(task), asio::deferred));
  }

  auto parallel = asio::experimental::make_parallel_group(std::move(tasks));
  auto done = co_await parallel.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& errors = std::get<1>(done);
  auto& results = std::get<2>(done);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (errors[i]) continue;
    for (auto& acq : results[i]) out.push_back(std::move(acq));
  }
  co_return out;
}

}  // namespace zoviveve::acquisition::util
