#include "agent/verbs/switch_verbs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/host/run.h"
#include "agent/serve/audit_log.h"
#include "agent/serve/home_name.h"
#include "agent/verbs/daemon_reach.h"
#include "agent/verbs/local_connection.h"
#include "agent/verbs/open_client.h"
#include "agent/verbs/stop_all_client.h"
#include "agent/verbs/verb_lock.h"
#include "core/roster/roster.h"
#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/wire/dial.h"
#include "core/fs/file_lock.h"
#include "core/fs/held_dir.h"
#include "core/sys/process_state.h"
#include "core/sys/unique_fd.h"
#include "core/text/duration.h"
#include "core/text/escape.h"
#include "core/text/join.h"
#include "core/text/replace.h"
#include "proto/json/value.h"

namespace merovane::agent::verbs {
namespace {

namespace st = core::state;
namespace json = proto::json;
namespace ctl = proto::control;

/// A snapshot this much old or older means the daemon stopped writing it.
constexpr std::uint64_t kStaleAfterSeconds = 31;
/// The daemon's status snapshot, its job rows included, stays far below this.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{8} << 20;
constexpr std::string_view kServiceUnit = "merovane-worker.service";
/// What a draining daemon's heartbeats say of it.
constexpr std::string_view kDrainingWords = "restarting: draining running jobs";


/// The last member named `key` of an object (a repeated key: the last one counts).
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind == json::Value::Kind::kUnsigned) return v->unsigned_number;
  if (v->kind == json::Value::Kind::kNegative && v->negative_number == 0) return 0;  // "-0"
  return std::nullopt;
}

std::optional<std::string> text_of(const json::Value* v) {
  if (v == nullptr || v->kind != json::Value::Kind::kString) return std::nullopt;
  return v->text;
}

/// Whether `v` is the boolean `want`.
bool is_bool(const json::Value* v, bool want) {
  return v != nullptr && v->kind == json::Value::Kind::kBool && v->flag == want;
}

/// The strings of an array, each made one line, joined with "; ".
std::string joined_texts(const json::Value* list) {
  std::vector<std::string> texts;
  if (list != nullptr && list->kind == json::Value::Kind::kArray) {
    for (const json::Value& item : list->items) {
      if (item.kind == json::Value::Kind::kString) texts.push_back(one_line(item.text));
    }
  }
  return core::text::join(texts, "; ");
}

/// A value of the porcelain line: a reader takes the reason up to " until=" and every field at
/// its "key=", so an "=" inside a value (a reason a client set, say "x until=0 daemon=serving")
/// is written out and cannot begin a field; every backslash left in the line begins an escape,
/// so a literal one is written out too, and a value "-" is not read as none.
std::string field_value(std::string_view value) {
  if (value == "-") return "\\u{2d}";
  std::string out = core::text::replace_all(value, "\\", "\\u{5c}");
  return one_line(core::text::replace_all(out, "=", "\\u{3d}"));
}

/// `text` as one word of a POSIX shell: as it is when it holds only safe characters, else in
/// single quotes (each quote in it written '\''), with its controls written out.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%", c) != nullptr;
  });
  if (plain) return std::string(text);
  return one_line(core::wire::shell_quote(text));
}

std::string field_or_dash(const std::optional<std::string>& value) {
  return value ? field_value(*value) : std::string("-");
}

/// A list of the porcelain line: the values joined by ",", each with its own "," written out.
std::string field_list(const std::vector<std::string>& values) {
  if (values.empty()) return "-";
  std::vector<std::string> fields;
  for (const std::string& v : values) {
    fields.push_back(core::text::replace_all(field_value(v), ",", "\\u{2c}"));
  }
  return core::text::join(fields, ",");
}

/// The holders as people read them: each with its controls written out, and one holder each
/// whatever commas its name holds.
std::string holders_line(const std::vector<std::string>& holders) {
  return core::text::name_list(holders);
}

