// Acquisition names are checked by the one name check of the base library;
// this header keeps its old spelling for callers in the acquisition namespace.
#pragma once

#include "base/name.hpp"

namespace zoviveve::acquisition {

using zz::base::is_valid_name;

}  // namespace zoviveve::acquisition
