/*
 * Brings connected workers to this coordinator's build, one after another, by running the client
 * program that lies beside its own executable. Rollout::run waits for a nudge from the live map or
 * for a timer and then calls round, which may step aside for another build on disk, plans who is
 * behind and acts on each update's exit code. Progress of a wave is kept in the runtime state
 * under its lock, while the counts of busy answers live only in memory. File work is packed into
 * small call objects that own copies of their data and run on the blocking pool.
 */
#include "coord/rollout.h"
#include "coord/stopping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "coord/log_targets.h"
#include "core/build.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/state/runtime_state.h"
#include "core/sync/blocking.h"
#include "core/text/utf8.h"
#include "core/wire/ssh_process.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kRolloutTarget = log_targets::kRollout;

// A fixed set of ASCII blanks, so splitting the version text does not depend on the locale.
bool rollout_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void rollout_exit() { exit_now(0); }

}  // namespace

// config.toml, read again only when its identity, size or times change.
class FollowsApp {
 public:
  bool operator()(const core::paths::Paths& paths) {
    // Zeroed so that a missing file gives the same key each time. Its modification time of 0 is
    // not recent either, so its absence is not looked into again every round.
    struct stat st{};
    const auto file = paths.config_toml();
    const bool exists = ::stat(file.c_str(), &st) == 0;
    // Device and inode show a file replaced by a rename; the change time shows an edit whose
    // modification time was set back.
    const Key key{exists, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    if (!known_ || key != key_ || recent(st)) {
      auto cfg = core::config::load(paths);
      // A config that does not load counts as following the app. The key is stored all the same,
      // so a broken file is tried again only once it changes or while it is still recent.
      value_ = cfg ? cfg->updates.fleet_follows_app : true;
      key_ = key;
      known_ = true;
    }
    return value_;
  }

 private:
  struct Key {
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t ms, mns, cs, cns;
    bool operator==(const Key&) const = default;
  };
  // A file written within the last second may change again without changing its times.
  static bool recent(const struct stat& st) {
    // Works in whole seconds: a file written at second 100 is read again at 100 and 101 and served
    // from the cache from 102 on. A time in the future gives a negative difference and counts as
    // recent until the clock passes it.
    return std::time(nullptr) - st.st_mtim.tv_sec < 2;
  }
  bool known_ = false;
  Key key_{};
  bool value_ = true;
};

namespace {

// Shares ownership of the cache, so it outlives a call still running on the pool. FollowsApp has
// no lock: calls on one instance must not overlap, which holds as long as rounds run one at a
// time.
struct FollowsCall {
  std::shared_ptr<FollowsApp> follows;
  core::paths::Paths paths;
  bool operator()() const { return (*follows)(paths); }
};

struct RetractCall {
  core::paths::Paths paths;
  std::vector<Candidate> cands;
  std::string target;
  std::vector<std::string> plan_ids;
  // Retracts, then records the wave: the plan without what the record says is done.
  std::vector<std::string> operator()() const {
    retract_build_alarms(paths, cands, target);
    // Nobody is behind, so the wave is over and its record is dropped. A later wave, even for the
    // same target, then starts without old entries.
    if (plan_ids.empty()) {
      auto ignored = core::state::with_runtime_locked(
          paths, [](core::state::RuntimeState& rt) { rt.rollout.reset(); });
      (void)ignored;
      return {};
    }
    // Filled inside the locked call. If that call does not run, the list stays empty and the round
    // updates nobody.
    std::vector<std::string> wave;
    auto done = core::state::with_runtime_locked(paths, [&](core::state::RuntimeState& rt) {
      // A record for the same target is kept, with its done and halted entries, so a restarted
      // coordinator carries on with the wave. Another target begins a fresh record.
      if (!rt.rollout || rt.rollout->target != target) {
        core::state::Rollout r;
        r.target = target;
        r.started_ts = core::state::now_ts();
        rt.rollout = std::move(r);
      }
      wave = core::state::rollout_remaining(rt.rollout, target, plan_ids);
    });
    (void)done;
    return wave;
  }
};

struct RecordCall {
  core::paths::Paths paths;
  std::string id;
  bool halted;
  void operator()() const {
    auto ignored = core::state::with_runtime_locked(paths, [&](core::state::RuntimeState& rt) {
      // The record may have been dropped in the meantime; then there is nothing to note the
      // outcome in.
      if (!rt.rollout) return;
      // A halt is one worker id, successes are a list. A busy worker is written to neither, so it
      // remains due in a later round.
      if (halted) {
        rt.rollout->halted = id;
      } else {
        rt.rollout->done.push_back(id);
      }
    });
    (void)ignored;
  }
};

struct AppendCall {
  core::paths::Paths paths;
  core::incident::Incident incident;
  void operator()() const { core::incident::append(paths, incident); }
};

}  // namespace

std::vector<Candidate> candidates(const LiveMap& map) {
  std::vector<Candidate> out;
  for (const auto& [id, w] : map.copy()) out.push_back(Candidate{id, w.build, w.jobs_running, !w.down});
  return out;
}

// Picks workers that are up, have told their build and run a different one. With target B, w1
// (build A, 2 jobs), w2 (build A, idle), w3 (build B) and w4 (down) give w2, w1.
std::vector<std::string> plan(const std::vector<Candidate>& cands, std::string_view target) {
  std::vector<const Candidate*> picked;
  for (const auto& c : cands) {
    if (c.up && c.build && *c.build != target) picked.push_back(&c);
  }
  std::sort(picked.begin(), picked.end(), [](const Candidate* a, const Candidate* b) {
    // Fewest running jobs first, as those are the likeliest to accept an update now. The id breaks
    // ties, so equal input gives an equal order.
    if (a->jobs_running != b->jobs_running) return a->jobs_running < b->jobs_running;
    return a->id < b->id;
  });
  std::vector<std::string> ids;
  for (const auto* c : picked) ids.push_back(c->id);
  return ids;
}

// Looks for the client in the directory of the given executable. The error_code overload turns a
// missing file into an empty result instead of an exception.
std::optional<std::filesystem::path> sibling_cli(const std::filesystem::path& self_exe) {
  if (self_exe.empty()) return std::nullopt;
  const auto cli = self_exe.parent_path() / "merovane";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(cli, ec)) return std::nullopt;
  return cli;
}