/// The holders a snapshot names: a list, or the one text of a daemon from before the list.
std::vector<std::string> drain_holders(const json::Value* drain) {
  std::vector<std::string> holders;
  if (drain == nullptr) return holders;
  if (drain->kind == json::Value::Kind::kString) holders.push_back(drain->text);
  if (drain->kind == json::Value::Kind::kArray) {
    for (const json::Value& item : drain->items) {
      if (item.kind == json::Value::Kind::kString) holders.push_back(item.text);
    }
  }
  return holders;
}

}  // namespace

std::optional<std::uint64_t> parse_duration(std::string_view text) {
  return core::text::parse_duration(text);
}

std::string host_label() {
  if (auto pretty = host::run_capture("hostnamectl", {"--pretty"})) return *pretty;
  if (auto name = host::run_capture("hostname", {})) return *name;
  return "this worker";
}

namespace {

std::optional<std::uint64_t> end_after(std::uint64_t now, std::optional<std::uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  std::uint64_t end = 0;
  return __builtin_add_overflow(now, *seconds, &end) ? UINT64_MAX : end;
}

/// The member's own hold among the fleet's: set, or replaced when it held one.
void hold_for_member(st::SwitchState& s, const std::string& member,
                     std::optional<std::uint64_t> for_seconds, std::uint64_t now) {
  const std::string holder = fmt::format("member {}", member);
  std::vector<st::Hold> holds = st::holds_in_force(s, now);
  std::erase_if(holds, [&](const st::Hold& h) { return h.holder == holder; });
  st::Hold mine;
  mine.holder = holder;
  mine.reason = fmt::format("{} at the gate", holder);
  mine.until_ts = end_after(now, for_seconds);
  mine.set_at_ts = now;
  holds.push_back(std::move(mine));
  st::store_holds(s, std::move(holds), holder, now);
}

/// set_switch without its words: 0, or 70 after saying why on standard error. `member`: the
/// member's hold, not the machine's switch. `until` gets the end time written.
int write_switch(const core::paths::Paths& paths, st::Mode mode, std::string reason,
                 std::optional<std::uint64_t> for_seconds,
                 const std::optional<std::string>& member = std::nullopt,
                 std::optional<std::uint64_t>* until = nullptr) {
  // Held from the read to the rename: a write in between (another verb, the daemon's admission
  // handling) would be erased and its epoch given out twice.
  auto lock = verb_lock(st::switch_lock_path(paths));
  if (!lock) {
    // The lock file's own error: it names the lock file, and the holder of a held one.
    fmt::print(stderr, "merovaned: {}\n", lock.error().text());
    return kExitSoftware;
  }
  st::SwitchState current = st::load(paths).state;
  // One reading of the clock for both: a pause of 2h ends exactly 7200 s after it was set.
  const std::uint64_t now = st::now_ts();
  st::SwitchState next;
  if (member) {
    next = current;
    hold_for_member(next, *member, for_seconds, now);
  } else {
    next.schema = 1;
    next.epoch = current.epoch + 1;
    next.mode = mode;
    next.reason = std::move(reason);
    next.set_at_ts = now;
    next.until_ts = end_after(now, for_seconds);
    // The machine's pause stands beside the fleet's holds; its resume lifts them all.
    if (mode != st::Mode::kOn) next.holds = st::holds_in_force(current, now);
  }
  if (auto saved = st::save_switch_state(paths, next); !saved) {
    fmt::print(stderr, "merovaned: {}\n", saved.error().text());
    return kExitSoftware;
  }
  if (until != nullptr) *until = member ? end_after(now, for_seconds) : next.until_ts;
  return kExitOk;
}

/// A member's pause through the gate is on record, as a client's is in the daemon's.
void audit_member_pause(const core::paths::Paths& paths, const std::string& member,
                        const std::optional<std::string>& duration) {
  std::error_code ec;
  std::filesystem::create_directories(paths.state, ec);
  serve::AuditLog log{paths.state / core::paths::kAuditLog,
                      fmt::format("{}:{}", ::getuid(), ::getpid()), std::nullopt, member};
  const std::string detail =
      duration ? fmt::format("pause {} at the gate", *duration) : "pause at the gate";
  serve::append_audit_line(log, "admission-off", fmt::format("member {}", member), "-", detail);
}

/// Why the daemon of `paths` runs and was not reached by a connection that ended as `missed`;
/// none when no daemon holds the home's lock (or that cannot be told), whatever answered or not.
UnreachedWhy unreached_daemon(const core::paths::Paths& paths, std::chrono::milliseconds limit) {
  return [paths, limit](const LocalConnect& missed) -> std::optional<std::string> {
    const DaemonFound daemon = find_daemon(paths);
    if (daemon.runs != true) return std::nullopt;
    return unreached_why(paths, missed, daemon, limit);
  };
}

void say_accepting() {
  fmt::print("merovaned: accepting work again\n");
  std::fflush(stdout);
}

}  // namespace

