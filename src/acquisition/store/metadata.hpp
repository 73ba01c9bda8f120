// The content of an acquisition's "metadata.yml" and its named side-data files.
//
// Metadata holds the acquisition parameters (board model, channel, window and
// sample counts, and every further params key in the order read) and the
// board's register settings, kept as read. Reading refuses duplicate keys and
// counts that are not unsigned 64-bit integers; writing puts "params" first,
// then "registers", keeping every key's order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "src/acquisition/common/error.hpp"

namespace zoviveve {

struct Params {
  std::string model;
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  // Every other key of the params mapping with its value, in the order read
  // (a YAML mapping node; empty mapping when there are none).
  YAML::Node extra = YAML::Node(YAML::NodeType::Map);
};

struct Metadata {
  Params params;
  YAML::Node registers = YAML::Node(YAML::NodeType::Map);  // a mapping, kept as read

  // Reads "metadata.yml" text; every failure is SerializationFailed.
  [[nodiscard]] static std::expected<Metadata, MetadataError> try_from(std::string text);
  // Block-style YAML text; the error is the YAML writer's message.
  [[nodiscard]] std::expected<std::string, std::string> to_yaml() const;
};

enum class MiscDataKind : std::uint8_t {
  ReadoutMetadata = 0,
  PedestalsCalibration = 1,
  TimingCalibration = 2,
  Adc2mvCalibration = 3,
};

std::string to_string(MiscDataKind kind);  // the file name, e.g. "pedestals_calibration"
// Exact, case-sensitive match of the four names; anything else is InvalidFormat.
[[nodiscard]] std::expected<MiscDataKind, MetadataError> misc_data_kind_from_str(
    std::string_view text);

struct MiscData {
  std::vector<std::uint8_t> data;
  MiscDataKind kind;

  static MiscData make(std::vector<std::uint8_t> data, MiscDataKind kind) {
    return MiscData{std::move(data), kind};
  }
  std::vector<std::uint8_t> into_data() && { return std::move(data); }
};

}  // namespace zoviveve
