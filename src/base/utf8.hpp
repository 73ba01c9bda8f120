// UTF-8 for texts that come from the outside world (file names, device names,
// metadata, decoded query strings). Well-formed means what the Unicode
// standard says: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no sequence cut short.
//
//   if (!zz::base::valid_utf8(name)) return InvalidName;
//   log(zz::base::utf8_lossy(device_description));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zz::base {

// True when every byte of `text` belongs to a well-formed sequence.
[[nodiscard]] bool valid_utf8(std::string_view text);

// `text` with every maximal invalid sequence replaced by one U+FFFD; valid
// text comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace zz::base