int set_switch(const core::paths::Paths& paths, st::Mode mode, std::string reason,
               std::optional<std::uint64_t> for_seconds) {
  std::optional<std::uint64_t> until;
  if (int status = write_switch(paths, mode, std::move(reason), for_seconds, std::nullopt, &until);
      status != kExitOk) {
    return status;
  }
  if (mode == st::Mode::kOn) {
    say_accepting();
  } else {
    fmt::print("merovaned: {} - this machine refuses new merovane work{}\n", st::mode_name(mode),
               until ? " until " + local_time_text(*until) : std::string());
    std::fflush(stdout);
  }
  return kExitOk;
}

int pause_cmd(const core::paths::Paths& paths, const std::optional<std::string>& duration,
              bool now, const std::optional<std::string>& member) {
  std::optional<std::uint64_t> for_seconds;
  if (duration) {
    auto seconds = parse_duration(*duration);
    if (!seconds) {
      fmt::print(stderr, "merovaned pause: cannot parse duration '{}' (e.g. 90s, 30m, 2h)\n",
                 *duration);
      return kExitUsage;
    }
    if (!core::text::end_after(st::now_ts(), *seconds)) {
      fmt::print(stderr,
                 "merovaned pause: a pause of {} would end after the year 9999 - too long to "
                 "store; give a shorter one, or none to pause until `merovaned resume`\n",
                 one_line(*duration));
      return kExitUsage;
    }
    // It would have ended as it was written, while saying that the machine refuses work.
    if (*seconds == 0) {
      fmt::print(stderr,
                 "merovaned pause: a pause of {} ends as it begins - give a length above zero "
                 "(e.g. 90s, 30m, 2h), or none to pause until `merovaned resume`\n",
                 one_line(*duration));
      return kExitUsage;
    }
    for_seconds = *seconds;
  }
  if (member) {
    // The hold is named after the member and lifted by the member's own open: a name no
    // connection can have would leave it to the machine's resume alone.
    if (!core::roster::valid_member_name(*member)) {
      fmt::print(stderr,
                 "merovaned pause: '{}' is not a member name (lowercase letters, digits, . _ -; "
                 "1 to 32 characters, starting with a letter or digit)\n",
                 one_line(*member));
      return kExitUsage;
    }
    if (now) {
      fmt::print(stderr,
                 "merovaned pause: --now stops every job of the machine - a member's pause stops "
                 "none\n");
      return kExitUsage;
    }
    const st::Mode mode = for_seconds ? st::Mode::kPause : st::Mode::kOff;
    std::optional<std::uint64_t> until;
    if (int status = write_switch(paths, mode, {}, for_seconds, member, &until);
        status != kExitOk) {
      return status;
    }
    audit_member_pause(paths, *member, duration);
    fmt::print("merovaned: {} - this machine refuses new merovane work{} (your own pause: an "
               "open from your client lifts it)\n",
               st::mode_name(mode), until ? " until " + local_time_text(*until) : std::string());
    std::fflush(stdout);
    return kExitOk;
  }
  const std::string label = host_label();
  int status = set_switch(paths, for_seconds ? st::Mode::kPause : st::Mode::kOff,
                          fmt::format("set by hand at {}", label), for_seconds);
  if (now) {
    // A daemon still starting has welcomed nobody, so no job runs there; the switch written
    // above is read before any job it admits once it serves.
    if (const std::optional<std::uint64_t> starting = daemon_starting_for(paths)) {
      fmt::print("merovaned: daemon starting ({}) - no job runs yet, nothing to stop\n",
                 starting_words(*starting));
      std::fflush(stdout);
      return status;
    }
    // Even when the switch could not be written: the running jobs still ought to stop. But the
    // pause did not land, and the owner must not read the stop as one.
    const StopAllOutcome stop = run_stop_all_client(
        paths.daemon_socket(), fmt::format("stopped by hand at {}", label),
        stop_all_handshake_limit(), unreached_daemon(paths, stop_all_handshake_limit()),
        find_daemon(paths).pid);
    // Its jobs run on: the pause is written, the stop is not done.
    if (stop == StopAllOutcome::kUnreached) return kExitSoftware;
    const bool told = stop == StopAllOutcome::kTold;
    if (told && status != kExitOk) {
      fmt::print(stderr,
                 "merovaned pause: the running jobs were told to stop anyway (--now), but the "
                 "pause did not land - new jobs are still accepted\n");
    }
  }
  return status;
}

