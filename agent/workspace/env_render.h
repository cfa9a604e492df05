#pragma once
// Rendered job environments. An apply writes the client's env render to the worktree's `.env`
// and remembers it (by digest) for a while; a job names the digest it synced (job_submit's
// env_id), and these operations tell whether that render is known here, write it back into the
// worktree before the job starts, and give the job path the pool's other contract values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/jobs/preparers.h"
#include "agent/workspace/manager.h"
#include "core/state/clock.h"
#include "core/sys/error.h"

namespace merovane::agent::workspace {

/// A render is forgotten by the first apply this long after it was made.
inline constexpr std::uint64_t kRenderKeepMs = 900'000;

/// The first 6 bytes of the SHA-256 of `env_render`, as 12 lowercase hexadecimal digits.
std::string env_digest(std::string_view env_render);

/// `text` with every "{workspace}" replaced by the worktree path.
std::string expand_workspace_token(std::string_view text, const std::filesystem::path& worktree);

/// Replaces `path` with `bytes` (mode 0666 less the umask) through an exclusive temporary file
/// beside it, flushed to disk and renamed over it. A link in the temporary file's place is never
/// written through.
core::sys::SysResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
/// The same with mode 0600: for files holding secrets.
core::sys::SysResult<void> write_private_file(const std::filesystem::path& path,
                                              std::string_view text);

/// Writes a rendered env to the worktree's `.env` with write_private_file; whatever a job left
/// under the name (a link, a FIFO, a directory and everything in it) is replaced, never written
/// through.
core::sys::SysResult<void> write_env_file(const std::filesystem::path& worktree,
                                          std::string_view text);

/// `write_env_file` of the worktree held as `tree` in the work folder held as `work` (where a
/// directory under the name is moved); `worktree` names it in texts.
core::sys::SysResult<void> write_env_file_at(int work, int tree,
                                             const std::filesystem::path& worktree,
                                             std::string_view text);

/// Frees the worktree's `.env`: a file, a link (as a link), a FIFO or an empty directory goes; a
/// directory holding anything is moved beside the worktree, to a name the gc's heal of leftovers
/// reaps later ("<pool>.shell-env-..."), never removed here: its size is the job's to decide.
/// An error names what could not be moved; nothing there is success.
core::sys::SysResult<void> clear_env_name(const std::filesystem::path& worktree);
/// `clear_env_name` of the worktree held as `tree` in the work folder held as `work`.
core::sys::SysResult<void> clear_env_name_at(int work, int tree,
                                             const std::filesystem::path& worktree);

/// How many renders a pool remembers: 8 per slot, at least 16, at most 64.
std::size_t render_history_bound(std::size_t slots);

/// Records `env_render` (unexpanded) as applied to the pool now: drops an older record of the
/// same digest and records older than `kRenderKeepMs`, then the oldest past the bound; makes it
/// the pool's current render. Returns its digest.
std::string record_render(WorkspaceManager& manager, const std::string& pool,
                          std::string_view env_render, std::uint64_t now_ms);

/// Nothing when a job naming `env_id` may run in the pool: no env_id, a remembered render, or the
/// current one; else the drift text.
std::optional<std::string> check_env_drift(WorkspaceManager& manager, const std::string& pool,
                                           const std::optional<std::string>& env_id);

/// Makes the worktree's `.env` the render `env_id` names (or removes it for no env_id). The error
/// is a drift text or "rendered env write failed: {}". Blocks: call on the blocking pool.
tl::expected<void, std::string> render_env(WorkspaceManager& manager, const std::string& pool,
                                           const std::optional<std::string>& env_id);

/// Whether the worktree's `.env` already holds what an apply with `env_render` would write. Only a
/// plain regular file there can; it is read as untrusted (no link followed, never waited on,
/// capped).
bool env_already_rendered(WorkspaceManager& manager, const std::string& pool,
                          const std::filesystem::path& worktree,
                          const std::optional<std::string>& env_render);

/// The pool's cache rows and jobs_env keys, from the map or the contract file.
CacheEnv job_cache_env(WorkspaceManager& manager, const std::string& pool);

/// The pool's preparers resolved for a job: steps with an empty run or a cwd that is absolute or
/// climbs out dropped; cwd and relative fingerprints made absolute; stamps in `<pool>.prepare`.
std::vector<jobs::PrepareStepAbs> prepare_steps(WorkspaceManager& manager, const std::string& pool);

/// Milliseconds of the wall clock since the epoch (0 before it).
inline std::uint64_t wall_now_ms() { return core::state::now_ms(); }

}  // namespace merovane::agent::workspace
