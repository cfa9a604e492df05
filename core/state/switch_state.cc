#include "core/state/switch_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/paths.h"
#include "core/sys/error.h"
#include "proto/json/record.h"
#include "core/state/move_aside.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::state {

namespace json = proto::json;

namespace {

/// Six keys and a reason: a few hundred bytes as the verbs write it, but a file written before the
/// reason had a bound (or by hand) may hold a long one, which the readers cut rather than refuse.
constexpr std::size_t kMaxStateFileBytes = std::size_t{16} << 20;

constexpr std::array<std::string_view, 8> kSwitchKeys = {
    "schema", "epoch", "mode", "reason", "until_ts", "set_at_ts", "holder", "holds"};
constexpr std::array<std::string_view, 4> kHoldKeys = {"holder", "reason", "until_ts",
                                                       "set_at_ts"};
constexpr std::string_view kPanicPrefix = "merovane-panic:";
constexpr std::array<std::string_view, 3> kModeWords = {"on", "off", "pause"};

std::filesystem::path state_json(const paths::Paths& paths) {
  return paths.home / paths::kStateJson;
}

tl::expected<Mode, std::string> read_mode(const json::Value& value) {
  const json::Value* word = &value;
  // The one-key object form of a choice: {"pause": null}.
  if (value.is_object() && value.members.size() == 1 && value.members[0].value.is_null()) {
    auto mode = mode_from_name(value.members[0].key);
    if (mode) return *mode;
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of `on`, `off`, `pause`",
                                      value.members[0].key));
  }
  if (word->kind != json::Value::Kind::kString) {
    return tl::unexpected(json::invalid_type(*word, "enum Mode"));
  }
  auto mode = mode_from_name(word->text);
  if (!mode) {
    return tl::unexpected(
        fmt::format("unknown variant `{}`, expected one of `on`, `off`, `pause`", word->text));
  }
  return *mode;
}

// Which file a read saw, so that a file a writer put in place meanwhile is not moved aside. The
// inode number alone is not enough: a replaced file's number is soon given to a new file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

enum class ReadOutcome { kMissing, kCorrupt, kGood };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::kCorrupt;
  SwitchState state;
  std::optional<FileId> id;  // of the file read, when it could be opened
};

ReadResult read_state(const std::filesystem::path& path) {
  ReadResult result;
  // Written only by a rename: a link, a FIFO, a device, a directory or a huge file in its place
  // was put there by someone else and reads as corrupt (off, and moved aside). The open never
  // waits for a FIFO's writer, no link is followed, and no more than the cap is read.
  fs::UntrustedReadOptions options;
  options.max_bytes = kMaxStateFileBytes;
  options.follow_last_link = false;
  auto file = fs::read_untrusted(path, options);
  if (!file) {
    if (file.error().missing()) result.outcome = ReadOutcome::kMissing;
    if (file.error().stat) result.id = id_of(*file.error().stat);
    return result;
  }
  result.id = id_of(file->stat);
  const std::string& text = file->bytes;
  auto parsed = parse_switch_state(text);
  if (!parsed || parsed->schema != 1) return result;
  result.outcome = ReadOutcome::kGood;
  result.state = std::move(*parsed);
  return result;
}

enum class Replaced { kDone, kChanged };

struct Replacement {
  Replaced how = Replaced::kDone;
  LoadedSwitch result;
};

bool same_file(const std::filesystem::path& path, const std::optional<FileId>& expected) {
  return !expected || file_id(path) == expected;
}

// Older file systems cannot swap two names: move the file aside first, then store the fail-safe
// state unless a writer stored a state in the meantime. A reader in between finds no file.
LoadedSwitch move_then_write(const std::filesystem::path& path, LoadedSwitch out,
                             const std::optional<FileId>& expected) {
  if (!same_file(path, expected)) return out;
  auto moved = move_aside(path, path, out.state.set_at_ts);
  if (!moved) return out;
  out.moved_to = std::move(*moved);
  fs::write_file_atomic(path, switch_state_text(out.state),
                        fs::AtomicWriteOptions{.mode = paths::kHomeFileMode,
                                               .honour_umask = true,
                                               .if_exists = fs::IfExists::kKeep});
  return out;
}