int resume_cmd(const core::paths::Paths& paths) {
  constexpr std::string_view kResumed = "resumed at the machine";
  if (int status = write_switch(paths, st::Mode::kOn, std::string(kResumed), std::nullopt);
      status != kExitOk) {
    return status;
  }
  // A daemon still starting holds no drain (only a welcomed client can set one): it takes work
  // by the switch alone once it serves.
  if (const std::optional<std::uint64_t> starting = daemon_starting_for(paths)) {
    say_accepting();
    fmt::print("merovaned: daemon starting ({}) - it takes work once it has read it\n",
               starting_words(*starting));
    std::fflush(stdout);
    return kExitOk;
  }
  // A drain a client set lives in the daemon alone: the switch written above outranks it, and
  // the daemon lifts it when asked. Only its answer tells whether work is accepted again.
  LocalConnect missed;
  const DaemonOpen open = ask_daemon_to_open(paths.daemon_socket(), std::string(kResumed),
                                             stop_all_handshake_limit(), &missed,
                                             find_daemon(paths).pid);
  if (open.kind == DaemonOpen::Kind::kNoDaemon || open.kind == DaemonOpen::Kind::kNoAnswer) {
    if (const std::optional<std::string> why =
            unreached_daemon(paths, stop_all_handshake_limit())(missed)) {
      fmt::print(stderr,
                 "merovaned: the switch is on; the daemon is {} - a drain it holds still "
                 "refuses work, and it is not told of the switch until it is reached "
                 "(`merovaned status` tells)\n",
                 unreached_words(*why));
      return kExitSoftware;
    }
  }
  switch (open.kind) {
    case DaemonOpen::Kind::kNoDaemon:
    case DaemonOpen::Kind::kOpened:
      say_accepting();
      return kExitOk;
    case DaemonOpen::Kind::kRefused:
      fmt::print(stderr, "merovaned: the switch is on, but the daemon still refuses work: {}\n",
                 one_line(open.message));
      return kExitSoftware;
    case DaemonOpen::Kind::kNoAnswer:
      break;
  }
  fmt::print(stderr,
             "merovaned: the switch is on, but the daemon did not answer - a drain it holds may "
             "still refuse work (`merovaned status` tells)\n");
  return kExitSoftware;
}

std::string one_line(std::string_view text) { return core::text::escape_controls(text); }

std::string local_time_text(std::uint64_t ts) {
  const auto t = static_cast<std::time_t>(std::min<std::uint64_t>(ts, INT32_MAX * 1024ull));
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return fmt::format("{} (Unix time)", ts);
  return fmt::format("{:%Y-%m-%d %H:%M:%S %Z}", local);
}

