/*
 * Manages the `.env` file of a pool's worktree and assembles the environment and prepare steps its
 * jobs run with. Renders are identified by a short digest: the history keeps recent texts for each
 * pool under its mutex, and a separate map names the render the worktree currently holds.
 * record_render updates both but writes no file, so its caller has to see to the `.env` itself;
 * render_env later switches the file to a render the history still has. The cache environment and
 * prepare steps come from the manager's maps, or from the pool's contract file when the maps have
 * no entry.
 */
#include "agent/workspace/env_render.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/contract.h"
#include "agent/workspace/env_file.h"
#include "agent/workspace/pool_folders.h"
#include "core/fs/atomic_file.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/state/clock.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::workspace {

namespace {

// Looks at whole components of the text and never at the disk: "a/../b" and "a/.." climb, "..a/b"
// does not.
bool render_climbs(std::string_view path) {
  for (;;) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

/// The bytes of an env file, when it is a regular file of at most kEnvFileMaxBytes. The
/// worktree's `.env` is the jobs' to change: a link there is not followed (`follow_link` off),
/// a FIFO not waited on, a huge file not read.
std::optional<std::string> read_env_file(const std::filesystem::path& file, bool follow_link) {
  core::fs::UntrustedReadOptions options;
  options.max_bytes = kEnvFileMaxBytes;
  options.follow_last_link = follow_link;
  auto text = core::fs::read_untrusted_file(file, options);
  if (!text) return std::nullopt;
  return std::move(*text);
}

/// Whether `file` is what a render leaves: a regular file (not a link to one) of at most
/// kEnvFileMaxBytes.
bool plain_env_file(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) <= kEnvFileMaxBytes;
}

std::string drift_unknown(std::string_view env_id) {
  return fmt::format("env drift: render {} is not known here - run `merovane sync` (or just re-run)",
                     env_id);
}

}  // namespace



// The first six bytes of the SHA-256 as twelve lowercase hex digits. Job env ids are compared with
// this string, so another length or letter case would make known renders look like drift.
std::string env_digest(std::string_view env_render) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(env_render.data(), env_render.size(), hash, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", hash[i]);
  return out;
}

// One pass from left to right: with the worktree /w/p, "A={workspace}/x" becomes "A=/w/p/x". The
// inserted path is not searched again, so a token inside it stays as it is.
std::string expand_workspace_token(std::string_view text, const std::filesystem::path& worktree) {
  constexpr std::string_view token = "{workspace}";
  const std::string path = worktree.string();
  std::string out;
  for (;;) {
    auto at = text.find(token);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    out += path;
    text.remove_prefix(at + token.size());
  }
  return out;
}

core::sys::SysResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  core::fs::AtomicWriteOptions options;
  options.mode = 0666;
  // The umask applies to this mode: with 022 the file ends up 0644.
  options.honour_umask = true;
  return core::fs::write_file_atomic(path, bytes, options);
}

core::sys::SysResult<void> write_private_file(const std::filesystem::path& path,
                                              std::string_view text) {
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  return core::fs::write_file_atomic(path, text, options);
}

core::sys::SysResult<void> write_env_file(const std::filesystem::path& worktree,
                                          std::string_view text) {
  // O_NOFOLLOW refuses a link in the last component, so neither folder is reached through a link
  // under its own name. The parent is opened too, because a directory found at `.env` may have to
  // be moved there.
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  core::sys::UniqueFd tree(::open(worktree.c_str(), kFolder));
  if (!tree) return core::sys::last_error("open", worktree.string());
  core::sys::UniqueFd work(::open(worktree.parent_path().c_str(), kFolder));
  if (!work) return core::sys::last_error("open", worktree.parent_path().string());
  return write_env_file_at(work.get(), tree.get(), worktree, text);
}

