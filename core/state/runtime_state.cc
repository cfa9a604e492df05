/*
 * Loads, changes and saves the coordinator's shared state, a JSON object kept in the home. A
 * change goes through run_locked, which takes the lock, reads the file, applies the caller's
 * function and writes the whole state back; plain loading takes no lock and falls back to an empty
 * state. Each record carries the members its reader did not know, and the writer puts them back,
 * so a rewrite does not drop them. Two helpers at the end answer questions about a state already
 * in memory: whether an announced restart still holds, and which workers a rollout has left.
 */
#include "core/state/runtime_state.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/file_lock.h"
#include "core/paths.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/error.h"
#include "proto/json/record.h"
#include "core/state/move_aside.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::state {

namespace {

using json::Need;
using json::RecordReader;
using json::UnknownKeys;
using json::Value;

// The lock is a separate file because runtime.json is replaced by a rename: a lock on the old file
// would not stop a process that opens the new one.
constexpr std::string_view kLockName = "runtime.json.lock";

/// The coordinator's state for a fleet: a few kilobytes per worker.
constexpr std::size_t kMaxRuntimeFileBytes = std::size_t{4} << 20;

/// runtime.json as the coordinator wrote it (by a rename): a link, a FIFO, a directory or a
/// huge file there is refused, as an unreadable file.
sys::SysResult<std::string> read_runtime_file(const std::filesystem::path& path) {
  return fs::read_home_file(path, fs::HomeFileKind{.max_bytes = kMaxRuntimeFileBytes});
}

std::filesystem::path runtime_json(const paths::Paths& paths) {
  return paths.home / paths::kRuntimeJson;
}

// ---- reading ----

// A map from text to T: an object whose repeated keys keep their last value.
template <class T, class ReadFn>
std::map<std::string, T> read_map(RecordReader& r, std::size_t index, ReadFn read) {
  // Shared by the maps of the root and by "cool". A missing key gives an empty map, while a value
  // that is not an object, null included, is an error. Once the reader has failed, later maps are
  // skipped.
  std::map<std::string, T> out;
  const Value* v = r.get(index);
  if (!r.ok() || v == nullptr) return out;
  if (!v->is_object()) {
    r.fail(json::invalid_type(*v, "a map"));
    return out;
  }
  for (const json::Member& m : v->members) {
    auto item = read(m.value);
    if (!item) {
      // One bad item fails the whole record, not just its entry; for the root that makes the file
      // unreadable as a whole.
      r.fail(std::move(item.error()));
      return {};
    }
    out.insert_or_assign(m.key, std::move(*item));
  }
  return out;
}

// The common last step of the record readers: the fields are read without checks in between, and a
// failure in one of them surfaces here.
template <class T>
tl::expected<T, std::string> finish(RecordReader& r, T record) {
  if (!r.ok()) return tl::unexpected(r.error());
  // Keeps the members that are not in the key list, for record() to write back.
  record.unknown = r.unknown();
  return record;
}

// This and the two readers after it give plain values the same shape as the record readers, so
// read_map can take either.
tl::expected<std::string, std::string> read_text(const Value& v) { return json::to_text(v); }

tl::expected<std::uint64_t, std::string> read_u64(const Value& v) {
  return json::to_unsigned(v, UINT64_MAX, "u64");
}

// The inner maps of "sticky" go through here rather than read_map, which needs a RecordReader and
// a key index. The rules are the same: the last of repeated keys wins and one bad value fails the
// map.
tl::expected<std::map<std::string, std::string>, std::string> read_text_map(const Value& v) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const json::Member& m : v.members) {
    auto text = json::to_text(m.value);
    if (!text) return tl::unexpected(text.error());
    out.insert_or_assign(m.key, std::move(*text));
  }
  return out;
}

// The numbers passed to the reader are positions in this list, as in the key lists below. The
// writer spells the names again in runtime_value, so renaming a key means changing both places.
constexpr std::array<std::string_view, 2> kBreakerKeys = {"failures", "next_probe_ts"};
tl::expected<Breaker, std::string> read_breaker(const Value& v) {
  RecordReader r(v, kBreakerKeys, UnknownKeys::kSkip, "struct Breaker");
  Breaker b;
  b.failures = r.u32(0, Need::kRequired);
  b.next_probe_ts = r.u64(1, Need::kRequired);
  return finish(r, std::move(b));
}

