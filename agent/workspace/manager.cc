#include "agent/workspace/manager.h"

#include <string.h>

#include <algorithm>

#include <fmt/format.h>

namespace merovane::agent::workspace {

void wipe_string(std::string& s) noexcept {
  if (s.capacity() != 0) ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

namespace {

std::filesystem::path pool_absolute(std::filesystem::path p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace

WorkspaceManager::WorkspaceManager(std::filesystem::path work_dir, std::filesystem::path env_dir,
                                   std::size_t slots, WorkspaceSettings settings)
    : work_dir_(pool_absolute(std::move(work_dir))),
      env_dir_(pool_absolute(std::move(env_dir))),
      slots_(std::max<std::size_t>(slots, 1)),
      settings_(settings),
      job_permits_(std::make_shared<FifoSemaphore>(slots_)) {}

std::shared_ptr<WorkspaceManager> WorkspaceManager::create(std::filesystem::path work_dir,
                                                           std::filesystem::path env_dir,
                                                           std::size_t slots,
                                                           WorkspaceSettings settings) {
  return std::make_shared<WorkspaceManager>(std::move(work_dir), std::move(env_dir), slots,
                                            settings);
}

std::shared_ptr<WorkspaceManager> WorkspaceManager::for_home(const core::paths::Paths& paths,
                                                             std::size_t slots,
                                                             WorkspaceSettings settings) {
  return create(paths.work_dir(), paths.env_dir(), slots, settings);
}

std::filesystem::path WorkspaceManager::mirror_path(std::string_view pool) const {
  return work_dir_ / fmt::format("{}.git", pool);
}
std::filesystem::path WorkspaceManager::worktree_path(std::string_view pool) const {
  return work_dir_ / std::string(pool);
}
std::filesystem::path WorkspaceManager::contract_path(std::string_view pool) const {
  return work_dir_ / fmt::format("{}.contract.json", pool);
}
std::filesystem::path WorkspaceManager::prepare_dir(std::string_view pool) const {
  return work_dir_ / fmt::format("{}.prepare", pool);
}
std::filesystem::path WorkspaceManager::legacy_env_path(std::string_view pool) const {
  return env_dir_ / fmt::format("{}.env", pool);
}

std::shared_ptr<AsyncRwLock> WorkspaceManager::pool_lease(const std::string& pool) {
  std::lock_guard lock(leases_mu_);
  auto& slot = leases_[pool];
  if (!slot) slot = std::make_shared<AsyncRwLock>();
  return slot;
}

std::shared_ptr<FifoSemaphore> WorkspaceManager::job_slot(const std::string& pool) {
  std::lock_guard lock(slots_mu_);
  auto& slot = job_slots_[pool];
  if (!slot) slot = std::make_shared<FifoSemaphore>(1);
  return slot;
}

}  // namespace merovane::agent::workspace