core::sys::SysResult<void> write_env_file_at(int work, int tree,
                                             const std::filesystem::path& worktree,
                                             std::string_view text) {
  // A directory under the name would refuse the rename; it is the jobs' leftover, removed
  // without following any link inside it.
  struct stat st {};
  // Only a directory needs clearing first. A file or a link under the name is simply replaced by
  // the atomic write's rename.
  if (::fstatat(tree, ".env", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (auto cleared = clear_env_name_at(work, tree, worktree); !cleared) return cleared;
  }
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  return core::fs::write_file_atomic_at(tree, ".env", text, options, worktree);
}

core::sys::SysResult<void> clear_env_name(const std::filesystem::path& worktree) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  core::sys::UniqueFd tree(::open(worktree.c_str(), kFolder));
  if (!tree) return core::sys::last_error("open", worktree.string());
  core::sys::UniqueFd work(::open(worktree.parent_path().c_str(), kFolder));
  if (!work) return core::sys::last_error("open", worktree.parent_path().string());
  return clear_env_name_at(work.get(), tree.get(), worktree);
}

// Frees the name `.env` in the folder `tree`; a name that is already free counts as success.
// `worktree` is used only for error texts and the name of a directory set aside, while the work on
// disk goes through the descriptors.
core::sys::SysResult<void> clear_env_name_at(int work, int tree,
                                             const std::filesystem::path& worktree) {
  const std::filesystem::path env = worktree / ".env";
  struct stat st {};
  if (::fstatat(tree, ".env", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::sys::last_error("stat", env.string());
  }
  // The status was taken without following links, so a link to a directory is unlinked as a link
  // and its target is untouched.
  const int how = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(tree, ".env", how) == 0 || errno == ENOENT) return {};
  // Only a directory that still has entries goes on from here; rmdir may report that as ENOTEMPTY
  // or EEXIST.
  if (how == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return core::sys::last_error("unlink", env.string());
  // A directory changes its parent only when its owner may write it (its ".." changes).
  (void)core::fs::take_owner_rights_at(tree, ".env");
  // Moves the directory into the work folder, to a name like "p.shell-env-1700-0" for the worktree
  // p at 1700 ms. RENAME_NOREPLACE keeps an earlier leftover from being overwritten: a taken name
  // leads to the next attempt number, and another error ends the loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string aside = fmt::format("{}.shell-env-{}-{}", worktree.filename().string(),
                                          core::state::now_ms(), attempt);
    if (::renameat2(tree, ".env", work, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST) break;
  }
  return tl::unexpected(core::sys::SysError{
      "rename", env.string(), errno,
      fmt::format("{} - a directory a job left as .env cannot be moved aside, and it is never "
                  "removed in place; remove it",
                  core::sys::errno_text(errno))});
}

// Eight renders per slot, held between 16 and 64: 1 slot gives 16, 4 give 32, and 10 give 64
// instead of 80. Zero slots count as one.
std::size_t render_history_bound(std::size_t slots) {
  return std::clamp<std::size_t>(8 * std::max<std::size_t>(slots, 1), 16, 64);
}

std::string record_render(WorkspaceManager& manager, const std::string& pool,
                          std::string_view env_render, std::uint64_t now_ms) {
  std::string digest = env_digest(env_render);
  const std::size_t bound = render_history_bound(manager.slots());
  {
    // Records leave the list only inside this block, so their texts are wiped under the mutex
    // and no copy outlives it.
    std::lock_guard lock(manager.render_history.mu);
    auto& list = manager.render_history.by_pool[pool];
    // A render applied again moves to the back with a new time. The list thus stays in order of
    // application, which lets the trimming below drop from the front.
    std::erase_if(list, [&](const RenderRecord& r) { return r.digest == digest; });
    list.push_back(RenderRecord{digest, now_ms, SecretText(env_render)});
    std::erase_if(list, [&](const RenderRecord& r) {
      // If the clock was set back, a record can seem to come from the future; its age is then 0,
      // where a plain unsigned subtraction would wrap to a huge value and expire it.
      std::uint64_t age = now_ms > r.applied_at_ms ? now_ms - r.applied_at_ms : 0;
      return age >= kRenderKeepMs;
    });
    while (list.size() > bound) list.erase(list.begin());
  }
  // Set once the history has the text, so the digest does not become current before its render can
  // be looked up.
  manager.current_renders.set(pool, digest);
  return digest;
}

