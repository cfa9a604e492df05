#include "agent/verbs/switch_verbs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/host/run.h"
#include "agent/verbs/open_client.h"
#include "agent/verbs/stop_all_client.h"
#include "agent/verbs/verb_lock.h"
#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/fs/file_lock.h"
#include "core/sys/unique_fd.h"
#include "core/text/escape.h"
#include "core/text/join.h"
#include "core/text/replace.h"
#include "proto/json/value.h"

namespace merovane::agent::verbs {
namespace {

namespace st = core::state;
namespace json = proto::json;

/// A snapshot this much old or older means the daemon stopped writing it.
constexpr std::uint64_t kStaleAfterSeconds = 31;
/// The daemon's status snapshot, its job rows included, stays far below this.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{8} << 20;
constexpr std::string_view kServiceUnit = "merovane-worker.service";
/// What a draining daemon's heartbeats say of it.
constexpr std::string_view kDrainingWords = "restarting: draining running jobs";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

std::string text_or_dash(const json::Value* v) {
  if (v == nullptr || v->kind != json::Value::Kind::kString) return "-";
  return one_line(v->text);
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
/// is written out and cannot begin a field.
std::string field_value(std::string_view value) {
  return core::text::replace_all(value, "=", "\\u{3d}");
}

}  // namespace

std::optional<std::uint64_t> parse_duration(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() < 2) return std::nullopt;
  std::uint64_t factor = 0;
  switch (text.back()) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  std::uint64_t seconds = 0;
  if (__builtin_mul_overflow(n, factor, &seconds)) return std::nullopt;
  return seconds;
}

std::string host_label() {
  if (auto pretty = host::run_capture("hostnamectl", {"--pretty"})) return *pretty;
  if (auto name = host::run_capture("hostname", {})) return *name;
  return "this worker";
}

namespace {

/// set_switch without its words: 0, or 70 after saying why on standard error.
int write_switch(const core::paths::Paths& paths, st::Mode mode, std::string reason,
                 std::optional<std::uint64_t> for_seconds) {
  // Held from the read to the rename: a write in between (another verb, the daemon's admission
  // handling) would be erased and its epoch given out twice.
  auto lock = verb_lock(st::switch_lock_path(paths));
  if (!lock) {
    // The lock file's own error: it names the lock file, and the holder of a held one.
    fmt::print(stderr, "merovaned: {}\n", lock.error().text());
    return kExitSoftware;
  }
  st::SwitchState current = st::load(paths).state;
  st::SwitchState next;
  next.schema = 1;
  next.epoch = current.epoch + 1;
  next.mode = mode;
  next.reason = std::move(reason);
  // One reading of the clock for both: a pause of 2h ends exactly 7200 s after it was set.
  const std::uint64_t now = st::now_ts();
  next.set_at_ts = now;
  if (for_seconds) {
    std::uint64_t end = 0;
    next.until_ts = __builtin_add_overflow(now, *for_seconds, &end) ? UINT64_MAX : end;
  }
  if (auto saved = st::save_switch_state(paths, next); !saved) {
    fmt::print(stderr, "merovaned: {}\n", saved.error().text());
    return kExitSoftware;
  }
  return kExitOk;
}

void say_accepting() {
  fmt::print("merovaned: accepting work again\n");
  std::fflush(stdout);
}

}  // namespace

int set_switch(const core::paths::Paths& paths, st::Mode mode, std::string reason,
               std::optional<std::uint64_t> for_seconds) {
  if (int status = write_switch(paths, mode, std::move(reason), for_seconds); status != kExitOk) {
    return status;
  }
  if (mode == st::Mode::kOn) {
    say_accepting();
  } else {
    fmt::print("merovaned: {} - this machine refuses new merovane work\n", st::mode_name(mode));
    std::fflush(stdout);
  }
  return kExitOk;
}

int pause_cmd(const core::paths::Paths& paths, const std::optional<std::string>& duration,
              bool now) {
  std::optional<std::uint64_t> for_seconds;
  if (duration) {
    auto seconds = parse_duration(*duration);
    std::uint64_t end = 0;
    if (!seconds || __builtin_add_overflow(st::now_ts(), *seconds, &end)) {
      fmt::print(stderr, "merovaned pause: cannot parse duration '{}' (e.g. 90s, 30m, 2h)\n",
                 *duration);
      return kExitUsage;
    }
    for_seconds = *seconds;
  }
  const std::string label = host_label();
  int status = set_switch(paths, for_seconds ? st::Mode::kPause : st::Mode::kOff,
                          fmt::format("human at {}", label), for_seconds);
  if (now) {
    // Even when the switch could not be written: the running jobs still ought to stop. But the
    // pause did not land, and the owner must not read the stop as one.
    const bool told = run_stop_all_client(
        paths.daemon_socket(), fmt::format("stopped by the human at {}", label),
        stop_all_handshake_limit());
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
  // A drain a client set lives in the daemon alone: the switch written above outranks it, and
  // the daemon lifts it when asked. Only its answer tells whether work is accepted again.
  const DaemonOpen open = ask_daemon_to_open(paths.daemon_socket(), std::string(kResumed),
                                             stop_all_handshake_limit());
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

StatusView status_view(const st::SwitchState& state, const std::optional<std::string>& snapshot,
                       std::uint64_t now, std::optional<bool> daemon_lock_held) {
  StatusView v;
  const bool expired = state.mode == st::Mode::kPause && state.until_ts && *state.until_ts <= now;
  v.mode = std::string(st::mode_name(expired ? st::Mode::kOn : state.mode));
  v.until = state.until_ts ? fmt::format("{}", *state.until_ts) : "-";
  v.reason = state.reason ? one_line(*state.reason) : "-";
  // A daemon killed outright leaves a young snapshot that still says serving; its lock went
  // with it.
  v.not_running = daemon_lock_held.has_value() && !*daemon_lock_held;
  std::optional<json::Value> parsed;
  if (snapshot) {
    if (auto p = json::parse(*snapshot)) parsed = std::move(*p);
  }
  if (!parsed) {
    v.jobs = v.presence = v.version = "-";
    v.serving = false;
    return v;
  }
  std::uint64_t age = now;  // no usable time: as old as the clock, so stale
  if (auto ts = non_negative(member(*parsed, "ts"))) age = *ts > now ? 0 : now - *ts;
  v.jobs = fmt::format("{}", non_negative(member(*parsed, "jobs_running")).value_or(0));
  v.presence = text_or_dash(member(*parsed, "presence"));
  v.version = text_or_dash(member(*parsed, "version"));
  // A daemon says so when it drains and when it has stopped: its last snapshot stays young for
  // half a minute after the exit.
  const std::string phase = text_or_dash(member(*parsed, "daemon"));
  v.stopped = phase == "stopped";
  v.serving = age < kStaleAfterSeconds && !v.stopped && !v.not_running;
  v.draining = v.serving && phase == "draining";
  if (v.serving && !v.draining) {
    if (const json::Value* drain = member(*parsed, "drain");
        drain != nullptr && drain->kind == json::Value::Kind::kString) {
      v.refusing.push_back(
          fmt::format("drained by {} - `merovaned resume` lifts it", one_line(drain->text)));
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

std::optional<bool> daemon_lock_held(const core::paths::Paths& paths) {
  const std::filesystem::path path = paths.run / core::paths::kDaemonLock;
  // Looked at, never locked: read-only, no link followed, no wait on a FIFO.
  core::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  return core::fs::flock_held(fd.get());
}

std::string status_text(const StatusView& v, bool porcelain) {
  if (porcelain) {
    return fmt::format("mode={} reason={} until={} jobs={} presence={} version={} daemon={}\n",
                       v.mode, field_value(v.reason), v.until, v.jobs, field_value(v.presence),
                       field_value(v.version), v.serving ? "serving" : "stale-or-down");
  }
  std::string out = fmt::format("this worker: {} ({})\n", v.mode, v.reason);
  if (v.draining) {
    out += fmt::format("daemon: draining v{} ({}); {} job(s) running; presence {}\n", v.version,
                       kDrainingWords, v.jobs, v.presence);
  } else if (v.serving && !v.refusing.empty()) {
    out += fmt::format("daemon: refusing new jobs v{} ({}); {} job(s) running; presence {}\n",
                       v.version, core::text::join(v.refusing, "; "), v.jobs, v.presence);
  } else if (v.serving) {
    out += fmt::format("daemon: serving v{}; {} job(s) running; presence {}\n", v.version, v.jobs,
                       v.presence);
  } else if (v.stopped) {
    out += fmt::format("daemon: NOT serving (stopped) - systemctl --user restart {}\n",
                       kServiceUnit);
  } else if (v.not_running) {
    out += fmt::format("daemon: NOT serving (not running) - systemctl --user restart {}\n",
                       kServiceUnit);
  } else {
    out += fmt::format("daemon: NOT serving (no fresh snapshot) - systemctl --user restart {}\n",
                       kServiceUnit);
  }
  return out;
}

int status_cmd(const core::paths::Paths& paths, bool porcelain) {
  st::SwitchState state = st::load(paths).state;
  const std::uint64_t now = st::now_ts();
  std::optional<std::string> snapshot;
  // The daemon's own snapshot, replaced by a rename: anything else there is not read.
  if (auto text = core::fs::read_home_file(paths.worker_runtime_json(),
                                           core::fs::HomeFileKind{.max_bytes = kMaxSnapshotBytes})) {
    snapshot = std::move(*text);
  }
  fmt::print("{}", status_text(status_view(state, snapshot, now, daemon_lock_held(paths)),
                               porcelain));
  return kExitOk;
}

}  // namespace merovane::agent::verbs
