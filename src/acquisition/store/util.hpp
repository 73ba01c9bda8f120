// Helpers around acquisition directories: what makes a directory an
// acquisition, the size of a directory tree, and the blocking listing of the
// acquisitions in a root directory (util_async.hpp has the asynchronous one).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "src/acquisition/store/acquisition.hpp"

namespace zoviveve::acquisition::util {

// True when `path` is a directory (links followed) holding an entry named
// "metadata.yml" (not read, any kind of entry).
bool is_acquisition(const std::filesystem::path& path);

// Sum of the lengths of every non-directory entry below `dir`, at any depth;
// entries are not followed when they are symbolic links (a link adds its own
// length). The first error ends the walk and is returned.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> dir_size(
    const std::filesystem::path& dir);

// The acquisitions among the direct entries of `root`, in directory listing
// order. Never fails: an unreadable root gives an empty list; unreadable
// entries and non-acquisitions are left out.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root);

// The paths of the direct entries of `root` in listing order; the listing
// stops at the first error (an unreadable root gives none).
std::vector<std::filesystem::path> list_entry_paths(const std::filesystem::path& root);

// Acquisition::open on each path in order, keeping the successes.
std::vector<Acquisition> open_all(const std::vector<std::filesystem::path>& paths);

namespace detail {
// Renames `from` to `to` without replacing an existing `to`. Uses
// renameat2(RENAME_NOREPLACE); where the filesystem refuses the flag, an
// empty placeholder directory is created at `to` first (so nobody else can
// take the name) and then atomically replaced by the rename. Returns 0 or an
// errno value (EEXIST when `to` exists).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool force_fallback = false);
}  // namespace detail

}  // namespace zoviveve::acquisition::util
