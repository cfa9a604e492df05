#pragma once
// The switch: whether a machine takes fleet work. It lives in `state.json` directly in the home;
// every program reads it through load(), and every writer stores it through save_switch_state().
//
//   auto [sw, moved] = state::load(paths);
//   if (sw.mode == state::Mode::kPause && sw.until_ts && *sw.until_ts <= state::now_ts()) {
//     // an expired pause counts as on; load() returns the file's values unchanged
//   }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/fs/file_lock.h"
#include "core/paths.h"
#include "core/state/clock.h"
#include "core/sys/error.h"

namespace merovane::core::state {

/// The switch position.
enum class Mode : std::uint8_t {
  kOn,     ///< admits work
  kOff,    ///< refuses work until the file changes
  kPause,  ///< refuses work until `until_ts` when set, else until the file changes
};

/// "on", "off" or "pause": the file's word and the display text.
std::string_view mode_name(Mode mode);
/// The mode whose word is exactly `name` (case matters).
std::optional<Mode> mode_from_name(std::string_view name);

/// The contents of state.json.
struct SwitchState {
  std::uint32_t schema = 1;                ///< format version; only 1 is read
  std::uint64_t epoch = 0;                 ///< raised by one on every write by the daemon
  Mode mode = Mode::kOn;
  std::optional<std::string> reason;       ///< why the switch was last set, for people
  std::optional<std::uint64_t> until_ts;   ///< end of a pause, Unix seconds
  std::uint64_t set_at_ts = 0;             ///< Unix second of the write
  /// Who set the switch through the fleet (a pause, or the open that lifted one), as a lifting
  /// compares it (the daemon's holder record: "member alice", or the client's name). None for a
  /// switch set at the machine, and in files written before the holder had a field of its own,
  /// whose reason names the pause's setter.
  std::optional<std::string> holder;

  bool operator==(const SwitchState&) const = default;
};

/// The reason of the fail-safe state.
inline constexpr std::string_view kCorruptReason = "state.json was corrupt - failing safe to OFF";

/// The state of a home without state.json: on, epoch 0, set at 0.
SwitchState no_file_state();
/// The fail-safe state: off with kCorruptReason, set at `now`.
SwitchState fail_safe_state(std::uint64_t now);

/// What load() and corrupt_to_off() return.
struct LoadedSwitch {
  SwitchState state;
  /// Where a corrupt state.json was moved to; none when nothing was moved.
  std::optional<std::string> moved_to;
};

/// Reads state.json in the home. Never fails:
/// - no file: the no-file state (on), nothing written;
/// - a file that cannot be read, does not parse strictly (the six keys and an optional "holder",
///   each once, plain
///   non-negative integers of their width, one of the three mode words, nothing but whitespace
///   after the value) or has a schema other than 1: corrupt_to_off().
LoadedSwitch load(const paths::Paths& paths);

/// Moves state.json aside to "state.json.corrupt-<now>" (then ".corrupt-<now>.1", ".2", ... so an
/// earlier copy is never replaced) and, when the move succeeded, stores the fail-safe state in its
/// place so that every later load() keeps reading off until a writer sets the switch again. A
/// state.json that a writer stores meanwhile is left alone. Returns the fail-safe state and the new
/// name (none when the move failed).
LoadedSwitch corrupt_to_off(const paths::Paths& paths);

/// Reads the text of a state.json by the strict rules of load().
tl::expected<SwitchState, std::string> parse_switch_state(std::string_view text);

/// The text layout of state.json: the six keys in order, one per line indented by two spaces,
/// absent values as null, no newline after the closing brace; a seventh key "holder" last, only
/// when a holder is set (a switch set at the machine keeps the six).
std::string switch_state_text(const SwitchState& state);

/// A failed save_switch_state.
struct StateWriteError {
  std::string path;     ///< state.json's path (not the temporary file's)
  sys::SysError cause;  ///< the step that failed
  /// "cannot write <path>: <reason>"
  std::string text() const;
};

/// "state.json.lock" in the run directory.
std::filesystem::path switch_lock_path(const paths::Paths& paths);

/// Waits for the exclusive lock that every writer of state.json (the switch verbs and the
/// daemon's admission handling) holds from its load() to its save_switch_state(): without it a
/// write that lands in between is lost and an epoch repeats. Waits at most
/// fs::lock_wait_bound(). Creates the run directory when missing. Blocks: never call it on an
/// event loop.
sys::SysResult<fs::FileLock> lock_switch(const paths::Paths& paths);

/// Stores `state` as state.json in the home (created with missing parents): the text goes to a
/// temporary file beside it, is flushed to disk and renamed over the old file, so readers see the
/// old or the new file whole. Takes no lock itself: a writer that bases `state` on what it read
/// holds lock_switch() across both.
tl::expected<void, StateWriteError> save_switch_state(const paths::Paths& paths,
                                                      const SwitchState& state);

}  // namespace merovane::core::state
