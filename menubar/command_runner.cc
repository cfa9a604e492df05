#include "menubar/command_runner.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sys/child_run.h"
#include "core/text/utf8.h"

namespace merovane::menubar {

namespace {

constexpr std::array<std::string_view, 12> kAllowedVerbs = {
    "on", "off", "pause", "machine", "adopt", "discover", "setup", "evict", "shim", "update",
    "status", "key"};
constexpr std::array<std::string_view, 2> kAllowedCoordinatorVerbs = {"install", "uninstall"};

bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

/// The result of a finished run, in the words of the client's callers.
CommandResult result_of(const core::sys::ChildOutcome& outcome) {
  CommandResult result{0, core::text::utf8_lossy(outcome.out.kept),
                       core::text::utf8_lossy(outcome.err.kept)};
  if (outcome.timed_out) {
    result.status = 124;
    result.err = "timed out";
  } else if (outcome.wait_status) {
    int status = *outcome.wait_status;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace

bool is_allowed_verb(std::string_view verb) {
  for (auto v : kAllowedVerbs) {
    if (v == verb) return true;
  }
  return false;
}

bool is_allowed_coordinator_verb(std::string_view verb) {
  for (auto v : kAllowedCoordinatorVerbs) {
    if (v == verb) return true;
  }
  return false;
}

RunnerPlaces RunnerPlaces::current() {
  RunnerPlaces places;
  places.app = AppBundle::current();
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    places.home = pw->pw_dir;
  }
  return places;
}

std::vector<std::filesystem::path> candidates(const RunnerPlaces& places, std::string_view name) {
  std::vector<std::filesystem::path> list;
  auto helper = places.app.helper(name);
  if (helper) list.push_back(*helper);
  // An app inside its host uses only the host's copy when there is one.
  if (helper && places.app.host() && executable_file(*helper)) return list;
  if (!places.home.empty()) list.push_back(places.home / ".local" / "bin" / std::string(name));
  for (const auto& dir : places.system_dirs) list.push_back(dir / std::string(name));
  return list;
}

bool is_self(const RunnerPlaces& places, const std::filesystem::path& path) {
  if (places.app.executable.empty()) return false;
  struct stat a {}, b {};
  if (::lstat(path.c_str(), &a) != 0 || ::lstat(places.app.executable.c_str(), &b) != 0) {
    return false;
  }
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

std::optional<std::filesystem::path> first_tool(const RunnerPlaces& places,
                                                const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    if (executable_file(p) && !is_self(places, p)) return p;
  }
  return std::nullopt;
}

ProcessRunner::ProcessRunner(GLibLoop& loop, RunnerPlaces places, RunnerLimits limits)
    : loop_(loop), places_(std::move(places)), limits_(limits) {}

bool ProcessRunner::client_installed() const {
  return first_tool(places_, candidates(places_, "merovane")).has_value();
}

bool ProcessRunner::coordinator_in_helpers() const {
  auto helper = places_.app.helper("merovane-coordinator");
  return helper && executable_file(*helper);
}

void ProcessRunner::run(std::vector<std::string> args, std::optional<std::string> stdin_text,
                        ResultCallback done) {
  if (args.empty() || !is_allowed_verb(args.front())) {
    loop_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  auto tool = first_tool(places_, candidates(places_, "merovane"));
  if (!tool) {
    loop_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  BootDuration limit = args.front() == "status" ? limits_.status : limits_.other;
  std::vector<std::string> full = {"--via", "app"};
  full.insert(full.end(), args.begin(), args.end());
  invoke(*tool, full, std::move(stdin_text), limit, std::move(done));
}

void ProcessRunner::run_coordinator(std::vector<std::string> args, ResultCallback done) {
  auto tool = first_tool(places_, candidates(places_, "merovane-coordinator"));
  if (!tool || args.empty() || !is_allowed_coordinator_verb(args.front())) {
    loop_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  invoke(*tool, args, std::nullopt, limits_.other, std::move(done));
}

void ProcessRunner::invoke(const std::filesystem::path& binary,
                           const std::vector<std::string>& args,
                           std::optional<std::string> stdin_text, BootDuration limit,
                           ResultCallback done) {
  core::sys::ChildRunOptions run;
  run.launch.argv.push_back(binary.string());
  run.launch.argv.insert(run.launch.argv.end(), args.begin(), args.end());
  run.launch.in = core::sys::Stdio::null();
  run.launch.out = core::sys::Stdio::pipe();
  run.launch.err = core::sys::Stdio::pipe();
  if (stdin_text) run.input = *stdin_text + "\n";
  // Its own group, so the limit ends the child and whatever it started alike.
  run.launch.group = core::sys::ProcessGroup::new_group;
  run.out_cap = limits_.max_stream_bytes;
  run.err_cap = limits_.max_stream_bytes;
  // Only what the pipes hold at the child's end: a grandchild holding them open must not stall
  // the call.
  run.end = core::sys::RunEnd::at_exit;
  const auto limit_steady = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  // The launch and every wait of the run happen on a thread of their own, never on the main
  // loop. The result comes back to the main context through an idle source.
  GMainContext* context = g_main_context_ref(loop_.context());
  std::weak_ptr<int> alive = alive_;
  // The hand-over slot: the thread fills it under its lock, the main context empties it under
  // the same lock, so the result is handed across with a visible ordering.
  struct Handover {
    std::mutex mu;
    std::optional<core::sys::SysResult<core::sys::ChildOutcome>> outcome;
    std::weak_ptr<int> alive;
    ResultCallback done;
  };
  auto slot = std::make_shared<Handover>();
  slot->alive = std::move(alive);
  slot->done = std::move(done);
  // Made here, before the thread starts: the callback reads it on the main context.
  auto* posted = new std::shared_ptr<Handover>(slot);
  std::thread([run = std::move(run), limit_steady, context, slot, posted]() mutable {
    run.deadline = std::chrono::steady_clock::now() + limit_steady;
    {
      auto outcome = core::sys::run_to_end(std::move(run));
      std::lock_guard lock(slot->mu);
      slot->outcome.emplace(std::move(outcome));
    }
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          auto& handover = **static_cast<std::shared_ptr<Handover>*>(data);
          std::optional<core::sys::SysResult<core::sys::ChildOutcome>> outcome;
          {
            std::lock_guard lock(handover.mu);
            outcome = std::move(handover.outcome);
            handover.outcome.reset();
          }
          // The runner is gone: nobody waits for this result any more.
          if (!outcome || handover.alive.expired()) return G_SOURCE_REMOVE;
          ResultCallback callback = std::move(handover.done);
          if (!*outcome) {
            callback(CommandResult{127, "", outcome->error().text()});
          } else {
            callback(result_of(**outcome));
          }
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<std::shared_ptr<Handover>*>(data); });
    g_source_attach(src, context);
    g_source_unref(src);
    g_main_context_unref(context);
  }).detach();
}

}  // namespace merovane::menubar
