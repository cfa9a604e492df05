/*
 * Reads the host's disk, memory and processor figures and its boot id, giving none where a reading
 * fails. host_probe fills its fields one by one, so a failed reading leaves the others in place.
 * Its time is mostly that of dir_size_kib, which walks the whole folder.
 */
#include "agent/host/host_probe.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include "agent/host/meminfo.h"
#include "agent/host/number_text.h"
#include "core/fs/atomic_file.h"
#include "agent/host/run.h"

namespace merovane::agent::host {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

std::optional<std::uint64_t> free_kib(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in f_frsize units; f_bsize serves where that is 0. With 4096-byte units,
  // 1000 blocks give 4000 KiB.
  std::uint64_t frag = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return saturating_mul(st.f_bavail, frag) / 1024;
}

std::optional<std::uint32_t> core_count() {
  cpu_set_t set;
  // The affinity mask comes first, so a process pinned to 2 of 8 processors reports 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> boot_id() {
  auto text = core::fs::read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string id(trim_ascii(*text));
  if (id.empty()) return std::nullopt;
  return id;
}

HostProbe host_probe(const std::filesystem::path& path) {
  HostProbe p;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) == 0) {
    std::uint64_t frag = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    p.disk_total_kib = saturating_mul(st.f_blocks, frag) / 1024;
  }
  if (auto kb = host::read_meminfo("MemTotal")) p.mem_total_bytes = saturating_mul(*kb, 1024);
  p.dir_kib = dir_size_kib(path);
  p.cores = core_count();
  return p;
}

}  // namespace merovane::agent::host
