#include "agent/workspace/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "agent/host/run.h"
#include "agent/workspace/contract.h"
#include "agent/workspace/env_file.h"
#include "agent/workspace/env_render.h"
#include "agent/workspace/gc.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/pool_git_files.h"
#include "core/config/repo_config.h"
#include "agent/workspace/repo_upkeep.h"
#include "agent/workspace/tree_id.h"
#include "agent/workspace/warm.h"
#include "core/fs/atomic_file.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/sys/error.h"
#include "core/text/utf8.h"
#include "core/test_overrides.h"

namespace merovane::agent::workspace {

namespace fs = std::filesystem;
using proto::error::MachineCode;

namespace {

bool apply_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool apply_exists_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<WorkspaceRefusal> check_request_ids(const ApplyRequest& r) {
  if (auto bad = check_object_id(r.head_oid)) return bad;
  if (auto bad = check_object_id(r.tree_oid)) return bad;
  if (r.commit_oid) {
    if (auto bad = check_object_id(*r.commit_oid)) return bad;
  }
  return std::nullopt;
}

WorkspaceRefusal skew_refusal(std::uint64_t skew) {
  return WorkspaceRefusal{
      MachineCode::clock_skew,
      fmt::format("worker clock is {} ms from the client (bound {} ms) - cargo fingerprints ride "
                  "mtimes; fix NTP and retry",
                  skew, kSkewBoundMs)};
}

/// Whether the recorded contract is the one this request would record.
bool contract_matches(const WorkspaceManager& manager, const ApplyRequest& request) {
  auto wanted = requested_contract(request);
  auto on_disk = read_contract_text(manager.contract_path(request.pool.str()));
  if (!wanted) return !on_disk && on_disk.error().code == ENOENT;
  return on_disk && *on_disk == contract_json(*wanted);
}

/// Runs one git step of the apply in the worktree; a failure is its classified refusal.
tl::expected<std::string, WorkspaceRefusal> apply_git(const fs::path& worktree,
                                                      const std::vector<std::string>& args,
                                                      const GitScope& scope) {
  auto r = git_command(worktree, args, scope);
  if (!r) return tl::unexpected(classify_git_failure(r.error()));
  return *r;
}

/// Writes (or, with no contract, removes) the pool's contract file in the work folder held as
/// `work`: never in a folder a name leads to by then.
void store_contract(int work, const WorkspaceManager& manager, const std::string& pool,
                    const std::optional<PoolContract>& contract) {
  const std::string name = manager.contract_path(pool).filename().string();
  if (!contract) {
    (void)::unlinkat(work, name.c_str(), 0);
    return;
  }
  // Owner-only: the contract carries the pool's cache_env values.
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  (void)core::fs::write_file_atomic_at(work, name, contract_json(*contract), options,
                                       manager.work_dir());
}

void record_contract(WorkspaceManager& manager, const ApplyRequest& request) {
  auto contract = requested_contract(request);
  if (auto work = open_work_folder(manager)) {
    store_contract(work->get(), manager, request.pool.str(), contract);
  }
  if (contract) {
    manager.warm_names.set(request.pool.str(), contract->warm);
    manager.cache_envs.set(request.pool.str(), contract->cache_env);
    manager.prepare_lists.set(request.pool.str(), contract->prepare);
  } else {
    manager.warm_names.erase(request.pool.str());
    manager.cache_envs.erase(request.pool.str());
    manager.prepare_lists.erase(request.pool.str());
  }
}

tl::expected<void, WorkspaceRefusal> env_stage(WorkspaceManager& manager,
                                              const ApplyRequest& request,
                                              const HeldPool& held) {
  const fs::path worktree = manager.worktree_path(request.pool.str());
  const int work = held.work.get();
  const int tree = held.worktree.tree.get();
  struct stat env_st {};
  if (request.env_render) {
    std::string expanded = expand_workspace_token(*request.env_render, worktree);
    auto written = write_env_file_at(work, tree, worktree, expanded);
    wipe_string(expanded);
    if (!written) {
      return tl::unexpected(internal_refusal(
          fmt::format("rendered env write failed: {}", written.error().text())));
    }
    record_render(manager, request.pool.str(), *request.env_render, wall_now_ms());
    return {};
  }
  const fs::path legacy = manager.legacy_env_path(request.pool.str());
  if (apply_exists(legacy)) {
    // A file of the home, kept by hand: a link its owner made is followed, to a regular file.
    auto text = core::fs::read_home_file(
        legacy, core::fs::HomeFileKind{.hand_written = true, .max_bytes = kEnvFileMaxBytes});
    if (!text) {
      return tl::unexpected(internal_refusal(fmt::format("legacy env read: {}", text.error().text())));
    }
    auto written = write_env_file_at(work, tree, worktree, *text);
    wipe_string(*text);
    if (!written) {
      return tl::unexpected(
          internal_refusal(fmt::format("legacy env write: {}", written.error().text())));
    }
  } else if (::fstatat(tree, ".env", &env_st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Whatever is there goes, a directory a job made too; a link goes as a link.
    if (auto removed = clear_env_name_at(work, tree, worktree); !removed) {
      return tl::unexpected(
          internal_refusal(fmt::format("stale env removal: {}", removed.error().text())));
    }
    MV_INFO(kTarget, "removed a rendered env the job did not carry",
            {{"repo", request.pool.str()}});
  }
  manager.current_renders.erase(request.pool.str());
  return {};
}

/// `git clean -qfd` sparing the warm names: untracked files go, but not the builds' caches nor
/// what the repository ignores.
/// With `ignored_too`, what the repository ignores goes as well (the warm names still stay).
std::vector<std::string> clean_args(const std::vector<std::string>& warm, bool ignored_too = false) {
  // "-ff": a repository a job made in a folder of the worktree goes too.
  std::vector<std::string> args{"clean", ignored_too ? "-qffdx" : "-qffd"};
  for (const auto& w : warm) {
    args.emplace_back("-e");
    args.push_back(w);
  }
  return args;
}

/// Brings the worktree to the request from any state: HEAD with every tracked file reset, the
/// untracked ones cleaned, then the client's files over it and the index back to HEAD. Every
/// file that carries an uncommitted change is written twice (reset, then the client's tree), so
/// its time moves though its content may not have: the way back when the worktree cannot be
/// brought there by its differences alone.
tl::expected<void, WorkspaceRefusal> reset_to_request(const fs::path& worktree,
                                                      const ApplyRequest& request,
                                                      const std::vector<std::string>& warm,
                                                      const GitScope& scope) {
  const std::vector<std::vector<std::string>> steps = {
      {"reset", "-q", "--hard", request.head_oid},
      clean_args(warm),
      {"read-tree", "-m", "-u", request.tree_oid},
      {"read-tree", request.head_oid}};
  for (const auto& args : steps) {
    if (auto r = apply_git(worktree, args, scope); !r) return tl::unexpected(r.error());
  }
  return {};
}

/// Brings the worktree to the same state writing only the files whose content or mode differs
/// from the client's tree, so a build that goes by file times rebuilds only what changed:
///   1. HEAD moves first, as the reset of the full sequence moves it before any file changes;
///   2. the index is made to describe the files as they are: the tracked ones through their
///      stat data (only a file that changed is read), the untracked ones but the warm names and
///      what the repository ignores;
///   3. the client's tree is read over it: an entry that differs, or whose file differs from
///      it, is written, and a path the tree lacks is removed (the untracked files among them);
///   4. `git clean` removes what the index could not take (empty directories);
///   5. the index becomes HEAD's tree, the files untouched: the client's uncommitted changes
///      show as unstaged ones.
/// A step that fails leaves the worktree to `reset_to_request`.
tl::expected<void, WorkspaceRefusal> write_changed_paths(const fs::path& worktree,
                                                         const ApplyRequest& request,
                                                         const std::vector<std::string>& warm,
                                                         const GitScope& scope) {
  std::vector<std::string> add_all{"add", "-A", "--", "."};
  for (auto& spec : warm_exclusions(warm)) add_all.push_back(std::move(spec));
  const std::vector<std::vector<std::string>> steps = {
      {"reset", "-q", "--soft", request.head_oid, "--"},
      {"add", "-u"},
      add_all,
      {"read-tree", "--reset", "-u", request.tree_oid},
      clean_args(warm),
      {"reset", "-q", "--mixed", request.head_oid, "--"}};
  for (const auto& args : steps) {
    if (auto r = apply_git(worktree, args, scope); !r) return tl::unexpected(r.error());
  }
  return {};
}

/// The worktree's index made again from HEAD's tree, with no flag or stat data of anyone's (the
/// next command that compares it reads every file). An unborn HEAD leaves no index; so does a
/// failure (a full disk), which the steps after it meet in their own terms.
/// The worktree is the one held in `scope`, its `.git` held as `git_dir`.
void rebuild_index(int git_dir, const std::string& pool, const GitScope& scope) {
  (void)core::fs::remove_tree_at(git_dir, "index");
  std::vector<std::string> args{"rev-parse", "--verify", "--quiet", "HEAD^{tree}"};
  if (!git_command(kHeldFolder, args, scope)) return;
  args = {"read-tree", "HEAD"};
  if (auto r = git_command(kHeldFolder, args, scope); !r) {
    MV_WARN(kTarget, "the pool's index could not be made again from HEAD",
            {{"repo", pool}, {"error", r.error()}});
  }
}

/// Before any git reads the pool's objects or lists its refs: loose objects of the worktree
/// that are not plain files (linked again from the mirror, which the clone took them from),
/// whatever is neither a file nor a folder in the mirror (the fetch lists its refs), and the
/// replace refs that packed refs still hold (the loose ones went with the worktree's heal).
void heal_what_git_reads(WorkspaceManager& manager, const HeldPool& held, const std::string& pool,
                         const GitScope& scope) {
  std::vector<std::string> rebuilt;
  auto mirror = hold_mirror_at(held.work.get(), pool, manager.mirror_path(pool));
  if (mirror) {
    if (auto removed = remove_special_git_entries(mirror->get())) {
      for (const auto& name : *removed) rebuilt.push_back(pool + ".git/" + name.substr(5));
    }
  }
  if (auto restored = restore_special_objects(held.worktree.git.get(), mirror ? mirror->get() : -1)) {
    rebuilt.insert(rebuilt.end(), restored->begin(), restored->end());
  }
  std::vector<std::string> args{"for-each-ref", "--format=%(refname)", "refs/replace/"};
  if (auto listed = git_command(kHeldFolder, args, scope)) {
    for (std::string_view rest = *listed; !rest.empty();) {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      const std::string ref(rest.substr(0, nl));
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      if (!ref.starts_with("refs/replace/")) continue;
      args = {"update-ref", "--no-deref", "-d", ref};
      if (git_command(kHeldFolder, args, scope)) rebuilt.push_back(ref + " (a replace ref)");
    }
  }
  if (rebuilt.empty()) return;
  std::string names;
  for (const auto& n : rebuilt) names += (names.empty() ? "" : ", ") + n;
  MV_WARN(kTarget, "rebuilt what the pool's git could not use", {{"repo", pool}, {"rebuilt", names}});
}

/// Whether an entry of the worktree's index carries a flag that makes git skip its file, or is
/// not a plain cached entry: such an index is the full apply's to rebuild. Unknown counts as yes.
bool index_has_flags(const fs::path& worktree, const GitScope& scope) {
  std::vector<std::string> args{"ls-files", "-v", "-z"};
  auto listed = git_command(worktree, args, scope);
  if (!listed) return true;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    if (!rest.starts_with("H ")) return true;
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  return false;
}

/// `git status --porcelain` without the warm folders' contents: git is never let into them (a
/// FIFO a job left as an ignore file there would hold it), and a cache is no change.
std::vector<std::string> status_args(const std::vector<std::string>& warm) {
  std::vector<std::string> args{"status", "--porcelain", "--", "."};
  for (const auto& w : warm) args.push_back(fmt::format(":(exclude,glob)**/{}/**", w));
  return args;
}

/// Removes the ignore and attribute files of the worktree (held in `scope`) that the client's
/// tree `tree_oid` does not carry, before any step below reads them: what git hides and how it
/// reads and writes a file are then the commit's alone, and what a job hid behind its own
/// ignore file is an untracked file like any other (the sync removes it).
void drop_foreign_rule_files(const ApplyRequest& request, const std::vector<std::string>& warm,
                             const GitScope& scope) {
  std::vector<std::string> found = worktree_git_files(scope.dir_fd, warm).rule_files;
  if (found.empty()) return;
  std::vector<std::string> args{"ls-tree", "-r", "-z", "--name-only", request.tree_oid, "--"};
  args.insert(args.end(), found.begin(), found.end());
  auto carried = git_command(kHeldFolder, args, scope);
  if (!carried) return;  // the steps below meet a tree they cannot read in their own terms
  std::vector<std::string_view> kept;
  for (std::string_view rest = *carried; !rest.empty();) {
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    kept.push_back(rest.substr(0, nul));
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  std::string names;
  for (const std::string& path : found) {
    if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
    if (auto removed = remove_worktree_entry(scope.dir_fd, path); !removed) continue;
    names += (names.empty() ? "" : ", ") + path;
  }
  if (!names.empty()) {
    MV_WARN(kTarget, "removed ignore and attribute files the commit does not carry",
            {{"repo", request.pool.str()}, {"removed", names}});
  }
}

/// Steps 7 to 11: the client's commit fetched into the worktree, then HEAD, the client's files
/// and the index back to HEAD.
tl::expected<void, WorkspaceRefusal> sync_worktree(const fs::path& worktree,
                                                   const ApplyRequest& request,
                                                   const std::vector<std::string>& warm,
                                                   const GitScope& scope) {
  // The mirror the scope holds: `origin` named it by a path through the work folder's name,
  // which a job may have swapped meanwhile.
  const std::string origin(kBesideFolder);
  const std::vector<std::string> fetch_all{"fetch", "--quiet", origin,
                                           "+refs/merovane/*:refs/merovane/*"};
  if (request.commit_oid) {
    const std::string& x = *request.commit_oid;
    std::vector<std::string> fetch_one{
        "fetch", "--quiet", origin,
        fmt::format("+refs/merovane/incoming/{0}:refs/merovane/incoming/{0}", x)};
    std::vector<std::string> has_commit{"cat-file", "-e", fmt::format("{}^{{commit}}", x)};
    if (!git_command(worktree, fetch_one, scope) && !git_command(worktree, has_commit, scope)) {
      if (auto r = apply_git(worktree, fetch_all, scope); !r) return tl::unexpected(r.error());
      if (auto r = apply_git(worktree, has_commit, scope); !r) return tl::unexpected(r.error());
    }
  } else {
    if (auto r = apply_git(worktree, fetch_all, scope); !r) return tl::unexpected(r.error());
  }
  drop_foreign_rule_files(request, warm, scope);
  if (auto moved = write_changed_paths(worktree, request, warm, scope); !moved) {
    MV_WARN(kTarget, "worktree sync fell back to a full reset",
            {{"repo", request.pool.str()}, {"error", moved.error().reason}});
    if (auto r = reset_to_request(worktree, request, warm, scope); !r) {
      return tl::unexpected(r.error());
    }
  }
  return {};
}

bool out_of_space(const WorkspaceRefusal& refusal) {
  std::string lower = refusal.reason;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // In the system's words, or in git's own.
  return lower.find("no space left") != std::string::npos ||
         lower.find("out of diskspace") != std::string::npos;
}

/// The answer once the worktree holds the request: its ids and status, rustc, parity.
ApplyOutcome apply_answer(WorkspaceManager& manager, const ApplyRequest& request,
                    const fs::path& worktree, std::string tree, std::string head,
                    std::string status) {
  ApplyOutcome outcome;
  outcome.tree_id_recomputed = std::move(tree);
  outcome.head_oid = std::move(head);
  outcome.status_porcelain = std::move(status);
  const auto bound = manager.settings().parity_bound;
  outcome.rustc_in_tree = probe_rustc_in_tree(worktree, request.login_path, bound);
  outcome.parity = parity_answers(worktree, request.login_path, request.parity, bound);
  return outcome;
}

}  // namespace

ApplyRequest::~ApplyRequest() {
  if (env_render) wipe_string(*env_render);
}

ApplyRequest ApplyRequest::from_message(PoolName pool, proto::control::WorkspaceApply m,
                                        std::uint64_t skew_ms,
                                        std::optional<std::string> login_path) {
  ApplyRequest r(std::move(pool));
  r.head_oid = std::move(m.head_oid);
  r.tree_oid = std::move(m.tree_oid);
  r.warm = std::move(m.warm);
  r.parity = std::move(m.parity);
  r.cache_env = std::move(m.cache_env);
  r.jobs_env = std::move(m.jobs_env);
  r.prepare = std::move(m.prepare);
  r.skew_ms = skew_ms;
  r.env_render = std::move(m.env_render);
  r.commit_oid = std::move(m.commit_oid);
  r.login_path = std::move(login_path);
  return r;
}

std::optional<PoolContract> requested_contract(const ApplyRequest& request) {
  if (request.warm.empty() && request.cache_env.empty() && request.jobs_env.empty() &&
      request.prepare.empty()) {
    return std::nullopt;
  }
  PoolContract c;
  c.warm = normalise_warm(request.warm);
  for (const auto& row : request.cache_env) {
    if (!core::config::is_reserved_env_key(row.key)) c.cache_env.rows.emplace_back(row.key, row.value);
  }
  for (const auto& key : request.jobs_env) {
    if (!core::config::is_reserved_env_key(key)) c.cache_env.keys.push_back(key);
  }
  c.prepare = request.prepare;
  return c;
}

std::optional<WorkspaceRefusal> simulated_apply_refusal(const WorkspaceManager& manager) {
  if (!simulations_allowed()) return std::nullopt;
  const char* value = std::getenv(core::test_env::kSimApplyRefuse);
  if (value == nullptr) return std::nullopt;
  std::string_view text = value;
  auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view code = text.substr(0, at);
  MachineCode machine;
  if (code == "pool_unhealthy") {
    machine = MachineCode::pool_unhealthy;
  } else if (code == "sync_integrity") {
    machine = MachineCode::sync_integrity;
  } else {
    return std::nullopt;
  }
  fs::path base(std::string(text.substr(at + 1)));
  const fs::path& work = manager.work_dir();
  auto b = base.begin();
  auto w = work.begin();
  for (; b != base.end(); ++b, ++w) {
    if (b->empty()) continue;  // a trailing separator
    if (w == work.end() || *w != *b) return std::nullopt;
  }
  return WorkspaceRefusal{machine,
                          fmt::format("simulated {} refusal (MEROVANE_SIM_APPLY_REFUSE)", code)};
}

std::optional<std::string> probe_rustc_in_tree(const fs::path& worktree,
                                               const std::optional<std::string>& login_path,
                                               std::chrono::milliseconds bound) {
  if (simulations_allowed()) {
    if (const char* sim = std::getenv(core::test_env::kSimRustc)) return std::string(sim);
  }
  host::RunOptions options;
  options.path = login_path;
  options.workdir = worktree.string();
  options.deadline = bound;
  auto run = host::run_program({"rustc", "--version"}, options);
  if (!run || !run->exited || run->status != 0 || run->out.empty()) return std::nullopt;
  std::string text = core::text::utf8_lossy(run->out);
  if (auto nl = text.find('\n'); nl != std::string::npos) {
    text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

FastPathResult workspace_apply_fast_path(WorkspaceManager& manager, const ApplyRequest& request) {
  if (auto held = manager.work_folder(); !held) return held.error();
  if (auto sim = simulated_apply_refusal(manager)) return *sim;
  if (auto bad = check_request_ids(request)) return *bad;
  if (request.skew_ms > kSkewBoundMs) return skew_refusal(request.skew_ms);
  const std::string& pool = request.pool.str();
  const fs::path worktree = manager.worktree_path(pool);
  // A pool that is not as the daemon made it (a link in a folder's place) is the full apply's
  // to rebuild.
  auto held = hold_pool_worktree(manager, pool);
  if (!held) return NotApplied{};
  // What git would open there must be a plain file, or the full apply makes it one again; so
  // must what a later capture's push or the full apply's fetch opens in the mirror.
  if (unusable_git_file(held->worktree.git.get(), true)) return NotApplied{};
  if (auto mirror = hold_mirror_at(held->work.get(), pool, manager.mirror_path(pool));
      !mirror || special_git_entry(mirror->get())) {
    return NotApplied{};
  }
  // A reflog folder is a job's: the full apply removes it.
  if (apply_exists_at(held->worktree.git.get(), "logs")) return NotApplied{};
  touch_pool(manager, request.pool);
  // An unchanged tree with a changed contract must still record the new contract.
  if (!contract_matches(manager, request)) return NotApplied{};
  const GitScope scope = pool_scope(manager).at(held->worktree.tree.get(), GitFolder::worktree);
  std::vector<std::string> args{"rev-parse", "HEAD"};
  auto head = git_command(kHeldFolder, args, scope);
  if (!head || *head != request.head_oid) return NotApplied{};
  auto tree = recompute_tree_id(worktree, warm_paths(manager, pool), scope);
  if (!tree || *tree != request.tree_oid) return NotApplied{};
  if (index_has_flags(kHeldFolder, scope)) return NotApplied{};
  if (!env_already_rendered(manager, pool, worktree, request.env_render)) {
    return NotApplied{};
  }
  args = status_args(warm_paths(manager, pool));
  auto status = apply_git(kHeldFolder, args, scope);
  if (!status) return status.error();
  return apply_answer(manager, request, worktree, *tree, *head, *status);
}

tl::expected<ApplyOutcome, WorkspaceRefusal> workspace_apply(WorkspaceManager& manager,
                                                             const ApplyRequest& request) {
  const std::string& pool = request.pool.str();
  if (auto bad = check_request_ids(request)) return tl::unexpected(*bad);
  if (auto held = manager.work_folder(); !held) return tl::unexpected(held.error());
  record_contract(manager, request);
  if (auto sim = simulated_apply_refusal(manager)) return tl::unexpected(*sim);
  if (auto repo = ensure_repo(manager, request.pool); !repo) return tl::unexpected(repo.error());

  // The clock skew is refused by the fast path, after the same checks as those above.
  FastPathResult fast = workspace_apply_fast_path(manager, request);
  if (auto* done = std::get_if<ApplyOutcome>(&fast)) return std::move(*done);
  if (auto* refused = std::get_if<WorkspaceRefusal>(&fast)) return tl::unexpected(*refused);

  const fs::path worktree = manager.worktree_path(pool);
  auto held = hold_pool_worktree(manager, pool);
  if (!held) return tl::unexpected(held.error());
  // Everything below may write the worktree's files: under the mask they are written with, in
  // the folders just held.
  auto mirror = hold_mirror_at(held->work.get(), pool, manager.mirror_path(pool));
  if (!mirror) return tl::unexpected(foreign_folder_refusal(pool, mirror.error()));
  GitScope scope = worktree_scope(manager).at(held->worktree.tree.get(), GitFolder::worktree);
  // The fetches reach the mirror by its descriptor, not by a name through the work folder.
  scope.beside_fd = mirror->get();
  heal_what_git_reads(manager, *held, pool, scope);
  rebuild_index(held->worktree.git.get(), pool, scope);
  // The daemon's git writes no reflog; whatever stands there is a job's (a link included).
  (void)core::fs::remove_tree_at(held->worktree.git.get(), "logs");

  const auto warm = warm_paths(manager, pool);
  // Ignore and attribute files a job left as FIFOs would hold every git step below.
  if (auto fifos = remove_fifos_git_would_read(held->worktree.tree.get(), warm); !fifos) {
    return tl::unexpected(WorkspaceRefusal{MachineCode::pool_unhealthy,
                                           fmt::format("unable to remove {}", fifos.error())});
  } else if (!fifos->empty()) {
    std::string names;
    for (const auto& n : *fifos) names += (names.empty() ? "" : ", ") + n;
    MV_WARN(kTarget, "rebuilt what the pool's git could not use",
            {{"repo", pool}, {"rebuilt", names + " (a FIFO)"}});
  }
  auto synced = sync_worktree(kHeldFolder, request, warm, scope);
  if (!synced && out_of_space(synced.error())) {
    // What fills the disk is most likely a job's leftover in the worktree itself, which the
    // steps above would have removed had they got that far.
    MV_WARN(kTarget, "the pool's disk was full - removed its untracked and ignored files and "
                     "tried again",
            {{"repo", pool}, {"error", synced.error().reason}});
    (void)git_command(kHeldFolder, clean_args(warm, true), scope);
    synced = sync_worktree(kHeldFolder, request, warm, scope);
  }
  if (!synced) return tl::unexpected(synced.error());
  std::vector<std::string> args{"update-index", "-q", "--refresh"};
  (void)git_command(kHeldFolder, args, scope);
  prune_incoming_refs(manager, pool);

  if (auto env = env_stage(manager, request, *held); !env) return tl::unexpected(env.error());

  auto tree = recompute_tree_id(worktree, warm, scope);
  if (!tree) return tl::unexpected(classify_git_failure(tree.error()));
  args = status_args(warm);
  auto status = apply_git(kHeldFolder, args, scope);
  if (!status) return tl::unexpected(status.error());
  args = {"rev-parse", "HEAD"};
  auto head = apply_git(kHeldFolder, args, scope);
  if (!head) return tl::unexpected(head.error());
  return apply_answer(manager, request, worktree, *tree, *head, *status);
}

}  // namespace merovane::agent::workspace
