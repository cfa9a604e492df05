#pragma once
// A spool made as the job start makes one: in its directory held open, made when missing.

#include <filesystem>
#include <memory>

#include "agent/jobs/job_files.h"
#include "agent/jobs/spool.h"

namespace merovane::testing {

inline core::sys::SysResult<std::shared_ptr<agent::jobs::Spool>> spool_at(
    const std::filesystem::path& path, std::uint64_t cap = agent::jobs::Spool::kCap) {
  auto dir = agent::jobs::JobDir::open(path.parent_path());
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return agent::jobs::Spool::create_at(dir->fd(), path, cap);
}

}  // namespace merovane::testing