// Asks the file at that path, not the running process: after an installation the two can be
// different builds.
asio::awaitable<std::optional<std::string>> build_on_disk(std::filesystem::path self_exe,
                                                          std::chrono::milliseconds limit) {
  if (self_exe.empty()) co_return std::nullopt;
  std::vector<std::string> argv{self_exe.string(), "--version"};
  auto ran = co_await core::wire::run_child(std::move(argv), core::wire::ChildCapture::Stdout,
                                            limit);
  // A failed start, a timeout, a missing exit code and a nonzero one all end as "not known", which
  // round treats as no reason to step aside.
  if (!ran || ran->timed_out || !ran->exit_code || *ran->exit_code != 0) co_return std::nullopt;
  const std::string text = core::text::utf8_lossy(ran->output);
  std::vector<std::string> words;
  std::size_t i = 0;
  // Only the first two words matter: "name 1.2+ab more" yields "1.2+ab". A second word without a
  // plus sign is not taken for a build id.
  while (i < text.size() && words.size() < 2) {
    while (i < text.size() && rollout_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !rollout_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.size() < 2 || words[1].find('+') == std::string::npos) co_return std::nullopt;
  co_return words[1];
}

void retract_build_alarms(const core::paths::Paths& paths, const std::vector<Candidate>& cands,
                          std::string_view target) {
  // With no candidates nobody can be shown to be on the target, so the incidents need not be read.
  if (cands.empty()) return;
  for (const auto& latch : core::incident::open_latches_aged(paths)) {
    const std::string& key = latch.latest.key;
    // Splits at the first colon only, so a worker id that contains colons stays whole:
    // "update-red:a:b" concerns worker "a:b".
    const auto colon = key.find(':');
    if (colon == std::string::npos) continue;
    const std::string prefix = key.substr(0, colon);
    const std::string rest = key.substr(colon + 1);
    if (prefix != "update-skipped" && prefix != "fleet-behind" && prefix != "update-red") continue;
    // An alarm is withdrawn only on evidence: the worker must be up now and have reported exactly
    // the target build. A worker that is down keeps its alarm.
    const bool on_target = std::any_of(cands.begin(), cands.end(), [&](const Candidate& c) {
      return c.id == rest && c.up && c.build && *c.build == target;
    });
    if (!on_target) continue;
    core::incident::Incident i;
    // Reusing the open incident's key is what ties this resolved entry to it.
    i.key = key;
    i.ts = core::incident::now_ts();
    i.schema = 1;
    i.kind = core::incident::IncidentKind::kInfo;
    i.latch = core::incident::Latch::kResolved;
    i.code = proto::error::MachineCode::cap_missing;
    i.worker = rest;
    i.headline = rest + " is on this build";
    core::incident::append(paths, i);
  }
}

core::incident::Incident fleet_behind(std::string_view worker, std::uint64_t ts) {
  core::incident::Incident i;
  // The prefix must match the one retract_build_alarms looks for, and the rest must be the plain
  // worker id it compares.
  i.key = "fleet-behind:" + std::string(worker);
  i.ts = ts;
  i.schema = 1;
  i.kind = core::incident::IncidentKind::kInfo;
  i.latch = core::incident::Latch::kMomentary;
  i.code = proto::error::MachineCode::admission_paused;
  i.worker = std::string(worker);
  i.headline = std::string(worker) + " has been busy every time the fleet updated";
  i.detail =
      "it still runs an older build; nothing is wrong with it, it has simply never been idle "
      "when the wave came round";
  i.actions = {"merovane update " + std::string(worker) + " --force"};
  return i;
}

// Has to be called early: once the executable is replaced on disk, Linux appends " (deleted)" to
// this link's text, and the path would no longer name a file.
std::optional<std::filesystem::path> self_exe_at_start() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

Rollout::Rollout(core::paths::Paths paths, LiveMap& map, RolloutSettings settings)
    : paths_(std::move(paths)), map_(map), settings_(std::move(settings)) {
  if (settings_.target.empty()) settings_.target = std::string(core::build::build_id_static());
}

std::uint32_t Rollout::busy_count(const std::string& id) const {
  auto it = busy_.find(id);
  return it == busy_.end() ? 0 : it->second;
}

// One pass over the fleet. False means the process is stepping aside and run must end; in the
// other cases, a halted wave included, it returns true and the loop goes on.
asio::awaitable<bool> Rollout::round() {
  if (!follows_) follows_ = std::make_shared<FollowsApp>();
  FollowsCall follows{follows_, paths_};
  if (!co_await core::sync::run_blocking(std::move(follows))) co_return true;

  // Comes before any planning, so an outdated process does not push its own build to the workers.
  // The test is for a difference, not for a higher version: an earlier build put back on disk
  // triggers it too.
  if (auto on_disk = co_await build_on_disk(settings_.self_exe, settings_.version_limit);
      on_disk && *on_disk != settings_.target) {
    MV_INFO(kRolloutTarget,
            "a newer mirror is installed on this machine - stepping aside so it takes over",
            {{"running", settings_.target}});
    if (settings_.exit_process) {
      settings_.exit_process();
    } else {
      rollout_exit();
    }
    co_return false;
  }
  const auto cli = sibling_cli(settings_.self_exe);
  if (!cli) co_return true;

  std::vector<Candidate> cands = candidates(map_);
  std::vector<std::string> ids = plan(cands, settings_.target);
  // The counts describe workers that stay behind, so they start afresh once nobody does. This has
  // to come before the next statement, which moves the list away.
  if (ids.empty()) busy_.clear();
  RetractCall record{paths_, std::move(cands), settings_.target, std::move(ids)};
  const std::vector<std::string> wave = co_await core::sync::run_blocking(std::move(record));
  if (wave.empty()) co_return true;

  MV_INFO(kRolloutTarget, "bringing the fleet up to date",
          {{"target", settings_.target}, {"behind", static_cast<std::uint64_t>(wave.size())}});
  // Each update is awaited before the next begins, so a build that goes bad stops at the first
  // worker it harms.
  for (const auto& id : wave) {
    // A worker id comes from workers.toml and may begin with "-": after "--" it is never an
    // option of the client.
    std::vector<std::string> argv{cli->string(), "update", "--", id};
    auto ran = co_await core::wire::run_child(std::move(argv), core::wire::ChildCapture::None,
                                              settings_.update_limit);
    if (!ran) {
      MV_WARN(kRolloutTarget, "the update could not be started", {{"worker", id}});
      // An update that never started says nothing about the build: the wave goes on and the worker
      // remains due.
      continue;
    }
    // A timeout is turned into "no code", which equals neither 0 nor 75 and therefore halts the
    // wave below.
    const std::optional<int> code = ran->timed_out ? std::nullopt : ran->exit_code;
    if (code == 0) {
      busy_.erase(id);
      RecordCall took{paths_, id, false};
      // Written after each worker, not at the end of the wave, so a restart in between does not
      // lose it.
      co_await core::sync::run_blocking(std::move(took));
      MV_INFO(kRolloutTarget, "took the new build", {{"worker", id}, {"build", settings_.target}});
      continue;
    }
    if (code == 75) {
      auto& n = busy_[id];
      // Stops at the maximum, since wrapping to 0 would start the count again.
      if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
      MV_INFO(kRolloutTarget, "busy - it keeps the build it has", {{"worker", id}});
      if (n >= settings_.busy_alarm) {
        // Starting over keeps the alarm from repeating every round: with busy_alarm at 3 it comes
        // at the third busy answer and next at the sixth. The erase ends the life of the entry n
        // refers to, so n must not be read after it.
        busy_.erase(id);
        AppendCall alarm{paths_, fleet_behind(id, core::incident::now_ts())};
        co_await core::sync::run_blocking(std::move(alarm));
      }
      continue;
    }
    // The halt is stored before the loop is left, so it is there for later rounds and after a
    // restart, until the record is replaced or dropped.
    RecordCall halt{paths_, id, true};
    co_await core::sync::run_blocking(std::move(halt));
    MV_ERROR(kRolloutTarget,
             "the update went bad - the wave stops here and the rest keep their build",
             {{"worker", id}});
    break;
  }
  co_return true;
}

// Holds a shared pointer for the whole loop, so the object cannot go away while the coroutine is
// suspended.
asio::awaitable<void> Rollout::run(std::shared_ptr<Rollout> self) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The first round comes at once.
  self->map_.nudge().raise();
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(self->settings_.round_wait);
    auto woken = self->map_.nudge().wait();
    auto ticked = timer.async_wait(asio::use_awaitable);
    // Whichever comes first wins and the other wait is cancelled, which leaves the timer free for
    // the pause that follows.
    co_await (std::move(woken) || std::move(ticked));
    // The pause lets changes that come close together settle; round copies the live map only
    // afterwards and so sees them in one pass.
    timer.expires_after(self->settings_.settle);
    co_await timer.async_wait(asio::use_awaitable);
    if (!co_await self->round()) co_return;
  }
}

}  // namespace merovane::coord
