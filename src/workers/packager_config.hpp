// The packager's configuration: which board model the stream comes from and
// the stop words that end its event and answer packages.
//
// Built from the API's data-format request and kept by the packager worker,
// which hands a copy to every packager task it starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace zodazive_zu::workers::packager {

struct PackagerConfig {
  std::string model;                          // "divavir1_evora2" selects the Umbrix loop
  std::vector<std::uint8_t> event_stop_word;  // may be empty
  std::vector<std::uint8_t> answer_stop_word;  // may be empty

  friend bool operator==(const PackagerConfig&, const PackagerConfig&) = default;

  // PackagerConfig { model: "x", event_stop_word: [250, 206], answer_stop_word: [] }
  std::string debug() const {
    auto bytes = [](const std::vector<std::uint8_t>& v) {
      std::string s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(v[i]);
      }
      return s + "]";
    };
    return "PackagerConfig { model: " + logging::debug_str(model) +
           ", event_stop_word: " + bytes(event_stop_word) +
           ", answer_stop_word: " + bytes(answer_stop_word) + " }";
  }
};

}  // namespace zodazive_zu::workers::packager