constexpr std::array<std::string_view, 4> kLeaseKeys = {"worker", "repo", "pid", "claimed_ts"};
tl::expected<Lease, std::string> read_lease(const Value& v) {
  RecordReader r(v, kLeaseKeys, UnknownKeys::kSkip, "struct Lease");
  Lease l;
  l.worker = r.text(0, Need::kRequired);
  // The one field of a lease that may be absent; optional_text writes it as null in that case.
  l.repo = r.opt_text(1);
  l.pid = r.u32(2, Need::kRequired);
  l.claimed_ts = r.u64(3, Need::kRequired);
  return finish(r, std::move(l));
}

constexpr std::array<std::string_view, 5> kRestartKeys = {"owner_pid", "since_ts", "deadline_ts",
                                                          "by", "expect_build"};
tl::expected<RestartIntent, std::string> read_restart(const Value& v) {
  RecordReader r(v, kRestartKeys, UnknownKeys::kSkip, "struct RestartIntent");
  RestartIntent i;
  // The only field here a file may leave out. announced_restart gives 0 a meaning of its own: no
  // process to check, so the deadline alone decides.
  i.owner_pid = r.u32(0, Need::kDefault);
  i.since_ts = r.u64(1, Need::kRequired);
  i.deadline_ts = r.u64(2, Need::kRequired);
  i.by = r.text(3, Need::kRequired);
  i.expect_build = r.text(4, Need::kRequired);
  return finish(r, std::move(i));
}

constexpr std::array<std::string_view, 6> kUpdateKeys = {"pid", "actor", "session",
                                                         "via", "build", "since_ts"};
// All six fields are required, so an update entry lacking one of them makes the whole state fail
// to parse.
tl::expected<UpdateLease, std::string> read_update(const Value& v) {
  RecordReader r(v, kUpdateKeys, UnknownKeys::kSkip, "struct UpdateLease");
  UpdateLease u;
  u.pid = r.u32(0, Need::kRequired);
  u.actor = r.text(1, Need::kRequired);
  u.session = r.text(2, Need::kRequired);
  u.via = r.text(3, Need::kRequired);
  u.build = r.text(4, Need::kRequired);
  u.since_ts = r.u64(5, Need::kRequired);
  return finish(r, std::move(u));
}

constexpr std::array<std::string_view, 3> kDrainKeys = {"pid", "session", "since_ts"};
tl::expected<DrainOwner, std::string> read_drain(const Value& v) {
  RecordReader r(v, kDrainKeys, UnknownKeys::kSkip, "struct DrainOwner");
  DrainOwner d;
  d.pid = r.u32(0, Need::kRequired);
  d.session = r.text(1, Need::kRequired);
  d.since_ts = r.u64(2, Need::kRequired);
  return finish(r, std::move(d));
}

constexpr std::array<std::string_view, 3> kReachKeys = {"last_good", "last_good_ts", "cool"};
tl::expected<ReachMemory, std::string> read_reach(const Value& v) {
  RecordReader r(v, kReachKeys, UnknownKeys::kSkip, "struct ReachMemory");
  ReachMemory m;
  m.last_good = r.opt_text(0);
  m.last_good_ts = r.u64(1, Need::kDefault);
  // Uses the same reader as the fields above, so a bad time in "cool" is caught by finish() and
  // fails this record.
  m.cool = read_map<std::uint64_t>(r, 2, read_u64);
  return finish(r, std::move(m));
}

constexpr std::array<std::string_view, 4> kRolloutKeys = {"target", "done", "halted",
                                                          "started_ts"};
tl::expected<Rollout, std::string> read_rollout(const Value& v) {
  RecordReader r(v, kRolloutKeys, UnknownKeys::kSkip, "struct Rollout");
  Rollout o;
  // Only the target is required; rollout_remaining compares it before trusting the list of
  // finished workers.
  o.target = r.text(0, Need::kRequired);
  o.done = r.text_list(1, Need::kDefault);
  o.halted = r.opt_text(2);
  o.started_ts = r.u64(3, Need::kDefault);
  return finish(r, std::move(o));
}

