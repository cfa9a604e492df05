#include "agent/workspace/git_runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/remove_tree.h"
#include "core/sync/stop_signal.h"
#include "core/sys/child_run.h"
#include "core/sys/unique_fd.h"
#include "core/text/clip.h"
#include "core/text/join.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::workspace {

namespace {

using GitClock = std::chrono::steady_clock;

/// Inherited variables that would point git at another repository, index, object store or
/// pathspec dialect than the one the caller names.
/// Also the ones that would hand git configuration, templates or attributes of someone else's:
/// what git reads is the daemon's alone (see `kIsolationEnv`).
constexpr std::array<std::string_view, 22> kDroppedGitVars = {
    "GIT_DIR",          "GIT_WORK_TREE",         "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR",
    "GIT_NAMESPACE",    "GIT_PREFIX",            "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_QUARANTINE_PATH",
    "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_CONFIG_SYSTEM",
    "GIT_TEMPLATE_DIR", "GIT_EXTERNAL_DIFF", "GIT_SSH_COMMAND"};

/// No system or global configuration, no system attributes, no prompt: the only configuration
/// file git reads is the repository's own, which the daemon writes (`restore_pool_config`), and
/// the settings below come after it. No replace refs either: an object is what its id names,
/// whatever a job wrote under refs/replace.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kIsolationEnv = {{
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_NO_REPLACE_OBJECTS", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_TERMINAL_PROMPT", "0"},
}};

/// Settings given on every command line, so a repository's configuration (within a job's
/// reach) never decides what git looks at or runs: no hooks, no file-system monitor, no cache of
/// untracked files, no exclude or attribute files beyond the repository's own tree, no sparse
/// view, stat data checked in full, modes and links as they are, no automatic gc left running
/// in the background, no reflog (written through whatever a job left under `logs/`), and only
/// local repositories fetched from or pushed to, with the upload
/// program git's own.
constexpr std::array<std::string_view, 25> kIsolationSettings = {
    "core.fsmonitor=false",       "core.hooksPath=/dev/null",
    "core.untrackedCache=false",  "core.excludesFile=/dev/null",
    "core.attributesFile=/dev/null", "core.sparseCheckout=false",
    "core.sparseCheckoutCone=false", "core.splitIndex=false",
    "index.sparse=false",         "core.trustctime=true",
    "core.checkStat=default",     "core.ignoreStat=false",
    "core.filemode=true",         "core.symlinks=true",
    "core.autocrlf=false",        "core.safecrlf=false",
    "core.ignorecase=false",      "gc.auto=0",
    "maintenance.auto=false",     "protocol.allow=never",
    "protocol.file.allow=always", "remote.origin.uploadpack=git-upload-pack",
    "remote.origin.receivepack=git-receive-pack", "submodule.recurse=false",
    "core.logAllRefUpdates=false"};

/// Runs in flight and the signal that ends them when the daemon stops.
struct GitRuns {
  core::sync::StopSignal ending;
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
  /// The groups of the runs started and not yet reaped: the stop kills them itself, so none
  /// waits for its run's thread to wake on a loaded machine while the daemon exits.
  std::set<pid_t> groups;
};

GitRuns& git_runs() {
  // Never destroyed: a run on the blocking pool may still end while the process exits.
  static GitRuns* runs = new GitRuns();
  return *runs;
}

