// Acquisition names as clients send them. A name is joined to the directory
// that holds the acquisitions (the root), so before anything touches the file
// system it must be a name that stays strictly below that root and that the
// operating system sees exactly as it was sent.
//
//   if (!zoviveve::acquisition::is_valid_name(name)) return InvalidAcquisitionName;
//   auto acq = Acquisition::open(root / name);
//
// Names with separators ("run/part") address nested directories and are valid.
#pragma once

#include <string_view>

namespace zoviveve::acquisition {

// False for a name that is empty, holds a NUL byte (the system would cut the
// name there and act on another one), is absolute, has a ".." component
// anywhere, or addresses the root itself ("." or "./."); true otherwise.
bool is_valid_name(std::string_view name);

}  // namespace zoviveve::acquisition
