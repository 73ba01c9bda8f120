// A file system for tests: the real files, except that writes to files whose
// name ends with `suffix` stop once `budget` more bytes have been written to
// them (a short write first, then ENOSPC), and every write and sync is
// recorded in `ops` ("write .bin", "sync .idx", "sync directory <path>", ...).
// It must outlive the writers that use it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "src/acquisition/store/io.hpp"

namespace test_support {

namespace io = zoviveve::acquisition::io;

class FaultFs final : public io::FileSystem {
 public:
  static constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

  explicit FaultFs(std::string fail_suffix = "", std::int64_t fail_budget = kUnlimited)
      : suffix(std::move(fail_suffix)), budget(fail_budget) {}

  std::string suffix;
  std::int64_t budget;
  std::vector<std::string> ops;

  void heal() { budget = kUnlimited; }

  // True when `kind` (".bin", ".idx") was synced after its last write.
  bool synced_last(const std::string& kind) const {
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      if (*it == "sync " + kind) return true;
      if (*it == "write " + kind) return false;
    }
    return false;
  }

  // True when `dir` was synced after the last write to any file.
  bool synced_directory_last(const std::filesystem::path& dir) const {
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      if (*it == "sync directory " + dir.string()) return true;
      if (it->starts_with("write ")) return false;
    }
    return false;
  }

  std::expected<std::unique_ptr<io::FileHandle>, std::error_code> open(
      const std::filesystem::path& path, int flags, unsigned mode) override {
    auto inner = io::posix_file_system().open(path, flags, mode);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<File>(*this, path.string(), std::move(*inner));
  }
  std::error_code remove(const std::filesystem::path& path) override {
    return io::posix_file_system().remove(path);
  }
  std::error_code sync_directory(const std::filesystem::path& dir) override {
    ops.push_back("sync directory " + dir.string());
    return io::posix_file_system().sync_directory(dir);
  }

 private:
  class File final : public io::FileHandle {
   public:
    File(FaultFs& fs, std::string path, std::unique_ptr<io::FileHandle> inner)
        : fs_(fs), path_(std::move(path)), inner_(std::move(inner)) {}

    std::expected<std::size_t, std::error_code> write_at(const void* data, std::size_t size,
                                                         std::uint64_t offset) override {
      fs_.ops.push_back("write " + kind());
      if (!fs_.suffix.empty() && path_.ends_with(fs_.suffix)) {
        if (fs_.budget <= 0) return std::unexpected(io::os_error(ENOSPC));
        size = std::min<std::size_t>(size, static_cast<std::size_t>(fs_.budget));
        fs_.budget -= static_cast<std::int64_t>(size);
      }
      return inner_->write_at(data, size, offset);
    }
    std::expected<std::size_t, std::error_code> read_at(void* data, std::size_t size,
                                                        std::uint64_t offset) override {
      return inner_->read_at(data, size, offset);
    }
    std::error_code truncate(std::uint64_t length) override { return inner_->truncate(length); }
    std::error_code sync_data() override {
      fs_.ops.push_back("sync " + kind());
      return inner_->sync_data();
    }
    std::error_code sync_all() override {
      fs_.ops.push_back("sync " + kind());
      return inner_->sync_all();
    }
    std::error_code close() override { return inner_->close(); }
    int descriptor() const override { return inner_->descriptor(); }

   private:
    std::string kind() const {
      if (path_.ends_with(".bin")) return ".bin";
      if (path_.ends_with(".idx")) return ".idx";
      return std::filesystem::path(path_).filename().string();
    }
    FaultFs& fs_;
    std::string path_;
    std::unique_ptr<io::FileHandle> inner_;
  };
};

}  // namespace test_support