// Puts the fail-safe state in the place of the unreadable file `expected` names (any file when
// unset) in one step, so that no reader ever finds the file missing (which reads as on), then
// moves the unreadable file aside. kChanged: a writer replaced the file since it was read.
Replacement replace_corrupt(const std::filesystem::path& path,
                            const std::optional<FileId>& expected) {
  const std::uint64_t now = now_ts();
  Replacement r{Replaced::kDone, LoadedSwitch{fail_safe_state(now), std::nullopt}};
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path swap =
      fmt::format("{}.off-{}-{}", path.string(), ::getpid(), serial.fetch_add(1));
  auto written = fs::write_file_atomic(swap, switch_state_text(r.result.state),
                                       fs::AtomicWriteOptions{.mode = paths::kHomeFileMode,
                                                              .honour_umask = true,
                                                              .if_exists = fs::IfExists::kKeep});
  if (!written) return r;  // nothing can be written here, so nothing can be moved either
  auto swapped = fs::exchange_paths(swap, path);
  if (!swapped) {
    ::unlink(swap.c_str());
    if (swapped.error().code == EINVAL || swapped.error().code == ENOSYS) {
      r.result = move_then_write(path, std::move(r.result), expected);
      return r;
    }
    // ENOENT: another reader already put it aside, or a writer is between its renames.
    if (swapped.error().code == ENOENT) r.how = Replaced::kChanged;
    return r;
  }
  if (!same_file(swap, expected)) {
    // A writer stored a new state between our read and the swap: give it its place back.
    if (fs::exchange_paths(swap, path)) ::unlink(swap.c_str());
    r.how = Replaced::kChanged;
    return r;
  }
  auto moved = move_aside(swap, path, now);
  if (moved) r.result.moved_to = std::move(*moved);
  return r;
}

}  // namespace

std::string_view mode_name(Mode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }

std::optional<Mode> mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeWords.size(); ++i) {
    if (kModeWords[i] == name) return static_cast<Mode>(i);
  }
  return std::nullopt;
}

SwitchState no_file_state() { return SwitchState{}; }

namespace {

bool ended(const std::optional<std::uint64_t>& until, std::uint64_t now) {
  return until && *until <= now;
}

}  // namespace

bool set_by_fleet(const SwitchState& s) {
  return s.holder || (s.reason && s.reason->size() >= kPanicPrefix.size() &&
                      s.reason->starts_with(kPanicPrefix));
}

bool machine_refuses(const SwitchState& s, std::uint64_t now) {
  if (set_by_fleet(s) || s.mode == Mode::kOn) return false;
  return !(s.mode == Mode::kPause && ended(s.until_ts, now));
}

std::vector<Hold> holds_in_force(const SwitchState& s, std::uint64_t now) {
  std::vector<Hold> out;
  for (const Hold& h : s.holds) {
    if (!ended(h.until_ts, now)) out.push_back(h);
  }
  if (!s.holds.empty() || !set_by_fleet(s) || s.mode == Mode::kOn) return out;
  // Written before "holds": the six keys are the one fleet pause.
  if (s.mode == Mode::kPause && ended(s.until_ts, now)) return out;
  Hold legacy;
  if (s.holder) {
    legacy.holder = *s.holder;
  } else if (auto setter = panic_setter(*s.reason)) {
    legacy.holder = std::string(*setter);
  }
  legacy.reason = s.reason;
  legacy.until_ts = s.until_ts;
  legacy.set_at_ts = s.set_at_ts;
  out.push_back(std::move(legacy));
  return out;
}

bool refuses_work(const SwitchState& s, std::uint64_t now) {
  return machine_refuses(s, now) || !holds_in_force(s, now).empty();
}

namespace {

void show_hold(SwitchState& s, const Hold& h) {
  s.mode = h.until_ts ? Mode::kPause : Mode::kOff;
  s.reason = h.reason;
  s.until_ts = h.until_ts;
  s.holder = h.holder;
}

}  // namespace

SwitchState shown_switch(const SwitchState& s, std::uint64_t now) {
  SwitchState shown = s;
  if (machine_refuses(s, now)) return shown;
  std::vector<Hold> holds = holds_in_force(s, now);
  if (!holds.empty()) show_hold(shown, holds.front());
  return shown;
}

void store_holds(SwitchState& s, std::vector<Hold> holds, std::string writer, std::uint64_t now) {
  if (!machine_refuses(s, now)) {
    if (holds.empty()) {
      s.mode = Mode::kOn;
      s.reason.reset();
      s.until_ts.reset();
      s.holder = std::move(writer);
    } else {
      show_hold(s, holds.front());
    }
  }
  s.holds = std::move(holds);
  ++s.epoch;
  s.set_at_ts = now;
}

