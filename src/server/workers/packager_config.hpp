// The configuration the packager runs with: the board model (which selects the
// packaging loop) and the stop words that end event and answer packages.
// Built from the API's data format, kept by the packager worker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/logging/log.hpp"

namespace zodazive_zu::workers {

struct PackagerConfig {
  std::string model;
  std::vector<std::uint8_t> event_stop_word;
  std::vector<std::uint8_t> answer_stop_word;

  bool operator==(const PackagerConfig&) const = default;

  // PackagerConfig { model: "m", event_stop_word: [250, 206], answer_stop_word: [] }
  std::string debug() const {
    auto bytes = [](const std::vector<std::uint8_t>& word) {
      std::string out = "[";
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(word[i]);
      }
      return out + "]";
    };
    return "PackagerConfig { model: " + logging::debug_str(model) +
           ", event_stop_word: " + bytes(event_stop_word) +
           ", answer_stop_word: " + bytes(answer_stop_word) + " }";
  }
};

}  // namespace zodazive_zu::workers
