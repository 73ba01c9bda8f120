/*
 * Classifies a name by splitting it as a relative path and counting its ".." components against
 * its real ones.
 */
#include "src/base/name.hpp"

#include <filesystem>
#include <string>

namespace zz::base {

NameKind classify_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return NameKind::Refused;
  const std::filesystem::path path{std::string(name)};
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory())
    return NameKind::Refused;
  int up = 0;
  bool below_root = false;
  for (const auto& part : path) {
    // Every ".." counts wherever it sits: "a/.." ends at the root, yet up is 1 and below_root is
    // set, so it is Refused.
    if (part == "..") {
      ++up;
    } else if (!part.empty() && part != ".") {
      below_root = true;
    }
  }
  if (up == 0) return below_root ? NameKind::Below : NameKind::Root;
  if (up == 1 && !below_root) return NameKind::Parent;
  return NameKind::Refused;
}

bool is_valid_name(std::string_view name) { return classify_name(name) == NameKind::Below; }

}  // namespace zz::base
