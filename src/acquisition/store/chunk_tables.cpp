#include "src/acquisition/store/chunk_tables.hpp"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/acquisition/store/io.hpp"

namespace zoviveve::acquisition {

using chunk::FileId;

namespace {

// Changes of a directory's entries, of its files' contents and attributes,
// and of the directory itself.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes all pass through this kernel.
bool is_local(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
      return true;
    default:
      return false;
  }
}

// Counted in the child of every fork(): an inotify instance made before it
// is shared with the parent and must not be read by the child.
std::atomic<std::uint64_t> g_forks{0};
std::once_flag g_at_fork;

// The chunk number of a chunk file's name ("12.bin", "0.idx"), none for any
// other name.
std::optional<std::uint64_t> chunk_of(const char* name) {
  const std::string_view s(name);
  if (s.size() < 5 || !(s.ends_with(".bin") || s.ends_with(".idx"))) return std::nullopt;
  const std::string_view digits = s.substr(0, s.size() - 4);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

constexpr std::uint64_t kNothingChanged = std::numeric_limits<std::uint64_t>::max();

}  // namespace

struct ChunkTables::Dir {
  std::string root;
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;
  std::vector<ChunkOnDisk> chunks;  // chunks 0, 1, ... as last looked at
  bool ended = false;               // chunk chunks.size() was missing
  // The lowest chunk reported changed since; kNothingChanged when none.
  std::uint64_t changed_from = 0;
  std::uint64_t used = 0;

  void changed(std::uint64_t n) { changed_from = std::min(changed_from, n); }
};

bool means_missing(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

ChunkTables::ChunkTables(std::size_t max_directories) : max_directories_(max_directories) {}

ChunkTables::~ChunkTables() {
  if (inotify_ >= 0) ::close(inotify_);
}

ChunkTables& ChunkTables::shared() {
  // Never destroyed: readers may still run while static objects go away.
  static auto* tables = new ChunkTables(SHARED_DIRECTORIES);
  return *tables;
}

std::size_t ChunkTables::watched() const {
  std::lock_guard lock(mutex_);
  return dirs_.size();
}

void ChunkTables::start_afresh_after_fork() {
  // The watches belong to the instance the parent still uses: they are not
  // removed, only this process's descriptor of it is closed.
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  retry_at_ = {};
  dirs_.clear();
}

void ChunkTables::drain() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        // The instance no longer tells anything: nothing kept can be trusted.
        for (auto& d : dirs_) d->changed(0);
      }
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        for (auto& d : dirs_) d->changed(0);
        continue;
      }
      // A file of the directory: only chunk files matter. The directory
      // itself (no name): everything.
      std::uint64_t from = 0;
      if (e->len > 0) {
        const auto k = chunk_of(e->name);
        if (!k) continue;
        from = *k;
      }
      for (auto& d : dirs_) {
        if (d->wd != e->wd) continue;
        d->changed(from);
        if (e->mask & IN_IGNORED) d->wd = -1;  // the watch is gone with its directory
      }
    }
  }
}

void ChunkTables::drop(std::size_t i) {
  // One directory under two path texts shares one watch: it stays while
  // either uses it.
  const int wd = dirs_[i]->wd;
  dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(i));
  if (wd >= 0 &&
      std::none_of(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d->wd == wd; }))
    (void)::inotify_rm_watch(inotify_, wd);
}

ChunkTables::Dir* ChunkTables::dir_for(const std::string& root) {
  if (g_forks.load() != fork_count_) {
    start_afresh_after_fork();
    fork_count_ = g_forks.load();
  }
  if (inotify_ < 0 && std::chrono::steady_clock::now() >= retry_at_) {
    std::call_once(g_at_fork, [] { ::pthread_atfork(nullptr, nullptr, [] { ++g_forks; }); });
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Out of descriptors or instances now: tried again a while later.
    if (inotify_ < 0) retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    fork_count_ = g_forks.load();
  }
  if (inotify_ < 0) return nullptr;
  drain();

  struct stat st {};
  const bool found = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto it =
      std::find_if(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d->root == root; });
  if (it != dirs_.end()) {
    Dir& d = **it;
    if (found && d.wd >= 0 && d.dev == st.st_dev && d.ino == st.st_ino) {
      d.used = ++clock_;
      return &d;
    }
    drop(static_cast<std::size_t>(it - dirs_.begin()));  // another directory now, or none
  }
  if (!found || max_directories_ == 0) return nullptr;
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0 || !is_local(fs.f_type)) return nullptr;
  const int wd = ::inotify_add_watch(inotify_, root.c_str(), kWatchMask);
  if (wd < 0) return nullptr;
  // The watch must be on the directory that was looked at.
  struct stat again {};
  if (::stat(root.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    (void)::inotify_rm_watch(inotify_, wd);
    return nullptr;
  }
  // A directory watched already under another path text gets the same
  // watch; each keeps its own table, and a change marks both.
  auto dir = std::make_unique<Dir>();
  dir->root = root;
  dir->dev = st.st_dev;
  dir->ino = st.st_ino;
  dir->wd = wd;
  dir->used = ++clock_;
  dirs_.push_back(std::move(dir));
  if (dirs_.size() > max_directories_) {
    auto oldest = std::min_element(dirs_.begin(), dirs_.end() - 1,
                                   [](const auto& a, const auto& b) { return a->used < b->used; });
    drop(static_cast<std::size_t>(oldest - dirs_.begin()));
  }
  return dirs_.back().get();
}

ChunkTables::View::View(ChunkTables* tables, const std::filesystem::path& root)
    : paths_(root.native()) {
  if (tables != nullptr) {
    lock_ = std::unique_lock(tables->mutex_);
    dir_ = tables->dir_for(paths_);
    if (dir_ != nullptr && dir_->changed_from <= dir_->chunks.size()) {
      // The changed chunks and all after them are looked at afresh; a change
      // reported from now on makes a later call look again.
      dir_->chunks.resize(dir_->changed_from);
      dir_->ended = false;
    }
    if (dir_ != nullptr) dir_->changed_from = kNothingChanged;
  }
  if (!paths_.empty() && paths_.back() != '/') paths_ += '/';
  base_ = paths_.size();
}

const char* ChunkTables::View::path_of(std::uint64_t n, const char* ext) {
  paths_.resize(base_);
  paths_ += std::to_string(n);
  paths_ += ext;
  return paths_.c_str();
}

std::expected<std::optional<ChunkOnDisk>, AcquisitionError> ChunkTables::View::at(std::uint64_t n) {
  if (dir_ != nullptr) {
    if (n < dir_->chunks.size()) return dir_->chunks[n];
    if (dir_->ended && n == dir_->chunks.size()) return std::nullopt;
  }
  ChunkOnDisk c;
  for (bool bin : {true, false}) {
    struct stat st {};
    if (::stat(path_of(n, bin ? ".bin" : ".idx"), &st) != 0) {
      const int err = errno;
      if (!means_missing(err))
        return std::unexpected(
            AcquisitionError(AcquisitionError::Kind::InvalidPath).with_cause(io::os_error(err)));
      if (dir_ != nullptr && n == dir_->chunks.size()) dir_->ended = true;
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
      if (dir_ != nullptr && n == dir_->chunks.size()) dir_->ended = true;
      return std::nullopt;
    }
    (bin ? c.bin : c.idx) = FileId{st.st_dev, st.st_ino};
    (bin ? c.bin_size : c.idx_size) = static_cast<std::uint64_t>(st.st_size);
  }
  if (dir_ != nullptr && n == dir_->chunks.size()) dir_->chunks.push_back(c);
  return c;
}

}  // namespace zoviveve::acquisition