// The positions must match the indices in parse_runtime, where "offline_until" is 7 and "rollout"
// is 9.
constexpr std::array<std::string_view, 10> kRootKeys = {
    "breakers", "sticky",        "leases", "last_sync", "restarting",
    "updates",  "drains",        "offline_until", "reach", "rollout"};

// ---- writing ----

Value text_value(const std::string& t) { return Value::string(t); }
// Writes null instead of leaving the key out, so the key is present in the file even without a
// value.
Value optional_text(const std::optional<std::string>& t) {
  return t ? Value::string(*t) : Value::null_value();
}

// std::map iterates in key order, so equal states give the same order of entries whatever the
// order of insertion.
template <class T, class WriteFn>
Value map_value(const std::map<std::string, T>& map, WriteFn write) {
  std::vector<json::Member> members;
  members.reserve(map.size());
  for (const auto& [key, item] : map) members.push_back({key, write(item)});
  return Value::object(std::move(members));
}

// Known members come first and the kept unknown ones follow. The two cannot clash as long as the
// names written here are those in the key list the record was read with.
Value record(std::vector<json::Member> members, const UnknownMembers& unknown) {
  members.insert(members.end(), unknown.begin(), unknown.end());
  return Value::object(std::move(members));
}

Value text_list(const std::vector<std::string>& list) {
  std::vector<Value> items;
  items.reserve(list.size());
  for (const auto& t : list) items.push_back(Value::string(t));
  return Value::array(std::move(items));
}

// Builds the full tree for one state. The lambdas are the writing halves of the record readers
// above; a field added to a reader but not here would be lost on the next save.
Value runtime_value(const RuntimeState& s) {
  auto breaker = [](const Breaker& b) {
    return record({{"failures", Value::number(b.failures)},
                   {"next_probe_ts", Value::number(b.next_probe_ts)}},
                  b.unknown);
  };
  auto lease = [](const Lease& l) {
    return record({{"worker", text_value(l.worker)},
                   {"repo", optional_text(l.repo)},
                   {"pid", Value::number(l.pid)},
                   {"claimed_ts", Value::number(l.claimed_ts)}},
                  l.unknown);
  };
  auto restart = [](const RestartIntent& i) {
    return record({{"owner_pid", Value::number(i.owner_pid)},
                   {"since_ts", Value::number(i.since_ts)},
                   {"deadline_ts", Value::number(i.deadline_ts)},
                   {"by", text_value(i.by)},
                   {"expect_build", text_value(i.expect_build)}},
                  i.unknown);
  };
  auto update = [](const UpdateLease& u) {
    return record({{"pid", Value::number(u.pid)},
                   {"actor", text_value(u.actor)},
                   {"session", text_value(u.session)},
                   {"via", text_value(u.via)},
                   {"build", text_value(u.build)},
                   {"since_ts", Value::number(u.since_ts)}},
                  u.unknown);
  };
  auto drain = [](const DrainOwner& d) {
    return record({{"pid", Value::number(d.pid)},
                   {"session", text_value(d.session)},
                   {"since_ts", Value::number(d.since_ts)}},
                  d.unknown);
  };
  auto reach = [](const ReachMemory& m) {
    return record({{"last_good", optional_text(m.last_good)},
                   {"last_good_ts", Value::number(m.last_good_ts)},
                   {"cool", map_value(m.cool, [](std::uint64_t t) { return Value::number(t); })}},
                  m.unknown);
  };
  auto sticky = [](const std::map<std::string, std::string>& inner) {
    return map_value(inner, text_value);
  };
  // Null stands for no rollout; parse_runtime treats it the same as a missing key.
  Value rollout = Value::null_value();
  if (s.rollout) {
    const Rollout& o = *s.rollout;
    rollout = record({{"target", text_value(o.target)},
                      {"done", text_list(o.done)},
                      {"halted", optional_text(o.halted)},
                      {"started_ts", Value::number(o.started_ts)}},
                     o.unknown);
  }
  return record({{"breakers", map_value(s.breakers, breaker)},
                 {"sticky", map_value(s.sticky, sticky)},
                 {"leases", map_value(s.leases, lease)},
                 {"last_sync", map_value(s.last_sync, text_value)},
                 {"restarting", map_value(s.restarting, restart)},
                 {"updates", map_value(s.updates, update)},
                 {"drains", map_value(s.drains, drain)},
                 {"offline_until", Value::number(s.offline_until)},
                 {"reach", map_value(s.reach, reach)},
                 {"rollout", std::move(rollout)}},
                s.unknown);
}

