#pragma once
// A file a program consults often but that changes rarely (config.toml, state.json, workers.toml):
// read once, then read again only when the file looks different.
//
//   FileCache<Settings> cache(path, [path] { return read_settings(path); });
//   std::shared_ptr<const Settings> now = cache.get();   // blocking: call it off the event loop
//   auto known = cache.peek();   // one stat: the value while the file is unchanged, else null
//
// "Looks different" is the file's device, inode, size, modification and change times, or its
// appearing or going away. A file written within a second before it was read is read again at the
// next get: a later write in the same timestamp tick, of the same size, could not be told apart.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace merovane::core::fs {

/// What a file looks like from outside: enough to notice that it was replaced or rewritten.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

/// The stamp of `path` now; a file that cannot be looked at counts as absent.
FileStamp file_stamp(const std::filesystem::path& path);

/// Wall-clock nanoseconds since the epoch, the clock file times are taken on.
std::int64_t wall_ns();

/// Whether a value read at `read_at_ns` from a file with `stamp` may be kept while the stamp
/// stays the same: only when the file's content was last written a whole second before the read.
bool stamp_settled(const FileStamp& stamp, std::int64_t read_at_ns);

template <class T>
class FileCache {
 public:
  using Loader = std::function<T()>;

  FileCache(std::filesystem::path path, Loader load)
      : path_(std::move(path)), load_(std::move(load)) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  /// The value of the file as it is now. Looks at the file every time and reads it again when it
  /// changed since the last read: blocking, call it off the event loop. Concurrent callers share
  /// one read.
  std::shared_ptr<const T> get() {
    std::lock_guard lock(mu_);
    const std::int64_t now = wall_ns();
    const FileStamp stamp = file_stamp(path_);
    if (value_ && settled_ && stamp == stamp_) return value_;
    // Stamped before the read: a change during the read shows as a new stamp next time.
    value_ = std::make_shared<const T>(load_());
    stamp_ = stamp;
    settled_ = stamp_settled(stamp, now);
    ++loads_;
    return value_;
  }

  /// The value last read when the file still looks the same and had settled when it was read;
  /// null when get() must read it again. Costs one stat, no read.
  std::shared_ptr<const T> peek() {
    std::lock_guard lock(mu_);
    if (!value_ || !settled_ || file_stamp(path_) != stamp_) return nullptr;
    return value_;
  }

  /// How many times the file was read (for tests).
  std::uint64_t loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  const std::filesystem::path path_;
  const Loader load_;
  std::mutex mu_;
  FileStamp stamp_;
  bool settled_ = false;
  std::shared_ptr<const T> value_;
  std::uint64_t loads_ = 0;
};

}  // namespace merovane::core::fs
