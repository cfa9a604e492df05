#include "agent/workspace/manager.h"

#include <string.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text/clip.h"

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

bool pool_ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  return std::equal(text.begin(), text.end(), suffix.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

bool pool_contains_nocase(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (pool_ends_with_nocase(text.substr(0, i + part.size()), part)) return true;
  }
  return false;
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

std::optional<WorkspaceRefusal> WorkspaceManager::check_pool_name(std::string_view pool) {
  // The refusal repeats the name: a long one is cut, so the answer still fits one frame.
  auto refuse = [&] {
    return internal_refusal(
        fmt::format("invalid repo name '{}'", core::text::clip_text(pool, kMaxPoolEchoBytes)));
  };
  if (pool.empty() || pool == "." || pool == "..") return refuse();
  if (pool.size() > kMaxPoolNameBytes) return refuse();
  if (pool.size() == 4 && pool_ends_with_nocase(pool, ".git")) return refuse();
  for (char c : pool) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return refuse();
  }
  // Names of another pool's mirror ("a.git" is a's), side files and moved-aside leftovers: a
  // pool of that name would share or destroy them.
  for (std::string_view suffix : {".git", ".prepare", ".contract.json"}) {
    if (pool_ends_with_nocase(pool, suffix)) return refuse();
  }
  for (std::string_view part : {".shell-", ".git.broken-"}) {
    if (pool_contains_nocase(pool, part)) return refuse();
  }
  return std::nullopt;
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
