/*
 * Implements the Acquisition handle over one directory. create writes metadata.yml through the
 * io::FileSystem layer and then reopens the directory. metadata and misc_data read whole files
 * with plain POSIX calls. set_misc_data writes a temporary file and renames it over the target.
 * Event access goes to a new EventReader per call, and move_to renames the directory without
 * replacing and updates root_ only on success.
 */
#include "src/acquisition/store/acquisition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

#include "src/acquisition/store/chunk.hpp"
#include "src/acquisition/store/io.hpp"
#include "src/acquisition/store/reader.hpp"
#include "src/acquisition/store/util.hpp"
#include "src/base/unique_fd.hpp"
#include "src/base/utf8.hpp"
#include "src/logging/log.hpp"

namespace zoviveve::acquisition {
namespace {

constexpr std::string_view kTarget = "zoviveve::acquisition";
constexpr const char* kMetadataFile = "metadata.yml";

// Reads a whole file; the errno value on failure.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, int> read_file(
    const std::filesystem::path& path) {
  // The fstat size is only a reserve hint; reading continues to end of file, so all bytes read are
  // returned even if the size changed meanwhile. EINTR retries the read, and any other error
  // returns its errno; ENOENT, for example, becomes NoSuchMiscData in misc_data.
  zz::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Writes a new file with exactly `data` and syncs it.
[[nodiscard]] std::error_code write_new_file(io::FileSystem& fs, const std::filesystem::path& path,
                                             const void* data, std::size_t size, int flags) {
  auto file = fs.open(path, O_WRONLY | O_CREAT | flags);
  if (!file) return file.error();
  // The first error wins: a write error skips the sync, but the file is closed in every case, and
  // a close error is reported only when the write and the sync both succeeded.
  std::error_code err = io::write_all_at(**file, data, size, 0).error;
  if (!err) err = (*file)->sync_all();
  if (const auto closed = (*file)->close(); !err) err = closed;
  return err;
}

}  // namespace

std::expected<Acquisition, AcquisitionError> Acquisition::create(const std::filesystem::path& root,
                                                                 const Metadata& metadata,
                                                                 io::FileSystem& fs) {
  logging::Span span(kTarget, logging::Level::Info, "create",
                     {{"root", logging::debug_path(root)}});
  span.debug("Creating acquisition: " + logging::debug_path(root));
  auto fail = [&](AcquisitionError e) -> std::expected<Acquisition, AcquisitionError> {
    span.error("", {{"error", std::string(e.message())}});
    return std::unexpected(std::move(e));
  };

  auto text = metadata.to_yaml();
  if (!text) return fail(AcquisitionError::Kind::InvalidMetadata);
  // mkdir doubles as the existence test: EEXIST means root was already there, and create returns
  // before touching it.
  if (::mkdir(root.c_str(), 0777) != 0)
    return fail(errno == EEXIST ? AcquisitionError::Kind::AlreadyExists
                                : AcquisitionError::Kind::InvalidPath);
  auto file = root / kMetadataFile;
  // O_TRUNC rather than O_EXCL is enough here, since this call has just created the directory.
  if (write_new_file(fs, file, text->data(), text->size(), O_TRUNC)) {
    // Leave no half-made acquisition behind: the name must stay usable.
    ::unlink(file.c_str());
    ::rmdir(root.c_str());
    return fail(AcquisitionError::Kind::CreationError);
  }
  // Reopened through open, so a directory that util::is_acquisition does not accept still fails
  // with open's error.
  auto acq = open(root);
  if (!acq) return fail(acq.error());
  return acq;
}

std::expected<Acquisition, AcquisitionError> Acquisition::open(const std::filesystem::path& path) {
  if (!util::is_acquisition(path)) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return Acquisition(path);
}

std::optional<std::string> Acquisition::name() const {
  // The last real component; trailing separators and "." are skipped.
  std::filesystem::path last;
  // For "data/run1/" the parts are "data", "run1" and an empty one, so last is "run1". For "a/.."
  // last is "..", which gives none; for "/" the only part is the root directory, which also gives
  // none.
  for (const auto& part : root_) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == ".." || last == root_.root_directory()) return std::nullopt;
  return last.string();
}

std::expected<std::string, AcquisitionError> Acquisition::metadata_str() const {
  auto bytes = read_file(root_ / kMetadataFile);
  // Invalid UTF-8 counts as a read failure, so callers see one error whatever went wrong.
  if (!bytes || !zz::base::valid_utf8(
                    std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    return std::unexpected(AcquisitionError::access("failed to read metadata"));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<Metadata, MetadataError> Acquisition::metadata() const {
  auto text = metadata_str();
  // Any read failure becomes InvalidFormat, and the AcquisitionError detail is dropped.
  if (!text) return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
  return Metadata::try_from(std::move(*text));
}

std::expected<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
  auto bytes = read_file(root_ / to_string(kind));
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::unexpected(AcquisitionError::Kind::NoSuchMiscData);
    return std::unexpected(AcquisitionError::access(io::error_message(bytes.error())));
  }
  return MiscData{std::move(*bytes), kind};
}

std::expected<void, AcquisitionError> Acquisition::set_misc_data(const MiscData& data) const {
  // The temporary name starts with a dot and combines the process id with a per-call value from
  // the shared atomic counter, so two writers do not pick the same temporary file and O_EXCL does
  // not meet one another's files.
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = to_string(data.kind);
  const auto target = root_ / name;
  const auto temp = root_ / ("." + name + ".tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)));
  if (write_new_file(io::posix_file_system(), temp, data.data.data(), data.data.size(), O_EXCL)) {
    ::unlink(temp.c_str());
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  // On either failure the temporary file is unlinked, so no hidden file is left in the directory.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(
    std::uint64_t index) const {
  return EventReader(root_).get(index);
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::len() const {
  return EventReader(root_).len();
}

std::uint64_t Acquisition::chunk_count() const { return EventReader(root_).chunk_count(); }

std::expected<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
  auto size = util::dir_size(root_);
  if (!size) return std::unexpected(AcquisitionError::access("failed to read acquisition"));
  return *size;
}

std::expected<void, AcquisitionError> Acquisition::move_to(
    const std::filesystem::path& destination) {
  if (!util::is_acquisition(root_)) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  // rename_no_replace returns 0 or an errno value; both EEXIST and ENOTEMPTY mean the destination
  // is taken, and root_ changes only after success.
  int err = util::detail::rename_no_replace(root_, destination);
  if (err == 0) {
    logging::event(kTarget, logging::Level::Info,
                   "Moved acquisition from " + logging::debug_path(root_) + " to " +
                       logging::debug_path(destination));
    root_ = destination;
    return {};
  }
  if (err == EEXIST || err == ENOTEMPTY)
    return std::unexpected(AcquisitionError::Kind::AlreadyExists);
  logging::event(kTarget, logging::Level::Error,
                 "Failed to move acquisition from " + logging::debug_path(root_) + " to " +
                     logging::debug_path(destination) + " due to " + io::error_debug(err));
  return std::unexpected(AcquisitionError::Kind::Unknown);
}

}  // namespace zoviveve::acquisition
