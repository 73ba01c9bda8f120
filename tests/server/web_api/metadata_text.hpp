// The metadata text the web API tests create acquisitions with, as a client
// sends it: a Pelicv3 board of 4 channels, 256 windows, 4 samples.
#pragma once

namespace zodazive_zu::web_api {

inline constexpr const char* kPelicv3Metadata =
    "params:\n  model: pelicv3\n  channels: 4\n  windows: 256\n  samples: 4\nregisters: {}\n";

}  // namespace zodazive_zu::web_api