// None means the job may go on; a string is the message for its refusal. A render in the history
// passes even when it is not the current one, since render_env can still write it.
std::optional<std::string> check_env_drift(WorkspaceManager& manager, const std::string& pool,
                                           const std::optional<std::string>& env_id) {
  if (!env_id) return std::nullopt;
  {
    std::lock_guard lock(manager.render_history.mu);
    auto it = manager.render_history.by_pool.find(pool);
    if (it != manager.render_history.by_pool.end() &&
        std::any_of(it->second.begin(), it->second.end(),
                    [&](const RenderRecord& r) { return r.digest == *env_id; })) {
      return std::nullopt;
    }
  }
  auto current = manager.current_renders.get(pool);
  if (!current) {
    return std::string(
        "env drift: the workspace has no recorded render - run `merovane sync` (or just re-run)");
  }
  // A render that has left the history still passes while it is current, because render_env then
  // needs no text.
  if (*current == *env_id) return std::nullopt;
  return fmt::format(
      "env drift: job rendered {} but the workspace holds {} - run `merovane sync` (or just "
      "re-run)",
      *env_id, *current);
}

tl::expected<void, std::string> render_env(WorkspaceManager& manager, const std::string& pool,
                                           const std::optional<std::string>& env_id) {
  const std::filesystem::path worktree = manager.worktree_path(pool);
  // Without an env id and without a recorded render, whatever lies at `.env` is not a render of
  // this code and stays untouched.
  if (!env_id && !manager.current_renders.get(pool)) return {};
  // The recorded digest decides here; the file is not read again.
  if (env_id && manager.current_renders.get(pool) == *env_id) return {};
  auto work_fd = open_work_folder(manager);
  if (!work_fd) {
    return tl::unexpected(fmt::format("rendered env write failed: {}", work_fd.error().reason));
  }
  auto tree_fd = open_own_folder(work_fd->get(), pool, worktree);
  if (!tree_fd) {
    // A link in the worktree's place is the job's refusal (the tree check's), not a folder to
    // write a render into.
    if (tree_fd.error().code != ENOENT) return {};
    return tl::unexpected(fmt::format("rendered env write failed: {}", tree_fd.error().text()));
  }
  const int work = work_fd->get();
  const int tree = tree_fd->get();
  // The job brings no render, so the one recorded for the pool is forgotten and its `.env`
  // cleared, so that the job does not run with another job's environment.
  if (!env_id) {
    if (manager.current_renders.erase(pool)) (void)clear_env_name_at(work, tree, worktree);
    return {};
  }
  // The text is copied out under the mutex, so the file is written without holding it, and a
  // record dropped in the meantime does no harm.
  std::optional<SecretText> text;
  {
    std::lock_guard lock(manager.render_history.mu);
    auto it = manager.render_history.by_pool.find(pool);
    if (it != manager.render_history.by_pool.end()) {
      for (const auto& r : it->second) {
        if (r.digest == *env_id) text = r.env;
      }
    }
  }
  if (!text) return tl::unexpected(drift_unknown(*env_id));
  // The history and the digest use the text with its tokens unexpanded. The digest therefore does
  // not depend on where the worktree lies, and only the file holds the real path.
  std::string expanded = expand_workspace_token(text->view(), worktree);
  auto written = write_env_file_at(work, tree, worktree, expanded);
  // Wiped before the result is looked at, so a failed write leaves no expanded text behind either.
  wipe_string(expanded);
  if (!written) {
    return tl::unexpected(fmt::format("rendered env write failed: {}", written.error().text()));
  }
  // Recorded only after a successful write. After a failure the old digest remains, and the next
  // job asking for this render tries the write again.
  manager.current_renders.set(pool, *env_id);
  return {};
}

