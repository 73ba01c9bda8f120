/*
 * Decides whether a client-sent name can be joined below the acquisition root, by scanning its
 * path components.
 */
#include "acquisition/acquisition/name.hpp"

#include <filesystem>

namespace zoviveve::acquisition {

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path path{std::string(name)};
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  bool below_root = false;
  for (const auto& part : path) {
    if (part == "..") return false;
    // Only "." and empty parts (e.g. "./.") leave below_root false, so such names are rejected as
    // naming the root itself.
    if (!part.empty() && part != ".") below_root = true;
  }
  return below_root;
}

}  // namespace zoviveve::acquisition