std::optional<std::string_view> panic_setter(std::string_view reason) {
  auto at = reason.rfind(" as ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reason.substr(at + 4);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

SwitchState fail_safe_state(std::uint64_t now) {
  SwitchState s;
  s.mode = Mode::kOff;
  s.reason = std::string(kCorruptReason);
  s.set_at_ts = now;
  return s;
}

tl::expected<SwitchState, std::string> parse_switch_state(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return tl::unexpected(value.error());
  json::RecordReader r(*value, kSwitchKeys, json::UnknownKeys::kRefuse, "struct SwitchState");
  SwitchState s;
  s.schema = r.u32(0, json::Need::kRequired);
  s.epoch = r.u64(1, json::Need::kRequired);
  if (const json::Value* mode = r.require(2)) {
    auto parsed = read_mode(*mode);
    if (parsed) {
      s.mode = *parsed;
    } else {
      r.fail(parsed.error());
    }
  }
  s.reason = r.opt_text(3);
  s.until_ts = r.opt_u64(4);
  s.set_at_ts = r.u64(5, json::Need::kRequired);
  s.holder = r.opt_text(6);
  if (const json::Value* holds = r.get(6 + 1); holds != nullptr && !holds->is_null()) {
    if (!holds->is_array()) {
      r.fail(json::invalid_type(*holds, "a sequence"));
    } else {
      for (const json::Value& item : holds->items) {
        json::RecordReader h(item, kHoldKeys, json::UnknownKeys::kRefuse, "struct Hold");
        Hold hold;
        hold.holder = h.text(0, json::Need::kRequired);
        hold.reason = h.opt_text(1);
        hold.until_ts = h.opt_u64(2);
        hold.set_at_ts = h.u64(3, json::Need::kRequired);
        if (!h.ok()) {
          r.fail(h.error());
          break;
        }
        s.holds.push_back(std::move(hold));
      }
    }
  }
  if (!r.ok()) return tl::unexpected(r.error());
  return s;
}

std::string switch_state_text(const SwitchState& state) {
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? json::Value::string(*t) : json::Value::null_value();
  };
  auto optional_number = [](const std::optional<std::uint64_t>& n) {
    return n ? json::Value::number(*n) : json::Value::null_value();
  };
  json::Value v = json::Value::object({
      {"schema", json::Value::number(state.schema)},
      {"epoch", json::Value::number(state.epoch)},
      {"mode", json::Value::string(std::string(mode_name(state.mode)))},
      {"reason", optional_text(state.reason)},
      {"until_ts", optional_number(state.until_ts)},
      {"set_at_ts", json::Value::number(state.set_at_ts)},
  });
  if (state.holder) v.members.push_back({"holder", json::Value::string(*state.holder)});
  if (!state.holds.empty()) {
    std::vector<json::Value> holds;
    for (const Hold& h : state.holds) {
      holds.push_back(json::Value::object({
          {"holder", json::Value::string(h.holder)},
          {"reason", optional_text(h.reason)},
          {"until_ts", optional_number(h.until_ts)},
          {"set_at_ts", json::Value::number(h.set_at_ts)},
      }));
    }
    v.members.push_back({"holds", json::Value::array(std::move(holds))});
  }
  std::string out;
  json::write_pretty(out, v);
  return out;
}

LoadedSwitch load(const paths::Paths& paths) {
  const auto path = state_json(paths);
  // A writer may replace a corrupt file between our read and the swap: then read again rather
  // than put the writer's file aside.
  for (int attempt = 0;; ++attempt) {
    ReadResult read = read_state(path);
    if (read.outcome == ReadOutcome::kMissing) return {no_file_state(), std::nullopt};
    if (read.outcome == ReadOutcome::kGood) return {std::move(read.state), std::nullopt};
    Replacement r = replace_corrupt(path, read.id);
    if (r.how == Replaced::kDone || attempt == 3) return std::move(r.result);
  }
}

LoadedSwitch corrupt_to_off(const paths::Paths& paths) {
  return replace_corrupt(state_json(paths), std::nullopt).result;
}

std::string StateWriteError::text() const {
  return fmt::format("cannot write {}: {}", path, sys::errno_text(cause.code));
}

std::filesystem::path switch_lock_path(const paths::Paths& paths) {
  return paths.run / (std::string(paths::kStateJson) + ".lock");
}

sys::SysResult<fs::FileLock> lock_switch(const paths::Paths& paths) {
  return fs::FileLock::acquire(switch_lock_path(paths));
}

tl::expected<void, StateWriteError> save_switch_state(const paths::Paths& paths,
                                                      const SwitchState& state) {
  const auto path = state_json(paths);
  if (auto ec = paths::make_home_dirs(paths.home)) {
    return tl::unexpected(
        StateWriteError{path.string(), sys::SysError{"mkdir", paths.home.string(), ec.value()}});
  }
  auto written = fs::write_file_atomic(
      path, switch_state_text(state), fs::AtomicWriteOptions{.mode = paths::kHomeFileMode, .honour_umask = true});
  if (!written) return tl::unexpected(StateWriteError{path.string(), written.error()});
  return {};
}

}  // namespace merovane::core::state
