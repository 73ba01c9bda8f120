/*
 * Parses a pelicv3 event into a Pelicv3Event in one pass over its 16-bit words. parse checks the
 * byte and word counts and locates the region of window blocks between the event headers and the
 * footers. It finds which channels are present from the headers of the first blocks, sizes each
 * present channel for its share of the blocks, and deals the blocks out round robin while decoding
 * labels and samples. The time axis then follows from the labels. On failure the public parse_into
 * leaves the record with no channels.
 */
#include "src/acquisition/parsing/pelicv3.hpp"

#include <algorithm>
#include <vector>

#include "src/acquisition/parsing/util.hpp"

namespace zoviveve::parsing {

namespace pelicv3 {

// Keys missing from Params::extra keep the member defaults from pelicv3.hpp; tesmov2 reads its
// settings through this same function.
std::expected<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  ParamsCache s;
  if (auto ok = util::take_dimensions(params, s); !ok) return std::unexpected(ok.error());
  const YAML::Node& x = params.extra;
  s.databitmask = util::setting_u16(x, "databitmask", s.databitmask);
  s.chanmask = util::setting_u16(x, "chanmask", s.chanmask);
  s.chan_shift = util::setting_u16(x, "chan_shift", s.chan_shift);
  s.windmask = util::setting_u16(x, "windmask", s.windmask);
  s.n_event_headers = util::setting_u64(x, "n_event_headers", s.n_event_headers);
  s.n_window_headers = util::setting_u64(x, "n_window_headers", s.n_window_headers);
  s.n_footers = util::setting_u64(x, "n_footers", s.n_footers);
  s.n_last_bits = util::setting_u64(x, "n_last_bits", s.n_last_bits);
  return s;
}

}  // namespace pelicv3

namespace {

using Fail = std::unexpected<ParsingError>;

[[nodiscard]] std::expected<void, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                      const pelicv3::ParamsCache& s,
                                                      Pelicv3Event& out) {
  if (bytes.empty()) return Fail(ParsingError::MissingData);
  if (bytes.size() % 2 != 0) return Fail(ParsingError::UnexpectedLength);
  if (s.channels > util::kMaxChannels) return Fail(ParsingError::InvalidParameters);

  const util::Words words(bytes);
  const std::uint64_t W = words.size();
  const std::uint64_t h = s.n_event_headers;

  // First length test: headers, whole blocks of samples + 1, one more word.
  if (W <= h) return Fail(ParsingError::UnexpectedLength);
  // The word count must be the headers, whole runs of samples + 1 words, and one extra word. With
  // h 3 and samples 4, W = 14 passes because (14 - 3 - 1) % 5 == 0.
  const auto samples_plus_one = util::checked_add(s.samples, 1);
  if (!samples_plus_one) return Fail(ParsingError::InvalidParameters);
  if ((W - h - 1) % *samples_plus_one != 0) return Fail(ParsingError::UnexpectedLength);

  out.reset(s.channels);
  // Given the even, non-empty byte count, only a one-word event fails here.
  if (bytes.size() < 3) return Fail(ParsingError::UnexpectedLength);

  // Region of blocks: words [h, W - n_footers + 1).
  if (s.n_footers > W + 1) return Fail(ParsingError::UnexpectedLength);
  // The block region ends at W + 1 - n_footers, so n_footers 0 fails and the default 2 leaves out
  // the final word. For example, W = 14 gives end 13, region 10 and, with L = 5, B = 2 blocks.
  const std::uint64_t end = W + 1 - s.n_footers;
  if (end > W || h > end) return Fail(ParsingError::UnexpectedLength);
  const std::uint64_t region = end - h;
  const auto block_len = util::checked_add(s.samples, s.n_window_headers);
  if (!block_len || *block_len == 0) return Fail(ParsingError::InvalidParameters);
  const std::uint64_t L = *block_len;
  if (region % L != 0) return Fail(ParsingError::UnexpectedLength);
  const std::uint64_t B = region / L;

  const unsigned chan_shift = s.chan_shift & 15u;
  const unsigned last_bits = static_cast<unsigned>(s.n_last_bits & 15u);
  auto header = [&](std::uint64_t j) { return words[h + j * L]; };

  // Channels present: distinct header channels of the first min(B, channels) blocks.
  const std::uint64_t probe = std::min<std::uint64_t>(B, s.channels);
  std::vector<std::uint16_t> present;
  present.reserve(probe);
  // Channels are read from the headers of at most `channels` blocks. Sort and unique merge
  // repeats, so present ends up ascending.
  for (std::uint64_t j = 0; j < probe; ++j)
    present.push_back(static_cast<std::uint16_t>((header(j) & s.chanmask) >> chan_shift));
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  const std::uint64_t M = present.size();
  // No entry (no blocks, or no channels): nothing is assigned.
  if (M != 0 && present.back() >= s.channels) return Fail(ParsingError::InvalidChannel);

  // Block j belongs to entry j mod M; entry i therefore owns ceil((B - i) / M) blocks.
  std::vector<std::size_t> counts(s.channels, 0);
  // Example: with B = 5 and M = 2, entry 0 gets (5 + 1) / 2 = 3 blocks and entry 1 gets 2.
  // Channels not in present stay empty.
  for (std::uint64_t i = 0; i < M; ++i) counts[present[i]] = (B - i + M - 1) / M;
  const std::uint64_t per_block = L - 1;
  out.set_window_counts(counts, per_block);

  for (std::uint64_t i = 0; i < M; ++i) {
    const std::uint16_t ch = present[i];
    std::uint16_t* labels = out.window_labels[ch].data();
    float* data = out.data[ch].data();
    // This channel owns blocks i, i + M, i + 2M and so on. Each block yields L - 1 values (every
    // word after its header), and the labels and data pointers advance one window at a time,
    // matching the sizes just set.
    for (std::uint64_t j = i; j < B; j += M) {
      const std::uint64_t at = h + j * L;
      *labels++ = static_cast<std::uint16_t>((words[at] & s.windmask) >> last_bits);
      util::samples_to_float(words.bytes_at(at + 1), per_block, s.databitmask, last_bits, data);
      data += per_block;
    }
  }

  return util::set_time_axis(out.time, out.window_labels,
                             util::TimeAxis{s.channels, s.windows, s.samples});
}

}  // namespace

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const pelicv3::ParamsCache& settings,
                                                           Pelicv3Event& out) {
  return util::emptied_on_failure(parse(bytes, settings, out), out);
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Pelicv3Event& out) {
  // This path goes through util::parse_with_params with the pelicv3 ParamsCache and the
  // NonEmptyEven byte rule.
  return util::parse_with_params<pelicv3::ParamsCache>(bytes, params, out,
                                                       util::ByteCount::NonEmptyEven);
}

}  // namespace zoviveve::parsing
