/*
 * Checks that write_all_at and read_all_at keep calling a FileHandle until the whole buffer has
 * moved, using a scripted fake file that records the offset of every call. Each case gives the
 * script, the byte count expected in the result, the errno expected, and the offsets the calls
 * should have used. Together the cases show three rules: an interrupted call is retried at the
 * same offset, a short transfer continues right after what was already moved, and an error ends
 * the loop with the count reached so far.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "src/acquisition/store/io.hpp"

namespace zoviveve::acquisition::io {
namespace {

// A file whose transfers answer from a script: a byte count (capped at what
// was asked), or a negative errno.
class ScriptedFile final : public FileHandle {
 public:
  // Results are used front first; once the script runs out, every call moves the whole request.
  explicit ScriptedFile(std::deque<long> script) : script_(std::move(script)) {}
  // Public, so a test can compare the full call sequence, failed calls included, against the
  // offsets it expects.
  std::vector<std::uint64_t> offsets;  // where each call started

  std::expected<std::size_t, std::error_code> write_at(const void*, std::size_t size,
                                                       std::uint64_t offset) override {
    return next(size, offset);
  }
  std::expected<std::size_t, std::error_code> read_at(void*, std::size_t size,
                                                      std::uint64_t offset) override {
    return next(size, offset);
  }
  std::error_code truncate(std::uint64_t) override { return {}; }
  std::error_code sync_data() override { return {}; }
  std::error_code sync_all() override { return {}; }
  std::error_code close() override { return {}; }
  int descriptor() const override { return -1; }

 private:
  // The offset is recorded before the script is consumed, so failing calls are logged too. A
  // negative entry becomes os_error of its negation, and a positive one is capped at the request:
  // with a request of 4, a scripted 12 answers 4 and a scripted 3 answers 3.
  std::expected<std::size_t, std::error_code> next(std::size_t size, std::uint64_t offset) {
    offsets.push_back(offset);
    const long r = script_.empty() ? static_cast<long>(size) : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (r < 0) return std::unexpected(os_error(static_cast<int>(-r)));
    return std::min<std::size_t>(static_cast<std::size_t>(r), size);
  }
  std::deque<long> script_;
};

TEST(WholeTransfers, RetryInterruptionsAndShortTransfersAndStopOnErrors) {
  struct Case {
    const char* name;
    bool write;
    std::deque<long> script;
    std::size_t done;
    int error;  // errno, 0 for none
    std::vector<std::uint64_t> offsets;
  };
  // In "write that makes no progress", 4 bytes land at 100 and the next call at 104 returns 0,
  // which the write is expected to report as EIO with done 4. For a read, the same 0 after 3 bytes
  // at 103 means end of file, so the result is done 3 with no error.
  const Case cases[] = {
      {"write interrupted, then whole", true, {-EINTR, 10}, 10, 0, {100, 100}},
      {"write in short pieces", true, {3, 3, 4}, 10, 0, {100, 103, 106}},
      {"write that makes no progress", true, {4, 0}, 4, EIO, {100, 104}},
      {"write refused after a piece", true, {6, -ENOSPC}, 6, ENOSPC, {100, 106}},
      {"read interrupted, then to the end of file", false, {-EINTR, 3, 0}, 3, 0, {100, 100, 103}},
      {"read refused", false, {-EIO}, 0, EIO, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFile file(c.script);
    std::vector<std::uint8_t> buffer(10);
    const Transfer t = c.write ? write_all_at(file, buffer.data(), buffer.size(), 100)
                               : read_all_at(file, buffer.data(), buffer.size(), 100);
    EXPECT_EQ(t.done, c.done);
    // A default error_code has value 0, which is what the cases use for no error.
    EXPECT_EQ(t.error.value(), c.error);
    EXPECT_EQ(file.offsets, c.offsets);
  }
}

}  // namespace
}  // namespace zoviveve::acquisition::io