StatusView status_view(const st::SwitchState& state, const std::optional<std::string>& snapshot,
                       std::uint64_t now, std::optional<bool> daemon_lock_held, bool home_full) {
  StatusView v;
  const st::SwitchState shown = st::shown_switch(state, now);
  const bool expired = shown.mode == st::Mode::kPause && shown.until_ts && *shown.until_ts <= now;
  v.mode = std::string(st::mode_name(expired ? st::Mode::kOn : shown.mode));
  v.until = shown.until_ts ? fmt::format("{}", *shown.until_ts) : "-";
  if (shown.mode == st::Mode::kPause && shown.until_ts && !expired) {
    v.until_local = local_time_text(*shown.until_ts);
  }
  v.reason = shown.reason;
  // The reason of a pause that has ended is no longer why the machine is as it is.
  if (expired) v.ended_local = local_time_text(*shown.until_ts);
  for (const st::Hold& h : st::holds_in_force(state, now)) v.paused_by.push_back(h.holder);
  // A daemon killed outright leaves a young snapshot that still says serving; its lock went
  // with it.
  v.not_running = daemon_lock_held.has_value() && !*daemon_lock_held;
  std::optional<json::Value> parsed;
  if (snapshot) {
    if (auto p = json::parse(*snapshot)) parsed = std::move(*p);
  }
  if (!parsed) {
    v.jobs = "-";
    v.serving = false;
    return v;
  }
  std::uint64_t age = now;  // no usable time: as old as the clock, so stale
  if (auto ts = non_negative(member(*parsed, "ts"))) age = *ts > now ? 0 : now - *ts;
  v.snapshot_age = age;
  v.jobs = fmt::format("{}", non_negative(member(*parsed, "jobs_running")).value_or(0));
  v.presence = text_of(member(*parsed, "presence"));
  v.version = text_of(member(*parsed, "version"));
  // A daemon says so when it drains and when it has stopped: its last snapshot stays young for
  // half a minute after the exit.
  const std::string phase = text_of(member(*parsed, "daemon")).value_or("-");
  v.stopped = phase == "stopped";
  v.starting = age < kStaleAfterSeconds && phase == "starting" && !v.not_running;
  if (v.starting) {
    const std::optional<std::uint64_t> since = non_negative(member(*parsed, "starting_since"));
    v.starting_for = since && *since < now ? now - *since : 0;
  }
  v.serving = age < kStaleAfterSeconds && !v.stopped && !v.not_running && !v.starting;
  v.draining = v.serving && phase == "draining";
  if (v.serving) v.state_gone = text_of(member(*parsed, "state_gone"));
  if (v.serving) v.drained_by = drain_holders(member(*parsed, "drain"));
  if (v.serving) {
    v.queued_jobs = non_negative(member(*parsed, "queued_jobs")).value_or(0);
    const json::Value* queued = member(*parsed, "queued");
    if (queued != nullptr && queued->is_array()) {
      for (const json::Value& row : queued->items) {
        const auto job = text_of(member(row, "job"));
        const auto pool = text_of(member(row, "pool"));
        if (!job || !pool) continue;
        std::string line = fmt::format("job {} for pool {}", one_line(*job), one_line(*pool));
        if (const auto position = non_negative(member(row, "position"))) {
          line += fmt::format(", position {}", *position);
        }
        if (const auto ahead = text_of(member(row, "ahead"))) {
          line += fmt::format(" behind {}", one_line(*ahead));
        }
        v.queued.push_back(std::move(line));
      }
    }
    v.queued_jobs = std::max<std::uint64_t>(v.queued_jobs, v.queued.size());
  }
  if (v.serving && !v.draining) {
    if (!v.drained_by->empty()) {
      // Lifting a drain writes the switch (resume) or takes its lock (a client's open): on a
      // full home neither can, until there is room.
      v.refusing.push_back(
          home_full ? fmt::format("drained by {} - the home is full: free some room, then "
                                  "`merovaned resume` lifts it",
                                  holders_line(*v.drained_by))
                    : fmt::format("drained by {} - `merovaned resume` lifts it",
                                  holders_line(*v.drained_by)));
    }
    const bool hard_gate = is_bool(member(*parsed, "hard_gate"), true);
    if (hard_gate || is_bool(member(*parsed, "claimable"), false)) {
      std::string why = hard_gate ? "" : "not claimable: ";
      why += joined_texts(member(*parsed, "reasons"));
      v.refusing.push_back(std::move(why));
    }
  }
  return v;
}