/// Counts one run in flight for `end_git_runs`; false once the daemon is stopping.
class GitRunTicket {
 public:
  GitRunTicket() {
    GitRuns& runs = git_runs();
    std::lock_guard lock(runs.mu);
    admitted_ = !runs.ending.stopped();
    if (admitted_) ++runs.running;
  }
  ~GitRunTicket() {
    if (!admitted_) return;
    GitRuns& runs = git_runs();
    std::lock_guard lock(runs.mu);
    if (--runs.running == 0) runs.idle.notify_all();
  }
  GitRunTicket(const GitRunTicket&) = delete;
  GitRunTicket& operator=(const GitRunTicket&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

std::mutex& launch_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

GitLaunch& launch_setting() {
  // Never destroyed: a run on the blocking pool may still start while the process exits.
  static GitLaunch* launch = new GitLaunch();
  return *launch;
}

/// The words that start git for `inv`: the pinning wrapper when the run has a held folder, then
/// the caller's launcher (or the program), the program named by its absolute path.
std::vector<std::string> git_words(const GitInvocation& inv, const GitLaunch& how,
                                   core::sys::LaunchOptions& launch) {
  std::vector<std::string> words;
  if (!how.pinner.empty() && inv.dir_fd >= 0) {
    words = how.pinner;
    words.insert(words.end(), {"--pin", "here", "--replace", "--"});
  }
  if (inv.beside_fd >= 0) launch.pass = {inv.beside_fd};
  const std::string program = how.git.empty() ? std::string("git") : how.git;
  if (inv.launcher.empty()) {
    words.push_back(program);
  } else {
    words.insert(words.end(), inv.launcher.begin(), inv.launcher.end());
    if (words.back() == "git") words.back() = program;
  }
  return words;
}

std::string_view git_env_name(std::string_view word) {
  auto eq = word.find('=');
  return eq == std::string_view::npos ? word : word.substr(0, eq);
}

std::vector<std::string> git_environment(const EnvPairs& extra,
                                         const std::filesystem::path& ceiling) {
  EnvPairs added = extra;
  if (!ceiling.empty()) added.emplace_back("GIT_CEILING_DIRECTORIES", ceiling.string());
  for (const auto& [k, v] : kIsolationEnv) added.emplace_back(std::string(k), std::string(v));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view name = git_env_name(*e);
    if (std::find(kDroppedGitVars.begin(), kDroppedGitVars.end(), name) != kDroppedGitVars.end()) {
      continue;
    }
    bool replaced = std::any_of(added.begin(), added.end(),
                                [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& [k, v] : added) {
    // A later pair of the same name wins, as repeated assignments do. (The lambda takes the name
    // as its own capture: clang 14 cannot capture a structured binding.)
    std::erase_if(env, [&name = k](const std::string& w) { return git_env_name(w) == name; });
    env.push_back(k + "=" + v);
  }
  return env;
}

std::vector<std::string> git_args_in(const std::filesystem::path& dir, bool quotepath_pair,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", dir.string()};
  if (quotepath_pair) {
    all.emplace_back("-c");
    all.emplace_back("core.quotepath=false");
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

bool GitOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

GitScope GitScope::task(std::filesystem::path ceiling, std::chrono::milliseconds deadline) {
  GitScope scope{std::move(ceiling), deadline, std::nullopt, {}};
  scope.task_end = GitClock::now() + deadline;
  return scope;
}

GitScope GitScope::at(int fd, GitFolder kind) const {
  GitScope scope = *this;
  scope.dir_fd = fd;
  scope.folder = kind;
  return scope;
}

void GitInvocation::bound_by(const GitScope& scope) {
  ceiling = scope.ceiling;
  deadline = scope.deadline;
  task_end = scope.task_end;
  launcher = scope.launcher;
  dir_fd = scope.dir_fd;
  beside_fd = scope.beside_fd;
  // Named outright, so git neither searches for a repository nor follows one that what lies
  // there names elsewhere (a `.git` file, a `commondir`, a `core.worktree`): relative to the held
  // folder it starts in.
  if (scope.folder == GitFolder::worktree) {
    env.insert(env.end(),
               {{"GIT_DIR", ".git"}, {"GIT_COMMON_DIR", ".git"}, {"GIT_WORK_TREE", "."}});
  } else if (scope.folder == GitFolder::bare) {
    env.insert(env.end(), {{"GIT_DIR", "."}, {"GIT_COMMON_DIR", "."}});
  }
}

std::string deadline_text(std::chrono::milliseconds deadline) {
  auto secs = std::chrono::ceil<std::chrono::seconds>(deadline).count();
  return fmt::format("git exceeded {}s and was killed", secs);
}

std::string git_text(std::string_view bytes) {
  std::string text = core::text::utf8_lossy(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string git_error_text(std::string_view bytes) {
  return std::string(core::text::trim_unicode_space(core::text::utf8_lossy(bytes)));
}

void set_git_launch(GitLaunch launch) {
  std::lock_guard lock(launch_mu());
  launch_setting() = std::move(launch);
}

GitLaunch git_launch() {
  std::lock_guard lock(launch_mu());
  return launch_setting();
}

std::string held_folder_name(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

namespace {

/// `word` with the daemon's own name of the held folder (`held_folder_name`) made relative to
/// the folder git starts in: git has no such descriptor.
std::string relative_to_held(std::string word, const std::string& held) {
  if (word == held) return std::string(kHeldFolder);
  if (word.size() > held.size() && word.starts_with(held) && word[held.size()] == '/') {
    return word.substr(held.size() + 1);
  }
  return word;
}

}  // namespace

tl::expected<GitOutput, GitRunError> run_git_process(const GitInvocation& inv) {
  core::sys::ChildRunOptions run;
  core::sys::LaunchOptions& launch = run.launch;
  launch.argv = git_words(inv, git_launch(), launch);
  for (std::string_view setting : kIsolationSettings) {
    launch.argv.emplace_back("-c");
    launch.argv.emplace_back(setting);
  }
  EnvPairs env = inv.env;
  if (inv.dir_fd >= 0) {
    const std::string held = held_folder_name(inv.dir_fd);
    for (const auto& word : inv.args) launch.argv.push_back(relative_to_held(word, held));
    for (auto& pair : env) pair.second = relative_to_held(std::move(pair.second), held);
  } else {
    launch.argv.insert(launch.argv.end(), inv.args.begin(), inv.args.end());
  }
  launch.env = git_environment(env, inv.ceiling);
  launch.cwd_fd = inv.dir_fd;
  launch.out = core::sys::Stdio::pipe();
  launch.err = core::sys::Stdio::pipe();
  run.input = inv.input;
  run.out_cap = inv.out_cap;
  // A session of its own, without the terminal the daemon may have been started on (a
  // credential or host-key prompt fails at once instead of stopping git for good), and so a
  // group of its own: at the deadline git goes together with the helpers it started.
  launch.group = core::sys::ProcessGroup::new_session;
  if (inv.deadline) run.deadline = GitClock::now() + *inv.deadline;
  if (inv.task_end && (!run.deadline || *inv.task_end < *run.deadline)) run.deadline = inv.task_end;
  // A helper that outlived git and kept its pipes open is not waited for.
  run.end = core::sys::RunEnd::at_exit;
  // No git outlives the daemon: its stop ends every run and starts none.
  GitRunTicket ticket;
  if (!ticket.admitted()) return tl::unexpected(GitRunError{false, std::string(kGitStoppingText)});
  run.stop_fd = git_runs().ending.fd();
  run.on_started = [](pid_t group) {
    if (group <= 0) return;
    GitRuns& runs = git_runs();
    std::lock_guard lock(runs.mu);
    if (runs.ending.stopped()) {
      ::kill(-group, SIGKILL);
    } else {
      runs.groups.insert(group);
    }
  };
  run.on_reaped = [](pid_t group) {
    GitRuns& runs = git_runs();
    std::lock_guard lock(runs.mu);
    runs.groups.erase(group);
  };
  auto ran = core::sys::run_to_end(std::move(run));
  if (ran && ran->stopped) return tl::unexpected(GitRunError{false, std::string(kGitStoppingText)});
  if (!ran) {
    const auto& e = ran.error();
    return tl::unexpected(GitRunError{false, e.call == "waitid" ? e.text() : core::sys::errno_text(e.code)});
  }
  if (ran->timed_out) {
    return tl::unexpected(
        GitRunError{true, deadline_text(inv.deadline.value_or(std::chrono::milliseconds::zero()))});
  }
  GitOutput result;
  result.wait_status = *ran->wait_status;
  result.out = std::move(ran->out.kept);
  result.err = std::move(ran->err.kept);
  return result;
}

bool end_git_runs(std::chrono::milliseconds bound) {
  GitRuns& runs = git_runs();
  std::unique_lock lock(runs.mu);
  runs.ending.stop();
  // A group leaves the set as soon as its leader is reaped, so each is still its run's here.
  for (pid_t group : runs.groups) ::kill(-group, SIGKILL);
  return runs.idle.wait_for(lock, bound, [&] { return runs.running == 0; });
}

tl::expected<std::string, std::string> git_command(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args,
                                                   const GitScope& scope) {
  GitInvocation inv;
  inv.args = git_args_in(dir, true, args);
  inv.env = {{"LC_ALL", "C"}, {"GIT_LFS_SKIP_SMUDGE", "1"}};
  inv.bound_by(scope);
  auto run = run_git_process(inv);
  if (!run) return tl::unexpected(run.error().text);
  if (run->success()) return git_text(run->out);
  return tl::unexpected(
      fmt::format("git {}: {}", core::text::join(args, " "), git_error_text(run->err)));
}

std::optional<std::string> git_with_index(const std::filesystem::path& dir,
                                          const std::filesystem::path& index,
                                          const std::vector<std::string>& args,
                                          const GitScope& scope) {
  GitInvocation inv;
  inv.args = git_args_in(dir, false, args);
  inv.env = {{"GIT_INDEX_FILE", index.string()}};
  inv.bound_by(scope);
  auto run = run_git_process(inv);
  if (!run || !run->success()) return std::nullopt;
  return git_text(run->out);
}

tl::expected<std::string, std::string> git_with_index_output(
    const std::filesystem::path& dir, const std::filesystem::path& index,
    const std::vector<std::string>& args, const GitScope& scope) {
  GitInvocation inv;
  inv.args = git_args_in(dir, false, args);
  inv.env = {{"GIT_INDEX_FILE", index.string()}};
  inv.bound_by(scope);
  auto run = run_git_process(inv);
  if (!run) return tl::unexpected(run.error().text);
  if (run->success()) return git_text(run->out);
  return tl::unexpected(git_error_text(run->err));
}

tl::expected<std::string, SnapshotError> run_git(const std::filesystem::path& dir,
                                                 const EnvPairs& env,
                                                 const std::vector<std::string>& args,
                                                 const GitScope& scope) {
  GitInvocation inv;
  inv.args = git_args_in(dir, true, args);
  inv.env = {{"LC_ALL", "C"}};
  inv.env.insert(inv.env.end(), env.begin(), env.end());
  inv.bound_by(scope);
  auto run = run_git_process(inv);
  if (!run && run.error().timed_out) {
    return tl::unexpected(SnapshotError::git(core::text::join(args, " "), run.error().text));
  }
  if (!run) return tl::unexpected(SnapshotError::io(run.error().text));
  if (run->success()) return git_text(run->out);
  return tl::unexpected(
      SnapshotError::git(core::text::join(args, " "), git_error_text(run->err)));
}

void drop_private_index(const std::filesystem::path& private_index) {
  std::filesystem::path lock = private_index;
  lock += ".lock";
  // A directory planted under either name would keep every later computation from its index.
  const std::filesystem::path dir = private_index.parent_path();
  (void)core::fs::remove_tree(dir, private_index.filename().string());
  (void)core::fs::remove_tree(dir, lock.filename().string());
}

tl::expected<void, std::string> copy_private_index(const std::filesystem::path& index,
                                                   const std::filesystem::path& private_index) {
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  // Lives for one computation: a power cut loses nothing that matters.
  options.durable = false;
  auto copied = core::fs::copy_file_atomic(index, private_index, options);
  if (!copied) return tl::unexpected(core::sys::errno_text(copied.error().code));
  return {};
}

void drop_private_index_at(int git_dir, std::string_view private_index) {
  // A directory planted under either name would keep every later computation from its index.
  const std::string name(private_index);
  (void)core::fs::remove_tree_at(git_dir, name);
  (void)core::fs::remove_tree_at(git_dir, name + ".lock");
}

WorkspaceRefusal classify_git_failure(std::string_view message) {
  using proto::error::MachineCode;
  std::string_view tail = message;
  if (auto at = message.find(": "); at != std::string_view::npos) tail = message.substr(at + 2);
  std::string lower(tail);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  MachineCode code = MachineCode::internal;
  if (any({"index.lock", "index file", "bad index", "not a git repository", "unable to write",
           "unable to create", "permission denied", "no space left", "read-only file system",
           "packed-refs", "unable to read tree", "sha1 file"})) {
    code = MachineCode::pool_unhealthy;
  } else if (any({"missing object", "bad object", "smudge", "filter", "lfs", "fetch", "unpack",
                  "corrupt"})) {
    code = MachineCode::sync_integrity;
  }
  return WorkspaceRefusal{code, std::string(message)};
}

std::optional<WorkspaceRefusal> check_object_id(std::string_view oid) {
  bool hex = std::all_of(oid.begin(), oid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (hex && (oid.size() == 40 || oid.size() == 64)) return std::nullopt;
  // The id comes from the client and goes back inside one reply frame: a long one is cut.
  return internal_refusal(
      fmt::format("invalid object id '{}'", core::text::clip_text(oid, kObjectIdEchoBytes)));
}

}  // namespace merovane::agent::workspace
