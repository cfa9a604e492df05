#include "core/fs/file_cache.h"

#include <time.h>

namespace merovane::core::fs {
namespace {

constexpr std::int64_t kSettleNs = 1'000'000'000;

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
  return s;
}

std::int64_t wall_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ns_of(ts);
}

bool stamp_settled(const FileStamp& stamp, std::int64_t read_at_ns) {
  if (!stamp.exists) return true;
  // The modification time dates the content; a change of the inode alone (a rename into
  // place, a chmod) shows in the inode number or the change time of the stamp.
  return stamp.mtime_ns + kSettleNs <= read_at_ns;
}

}  // namespace merovane::core::fs
