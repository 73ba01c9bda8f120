// Names as clients send them. A name is joined to a directory (the root), so
// before anything touches the file system it must be a name that stays
// strictly below that root and that the operating system sees exactly as it
// was sent.
//
//   if (!zz::base::is_valid_name(name)) return InvalidAcquisitionName;
//   auto acq = Acquisition::open(root / name);
//
// Names with separators ("run/part") address nested directories and are valid.
// A route that must tell what a refused name addresses (the root itself, its
// parent) asks classify_name, the same check with its finding.
#pragma once

#include <cstdint>
#include <string_view>

namespace zz::base {

enum class NameKind : std::uint8_t {
  Below,    // stays strictly below the root
  Root,     // the root itself: empty, or "." components only ("", ".", "./.")
  Parent,   // the root's parent: one ".." among "." components ("..", "./..")
  Refused,  // anything else that leaves the root, or holds a NUL byte
};

// Below for a name that is not empty, holds no NUL byte (the system would cut
// the name there and act on another one), is not absolute and has no ".."
// component anywhere; otherwise what it addresses, judged on the text alone.
[[nodiscard]] NameKind classify_name(std::string_view name);

// classify_name(name) == NameKind::Below.
[[nodiscard]] bool is_valid_name(std::string_view name);

}  // namespace zz::base