std::string cause_text(const sys::SysError& cause) {
  return sys::errno_text(cause.code);
}

}  // namespace

// The write case leaves the switch for the return at the end, so the function returns a text on
// every path. Having no default lets compilers warn when a new step is not handled.
std::string RuntimeError::text() const {
  switch (step) {
    case Step::kLock: return fmt::format("cannot lock {}: {}", path, cause_text(cause));
    case Step::kMoveAside: return fmt::format("cannot move aside {}: {}", path, cause_text(cause));
    case Step::kWrite: break;
  }
  return fmt::format("cannot write {}: {}", path, cause_text(cause));
}

// All or nothing: a failure in any part gives an error and no partial state. Keys missing from the
// root are not failures, so an empty object parses to an empty state.
tl::expected<RuntimeState, std::string> parse_runtime(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return tl::unexpected(value.error());
  RecordReader r(*value, kRootKeys, UnknownKeys::kSkip, "struct RuntimeState");
  RuntimeState s;
  s.breakers = read_map<Breaker>(r, 0, read_breaker);
  s.sticky = read_map<std::map<std::string, std::string>>(r, 1, read_text_map);
  s.leases = read_map<Lease>(r, 2, read_lease);
  s.last_sync = read_map<std::string>(r, 3, read_text);
  s.restarting = read_map<RestartIntent>(r, 4, read_restart);
  s.updates = read_map<UpdateLease>(r, 5, read_update);
  s.drains = read_map<DrainOwner>(r, 6, read_drain);
  s.offline_until = r.u64(7, Need::kDefault);
  s.reach = read_map<ReachMemory>(r, 8, read_reach);
  // Handled apart from the maps because it is a single record that may be null. Checking r.ok()
  // first avoids reading it when an earlier field has already failed.
  if (const Value* rollout = r.get(9); r.ok() && rollout != nullptr && !rollout->is_null()) {
    auto parsed = read_rollout(*rollout);
    if (parsed) {
      s.rollout = std::move(*parsed);
    } else {
      r.fail(std::move(parsed.error()));
    }
  }
  return finish(r, std::move(s));
}

std::string runtime_text(const RuntimeState& state) {
  std::string out;
  json::write_pretty(out, runtime_value(state));
  return out;
}