// Tells whether `.env` already matches what an apply asks for. There are three cases: a render was
// sent, a legacy env file exists, or neither, in which case there must be no `.env` and no
// recorded render.
bool env_already_rendered(WorkspaceManager& manager, const std::string& pool,
                          const std::filesystem::path& worktree,
                          const std::optional<std::string>& env_render) {
  // Whatever a job left at `.env` that is not a plain file (a link, a FIFO, a directory, a huge
  // file) is no render: the full apply replaces it.
  std::error_code ec;
  const std::filesystem::path env_file = worktree / ".env";
  if (env_render) {
    if (!plain_env_file(env_file)) return false;
    auto current = manager.current_renders.get(pool);
    // Compares digests, not file contents: expansion may have changed the bytes in the file, so
    // they need not equal the render that was sent.
    return current && *current == env_digest(*env_render);
  }
  const std::filesystem::path legacy = manager.legacy_env_path(pool);
  if (std::filesystem::exists(legacy, ec)) {
    // A legacy file may be a link and is followed; `.env` is not. If either cannot be read the
    // answer is false, and both copies are wiped before returning.
    auto a = read_env_file(legacy, true);
    auto b = read_env_file(env_file, false);
    bool same = a && b && *a == *b;
    if (a) wipe_string(*a);
    if (b) wipe_string(*b);
    return same;
  }
  // symlink_status looks at the name itself, so a dangling link also counts as something in the
  // way.
  if (std::filesystem::exists(std::filesystem::symlink_status(env_file, ec))) return false;
  return !manager.current_renders.get(pool).has_value();
}

// The map answers first, the contract file only when the pool has no entry. A contract that cannot
// be read gives an empty environment and is not remembered, so the next call tries the file again.
CacheEnv job_cache_env(WorkspaceManager& manager, const std::string& pool) {
  if (auto known = manager.cache_envs.get(pool)) return *known;
  auto doc = read_contract(manager.contract_path(pool));
  if (!doc) return {};
  CacheEnv env = contract_cache_env(*doc);
  manager.cache_envs.set(pool, env);
  return env;
}

std::vector<jobs::PrepareStepAbs> prepare_steps(WorkspaceManager& manager,
                                                const std::string& pool) {
  const std::filesystem::path worktree = manager.worktree_path(pool);
  const std::filesystem::path stamps = manager.prepare_dir(pool);
  std::vector<proto::control::PrepareStep> steps;
  if (auto known = manager.prepare_lists.get(pool)) {
    steps = std::move(*known);
  } else {
    auto doc = read_contract(manager.contract_path(pool));
    if (doc) {
      if (auto decoded = contract_prepare(*doc)) steps = std::move(*decoded);
    }
    // Remembered even when the contract is missing or does not decode: later calls then see an
    // empty list and do not read the file until the map changes.
    manager.prepare_lists.set(pool, steps);
  }
  std::vector<jobs::PrepareStepAbs> out;
  for (const auto& step : steps) {
    // Steps that cannot be used are left out of the result only; the remembered list keeps them.
    if (step.run.empty()) continue;
    // Joining an absolute path would discard the worktree, as worktree / "/x" is "/x", and ".."
    // could lead out of it. The whole step is skipped.
    if (step.cwd && (step.cwd->starts_with('/') || render_climbs(*step.cwd))) continue;
    jobs::PrepareStepAbs abs;
    std::filesystem::path cwd = step.cwd ? worktree / *step.cwd : worktree;
    abs.name = step.name;
    abs.cwd = cwd.string();
    abs.run = step.run;
    abs.tool = step.tool;
    for (const auto& f : step.fingerprint) {
      // Fingerprint files are relative to the step's cwd: "lock" with cwd "web" means web/lock in
      // the worktree. A path that is absolute or climbs is dropped alone, and the step keeps its
      // others.
      if (f.starts_with('/') || render_climbs(f)) continue;
      abs.fingerprint.push_back((cwd / f).string());
    }
    abs.stamp = (stamps / (step.name + ".stamp")).string();
    out.push_back(std::move(abs));
  }
  return out;
}

}  // namespace merovane::agent::workspace