bool home_has_no_room(const core::paths::Paths& paths) {
  struct statvfs vfs {};
  if (::statvfs(paths.home.c_str(), &vfs) != 0) return false;
  return vfs.f_bavail == 0 || (vfs.f_files != 0 && vfs.f_favail == 0);
}

std::optional<bool> daemon_lock_held(const core::paths::Paths& paths) {
  // The home's name outlives a removal or a move of the home, its folders and lock files: a
  // daemon whose home went holds it still. Another user's program under it is no daemon here.
  if (const auto holder = serve::home_name_holder(paths.home);
      holder && (holder->pid == 0 || holder->uid == ::getuid())) {
    return true;
  }
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Looked at, never locked: read-only, no link followed, no wait on a FIFO.
  std::optional<bool> state_held;
  core::sys::UniqueFd state(::open(paths.state.c_str(), kFolder));
  if (state) {
    state_held = core::fs::flock_held(state.get());
    if (state_held == true) return true;
  } else if (errno == ENOENT) {
    state_held = false;
  }
  // A daemon of a build from before the state folder's lock holds the lock file alone.
  core::sys::UniqueFd run(::open(paths.run.c_str(), kFolder));
  if (!run) return errno == ENOENT ? state_held : std::nullopt;
  const std::string name(core::paths::kDaemonLock);
  core::sys::UniqueFd fd(
      ::openat(run.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? state_held : std::nullopt;
  const std::optional<bool> file_held = core::fs::flock_held(fd.get());
  if (file_held == true) return true;
  if (!file_held || !state_held) return std::nullopt;
  return false;
}

std::optional<std::string> run_folder_unusable(const core::paths::Paths& paths) {
  core::sys::UniqueFd run(::open(paths.run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (run || (errno != ELOOP && errno != ENOTDIR)) return std::nullopt;
  return core::fs::subdir_open_error(paths.run, errno).text();
}

namespace {

/// The presence level as a person reads it; the porcelain line keeps the daemon's word.
std::string presence_words(const std::optional<std::string>& level) {
  if (!level) return "presence unknown";
  if (*level == "Attentive") return "someone is using this machine";
  if (*level == "Passive") return "this machine is idle, its display kept awake";
  if (*level == "Absent") return "nobody is at this machine";
  return "presence " + one_line(*level);
}

/// Whether the record told is the snapshot file's, read for want of an answer: its age is said.
bool told_from_file(const StatusView& v) {
  return v.from_file && v.snapshot_age && !v.not_running && !v.stopped && !v.starting;
}

}  // namespace

std::string status_text(const StatusView& v, bool porcelain) {
  if (porcelain) {
    // What drains a daemon not reached holds is not known now: its snapshot's word is no fact.
    std::string drain = "-";
    if (v.drained_by && !v.unreachable) drain = v.drained_by->empty() ? "off" : "on";
    // The same state as the human lines: a drain under way and a record read from the file
    // are told here as there.
    const std::string_view daemon = v.unreachable  ? "unreachable"
                                    : v.draining   ? "draining"
                                    : v.state_gone ? "state-gone"
                                    : v.serving    ? "serving"
                                    : v.starting   ? "starting"
                                                   : "stale-or-down";
    const std::string age =
        told_from_file(v) ? fmt::format("{}", *v.snapshot_age) : std::string("-");
    // A pause that has ended is neither why the machine is on nor an end still to come.
    const bool ended = !v.ended_local.empty();
    return fmt::format(
        "mode={} reason={} until={} jobs={} presence={} version={} daemon={} drain={} "
        "drained_by={} paused_by={} snapshot_age={}\n",
        v.mode, ended ? "-" : field_or_dash(v.reason), ended ? "-" : v.until, v.jobs,
        field_or_dash(v.presence),
        field_or_dash(v.version), daemon, drain,
        field_list(v.unreachable ? std::vector<std::string>{}
                                 : v.drained_by.value_or(std::vector<std::string>{})),
        field_list(v.paused_by),
        age);
  }
  const auto shown = [](const std::optional<std::string>& text) {
    return text ? one_line(*text) : std::string("-");
  };
  // A switch without a reason says none, rather than "(-)".
  std::string out =
      !v.ended_local.empty()
          ? fmt::format("this worker: {} (its pause ended at {} - it was: {})\n", v.mode,
                        v.ended_local, shown(v.reason))
      : v.reason ? fmt::format("this worker: {} ({})\n", v.mode, one_line(*v.reason))
                 : fmt::format("this worker: {}\n", v.mode);
  if (!v.until_local.empty()) out.insert(out.size() - 1, " until " + v.until_local);
  if (!v.paused_by.empty()) {
    out += fmt::format("paused by {} - each lifts their own; `merovaned resume` lifts all\n",
                       holders_line(v.paused_by));
  }
  if (v.unreachable) {
    out += fmt::format("daemon: {}\n", one_line(unreached_words(*v.unreachable)));
    if (told_from_file(v)) {
      out += fmt::format("(its last snapshot, of {} s ago, said {} job(s) running)\n",
                         *v.snapshot_age, v.jobs);
    }
    return out;
  }
  if (v.draining) {
    out += fmt::format("daemon: draining v{} ({}); {} job(s) running; {}\n",
                       shown(v.version), kDrainingWords, v.jobs, presence_words(v.presence));
  } else if (v.state_gone) {
    out += fmt::format("daemon: takes no new job v{} ({}); {} job(s) running\n", shown(v.version),
                       one_line(*v.state_gone), v.jobs);
  } else if (v.serving && !v.refusing.empty()) {
    out += fmt::format("daemon: refusing new jobs v{} ({}); {} job(s) running; {}\n",
                       shown(v.version), core::text::join(v.refusing, "; "), v.jobs,
                       presence_words(v.presence));
  } else if (v.serving) {
    out += fmt::format("daemon: serving v{}; {} job(s) running; {}\n",
                       shown(v.version), v.jobs, presence_words(v.presence));
  } else if (v.starting) {
    out += fmt::format("daemon: starting v{} ({}) - clients are welcomed once it has read it\n",
                       shown(v.version), starting_words(v.starting_for));
  } else if (v.stopped) {
    out += fmt::format("daemon: NOT serving (stopped) - {}\n", v.remedy);
  } else if (v.not_running) {
    out += fmt::format("daemon: NOT serving (not running) - {}\n", v.remedy);
  } else {
    out += fmt::format("daemon: NOT serving (no fresh snapshot) - {}\n", v.remedy);
  }
  if (v.serving && v.queued_jobs > 0) {
    out += fmt::format("{} job(s) queued, waiting for their pools:\n", v.queued_jobs);
    for (const auto& line : v.queued) out += fmt::format("  {}\n", line);
    if (v.queued_jobs > v.queued.size()) {
      out += fmt::format("  and {} more\n", v.queued_jobs - v.queued.size());
    }
  }
  if (told_from_file(v)) {
    out += fmt::format("(the daemon did not answer: this is its snapshot of {} s ago)\n",
                       *v.snapshot_age);
  }
  return out;
}

std::string restart_remedy(const core::paths::Paths& paths) {
  if (core::paths::is_real_home(paths)) {
    return fmt::format("systemctl --user restart {}", kServiceUnit);
  }
  // The service serves the home HOME gives; a daemon on another home was started by hand.
  return fmt::format("start it again: MEROVANE_HOME={} merovaned serve",
                     shell_word(paths.home.string()));
}

std::optional<std::string> ask_daemon_status(const std::filesystem::path& socket,
                                             std::chrono::milliseconds limit,
                                             LocalConnect* missed,
                                             std::optional<pid_t> daemon) {
  std::optional<std::string> record;
  auto judge = [&record](const ctl::Control& message) {
    if (const auto* status = std::get_if<ctl::Status>(&message)) {
      record = status->snapshot;
      return true;
    }
    // A daemon from before the question refuses it: its snapshot file is all there is.
    return std::holds_alternative<ctl::Error>(message);
  };
  LocalConnect ended;
  const LocalAnswer answer = ask_local(socket, local_client_id("merovaned-status"),
                                       ctl::Control(ctl::StatusQuery{}), judge, limit, &ended,
                                       daemon);
  if (missed) {
    *missed = std::move(ended);
    if (answer == LocalAnswer::kAnswered) missed->reach = LocalReach::kWelcomed;
  }
  return record;
}

std::string starting_words(std::uint64_t seconds) {
  return fmt::format("reading the login shell's environment, {} s so far", seconds);
}

namespace {

/// The daemon's own snapshot, replaced by a rename: anything else there is not read.
std::optional<std::string> snapshot_file(const core::paths::Paths& paths) {
  if (auto text = core::fs::read_home_file(
          paths.worker_runtime_json(), core::fs::HomeFileKind{.max_bytes = kMaxSnapshotBytes})) {
    return std::move(*text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> daemon_starting_for(const core::paths::Paths& paths) {
  const std::optional<bool> lock_held = daemon_lock_held(paths);
  if (lock_held != true) return std::nullopt;
  const StatusView view =
      status_view(st::SwitchState{}, snapshot_file(paths), st::now_ts(), lock_held);
  if (!view.starting) return std::nullopt;
  return view.starting_for;
}

int status_cmd(const core::paths::Paths& paths, bool porcelain) {
  st::SwitchState state = st::load(paths).state;
  const DaemonFound daemon = find_daemon(paths);
  const std::optional<bool> lock_held = daemon.runs;
  // A link in the run folder's place is never followed: a daemon that lives is then not
  // reachable, and says so in its log; status says so too.
  const std::optional<std::string> unusable =
      lock_held != false ? run_folder_unusable(paths) : std::nullopt;
  // A daemon still reading the login shell's environment welcomes nobody: its snapshot, written
  // before it welcomes anyone, tells it, without a wait for an answer that cannot come.
  std::optional<std::string> snapshot;
  if (lock_held == true) snapshot = snapshot_file(paths);
  bool live = false;
  std::optional<std::string> unreached = unusable;
  // A stopped daemon answers nobody, and reads no login shell either: starting or serving, it
  // is told as stopped.
  if (!unreached && lock_held == true && daemon.pid && core::sys::process_stopped(*daemon.pid)) {
    unreached = unreached_why(paths, LocalConnect{}, daemon, kStatusAskLimit);
    snapshot = snapshot_file(paths);
  } else if (lock_held != false && !unusable &&
      !status_view(state, snapshot, st::now_ts(), lock_held).starting) {
    // The record the snapshot file would hold, made now: the file lags the daemon by up to a
    // tick.
    LocalConnect missed;
    snapshot = ask_daemon_status(paths.daemon_socket(), kStatusAskLimit, &missed, daemon.pid);
    live = snapshot.has_value();
    if (!live) snapshot = snapshot_file(paths);
    // A daemon that runs and was not reached is told as such, never from its snapshot as one
    // that serves, nor as one to start again.
    if (!live && lock_held == true && missed.reach != LocalReach::kWelcomed) {
      unreached = unreached_why(paths, missed, daemon, kStatusAskLimit);
    }
  } else if (!snapshot) {
    // Else the daemon's own snapshot, replaced by a rename: anything else there is not read.
    snapshot = snapshot_file(paths);
  }
  const std::uint64_t now = st::now_ts();
  StatusView view = status_view(state, snapshot, now, lock_held, home_has_no_room(paths));
  view.from_file = !live;
  view.unreachable = unreached;
  view.remedy = restart_remedy(paths);
  fmt::print("{}", status_text(view, porcelain));
  return view.unreachable ? kExitSoftware : kExitOk;
}

}  // namespace merovane::agent::verbs