// A missing file, an unreadable one and one that does not parse all look the same to the caller:
// an empty state. The file is left where it is, unlike in run_locked, so saving a state loaded
// this way could overwrite contents that were never read.
RuntimeState load_runtime(const paths::Paths& paths) {
  auto text = read_runtime_file(runtime_json(paths));
  if (!text) return {};
  auto parsed = parse_runtime(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

// Takes no lock itself. A caller that read the state first must hold the lock from that read to
// this write, as run_locked does, or changes saved by another process in between are lost.
tl::expected<void, RuntimeError> save_runtime(const paths::Paths& paths,
                                              const RuntimeState& state) {
  const auto path = runtime_json(paths);
  if (auto ec = paths::make_home_dirs(paths.home)) {
    // Reported as a write failure of runtime.json, while the cause keeps the directory that could
    // not be made.
    return tl::unexpected(RuntimeError{RuntimeError::Step::kWrite, path.string(),
                                       sys::SysError{"mkdir", paths.home.string(), ec.value()}});
  }
  // The atomic write means a reader without the lock, such as load_runtime, finds the old text or
  // the new one, not half of each.
  auto written = fs::write_file_atomic(
      path, runtime_text(state),
      fs::AtomicWriteOptions{.mode = paths::kHomeFileMode, .honour_umask = true});
  if (!written) {
    return tl::unexpected(
        RuntimeError{RuntimeError::Step::kWrite, path.string(), std::move(written.error())});
  }
  return {};
}

namespace detail {

// The read, the change and the save all happen while the lock is in scope, so two processes
// changing the state take turns and neither undoes the other's work. The change must not call back
// into this function, since it would wait for the lock already held here.
tl::expected<void, RuntimeError> run_locked(const paths::Paths& paths,
                                            const std::function<void(RuntimeState&)>& change) {
  (void)paths::make_home_dirs(paths.home);  // a failure shows at the lock file
  const auto lock_path = paths.home / kLockName;
  // Never truncated, written or removed: its only use is the flock.
  auto lock = fs::FileLock::acquire(lock_path);
  // Without the lock nothing is read or changed, and the caller's function is not run.
  if (!lock) {
    return tl::unexpected(
        RuntimeError{RuntimeError::Step::kLock, lock_path.string(), std::move(lock.error())});
  }

  const auto path = runtime_json(paths);
  // Stays empty in two cases: there is no file yet, or the unreadable one has been moved aside.
  RuntimeState state;
  auto text = read_runtime_file(path);
  std::optional<RuntimeState> parsed;
  if (text) {
    auto p = parse_runtime(*text);
    if (p) parsed = std::move(*p);
  }
  // Three outcomes: a parsed file is used; a missing one (ENOENT) means a first run with an empty
  // state; a file that exists but cannot be read or parsed is renamed out of the way first.
  if (parsed) {
    state = std::move(*parsed);
  } else if (text || text.error().code != ENOENT) {
    // Starting from the empty state would overwrite whatever the unreadable file still holds.
    auto moved = move_aside(path, path, now_ts());
    // Stops before the change, since saving now would replace the file that could not be moved.
    if (!moved) {
      return tl::unexpected(
          RuntimeError{RuntimeError::Step::kMoveAside, path.string(), std::move(moved.error())});
    }
  }
  // Runs exactly once, and its result is saved even if it altered nothing. If it throws, the save
  // is skipped and the file keeps its former contents.
  change(state);
  return save_runtime(paths, state);
}

}  // namespace detail

// Tells whether a worker's restart is still to be believed. It needs an entry for the worker, a
// deadline not yet reached and, where an owner is named, a process with that pid.
std::optional<RestartIntent> announced_restart(const RuntimeState& state, std::string_view worker,
                                               std::uint64_t now) {
  auto it = state.restarting.find(std::string(worker));
  if (it == state.restarting.end()) return std::nullopt;
  const RestartIntent& intent = it->second;
  // The deadline itself is already too late: with deadline_ts 100, the intent holds at 99 and is
  // gone at 100.
  if (now >= intent.deadline_ts) return std::nullopt;
  // Must come before the kill() below, where pid 0 would mean our own process group and always
  // appear alive.
  if (intent.owner_pid == 0) return intent;
  // pid_t is signed: a larger value would turn negative and signal a process group, or with -1
  // every process we may signal.
  if (intent.owner_pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  // Signal 0 delivers nothing and only checks that the process exists. EPERM also counts as alive:
  // the process is there but belongs to someone we may not signal. Other errors, such as ESRCH,
  // mean the owner is gone and the intent with it.
  if (::kill(static_cast<pid_t>(intent.owner_pid), 0) == 0 || errno == EPERM) return intent;
  return std::nullopt;
}

// Keeps the order of the candidates. With a rollout to the same target whose done list holds a,
// the candidates a, b, c give b, c; with no rollout, or one to another target, all three remain.
std::vector<std::string> rollout_remaining(const std::optional<Rollout>& rollout,
                                           std::string_view target,
                                           const std::vector<std::string>& candidates) {
  // Gives the reference below something lasting to bind to, so the done list is not copied in
  // either case.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& done =
      rollout && rollout->target == target ? rollout->done : kNone;
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (std::find(done.begin(), done.end(), candidate) == done.end()) out.push_back(candidate);
  }
  return out;
}

}  // namespace merovane::core::state
