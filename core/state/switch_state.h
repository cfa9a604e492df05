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
#include <vector>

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

/// A pause a requester of the fleet holds (an owner's client or a member): it stands until that
/// requester lifts it, it ends at `until_ts`, or the machine's `resume` lifts every hold at once.
struct Hold {
  /// Who holds it, as the daemon names requesters: "member alice", or the client's name.
  std::string holder;
  std::optional<std::string> reason;      ///< what the holder's pause says, for people
  std::optional<std::uint64_t> until_ts;  ///< its end, Unix seconds; none: until lifted
  std::uint64_t set_at_ts = 0;

  bool operator==(const Hold&) const = default;
};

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
  /// Every fleet pause in force when the file was written, in the order they were set (key
  /// "holds", written only when there is one). The six keys show the machine's own pause while
  /// it refuses work, else the first of these. A file written before the key holds at most one
  /// fleet pause, in the six keys (holds_in_force reads it from there).
  std::vector<Hold> holds;

  bool operator==(const SwitchState&) const = default;
};

/// Whether the six keys were last written by the fleet (a holder is named, or the reason is a
/// remote pause's "merovane-panic:" one), not by the switch verbs at the machine.
bool set_by_fleet(const SwitchState& state);

/// Whether the machine's own pause refuses work at Unix second `now`: the six keys were written
/// at the machine, and are off, or a pause not ended by `now`.
bool machine_refuses(const SwitchState& state, std::uint64_t now);

/// The fleet pauses in force at `now`, in the order they were set. A file without "holds" whose
/// six keys hold a fleet pause gives that one, its holder read from the reason when the file
/// names none.
std::vector<Hold> holds_in_force(const SwitchState& state, std::uint64_t now);

/// Whether anything refuses work at `now`: the machine's pause or a fleet pause.
bool refuses_work(const SwitchState& state, std::uint64_t now);

/// The switch as it stands at `now`, as refusals and status show it: the machine's pause while
/// it refuses work, else the first fleet pause in force (off, or pause with its end), else the
/// stored six keys. `holds` is left as stored.
SwitchState shown_switch(const SwitchState& state, std::uint64_t now);

/// Stores `holds` as the fleet pauses in force and writes the six keys after them: the
/// machine's pause stays while it refuses work; else they show the first hold, or, with none
/// left, on, named after `writer` (who lifted the last one: the write is the fleet's, never the
/// machine's). Raises the epoch and sets `set_at_ts` to `now`.
void store_holds(SwitchState& state, std::vector<Hold> holds, std::string writer,
                 std::uint64_t now);

/// Who set a remote pause stored before the holder had a field of its own: the text after the
/// last " as " of its reason, trailing ")" removed.
std::optional<std::string_view> panic_setter(std::string_view reason);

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
/// - a file that cannot be read, does not parse strictly (the six keys and an optional "holder"
///   and "holds", each once, plain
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
/// absent values as null, no newline after the closing brace; then "holder", only when a holder
/// is set, and "holds", only when a fleet pause is (a switch set at the machine with no fleet
/// pause in force keeps the six).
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
