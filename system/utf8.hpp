// UTF-8 repair for texts that come from the outside world (file names, device
// names, decoded query strings): every maximal invalid sequence becomes one
// U+FFFD, valid text is returned unchanged.
#pragma once

#include <string>
#include <string_view>

namespace zodazive_zu::system {

std::string utf8_lossy(std::string_view bytes);

}  // namespace zodazive_zu::system
