#pragma once
// The owner's absolute veto at the machine: `pause` (for a while, or until `resume`; with --now
// the running jobs are stopped too), `resume`, and `status`. They act on state.json in the home,
// which the daemon reads before it admits work; only `pause --now` talks to the daemon.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/verbs/local_connection.h"
#include "core/paths.h"
#include "core/state/switch_state.h"

namespace merovane::agent::verbs {

/// A pause's length: after trimming surrounding whitespace, ASCII digits and one lower-case unit
/// of s, m, h or d, in seconds. None for anything else, and when the seconds pass 64 bits.
std::optional<std::uint64_t> parse_duration(std::string_view text);

/// `hostnamectl --pretty`, else `hostname`, else "this worker": how the reasons name the machine.
std::string host_label();

/// Under the switch lock: reads state.json, writes the next epoch with `mode`, `reason` and, for
/// a pause of `for_seconds`, `until_ts` that many seconds after `set_at_ts` (one clock reading),
/// and prints the outcome. 0, or 70 when the state cannot be written.
int set_switch(const core::paths::Paths& paths, core::state::Mode mode, std::string reason,
               std::optional<std::uint64_t> for_seconds);

/// The verbs. pause: 0, 64 (a duration that does not parse; nothing written) or 70. With
/// `member` (the gate names the member whose key runs it) the pause is that member's own hold,
/// audited, which the member lifts with an open through its relay; without, it is the
/// machine's. A machine's pause keeps the fleet's holds; `resume` lifts them all.
int pause_cmd(const core::paths::Paths& paths, const std::optional<std::string>& duration,
              bool now, const std::optional<std::string>& member = std::nullopt);
int resume_cmd(const core::paths::Paths& paths);
/// Asks the running daemon for its state at this moment and shows it; when it does not answer
/// (within kStatusAskLimit) the snapshot it last wrote, saying how old that is. A daemon whose
/// lock is free is not asked; one whose lock is held and that was not reached is told as
/// running but not reached, with why. 0, or 70 for a daemon not reached.
int status_cmd(const core::paths::Paths& paths, bool porcelain);

/// How long status waits for the daemon's hello, and again for its answer.
inline constexpr std::chrono::milliseconds kStatusAskLimit{2000};

/// The record the daemon at `socket` would write in its snapshot now; none when nothing answers
/// within `limit` (no daemon, one still starting, one that does not know the question).
/// `missed`, when given, gets how far the connection came; its reach is kWelcomed when the
/// daemon answered, with a record or without one (a daemon from before the question).
std::optional<std::string> ask_daemon_status(const std::filesystem::path& socket,
                                             std::chrono::milliseconds limit,
                                             LocalConnect* missed = nullptr,
                                             std::optional<pid_t> daemon = std::nullopt);

/// How long the daemon of this home has been reading the login shell's environment (it holds
/// its lock and welcomes no client yet, as its snapshot says); none when it is not starting.
std::optional<std::uint64_t> daemon_starting_for(const core::paths::Paths& paths);

/// "reading the login shell's environment, 12 s so far": what a starting daemon does.
std::string starting_words(std::uint64_t seconds);

/// What status shows.
/// The texts are as stored (none: not known); status_text writes each out for its form.
struct StatusView {
  std::string mode;      ///< an expired pause shows "on"
  std::optional<std::string> reason;    ///< of the pause shown
  std::string until;     ///< the shown pause's end time in decimal, else "-"
  std::string until_local;  ///< a pause in force: its end in local time; else empty
  std::string ended_local;  ///< a pause that has ended: its end in local time; else empty
  std::string jobs;      ///< "-" without a snapshot
  std::optional<std::string> presence;  ///< none without a snapshot or when not a string
  std::optional<std::string> version;   ///< likewise
  /// Who holds the fleet's pauses in force ("member alice", a client's name), in order.
  std::vector<std::string> paused_by;
  /// Who holds the clients' drains of a serving daemon, in order; none when not known (no
  /// daemon serves).
  std::optional<std::vector<std::string>> drained_by;
  bool serving = false;  ///< a snapshot less than 31 s old, of a daemon that has not stopped
  /// A snapshot less than 31 s old of a daemon that holds its lock and reads the login shell's
  /// environment: it welcomes no client yet, and is not one to restart.
  bool starting = false;
  /// Starting: for how many seconds so far.
  std::uint64_t starting_for = 0;
  bool draining = false;  ///< serving, and its SIGTERM drain under way
  bool stopped = false;   ///< the snapshot of a daemon that exited cleanly, whatever its age
  bool not_running = false;  ///< no process holds the daemon's lock: it ended, however it ended
  /// The record is the daemon's snapshot file, read because the daemon did not answer: status
  /// then says how old it is.
  bool from_file = false;
  /// How old the record shown is; none without one.
  std::optional<std::uint64_t> snapshot_age;
  /// Why a serving daemon takes no new job (a client's drain and who set it, the signals' hard
  /// gate, not claimable), each escaped; empty when it takes them.
  std::vector<std::string> refusing;
  /// A daemon runs (its lock is held, or that cannot be told) but cannot be reached: why (a link
  /// or a file in the run folder's place, its socket gone, another program under its name, the
  /// daemon stopped ...); none otherwise.
  std::optional<std::string> unreachable;
  /// A serving daemon whose state folder is no longer its home's: what it says of it (and what
  /// brings it back). It takes no new job.
  std::optional<std::string> state_gone;
  /// The jobs a serving daemon holds waiting for their pools, each one line ("job J for pool P,
  /// position N behind H"), escaped; as many as its record lists.
  std::vector<std::string> queued;
  std::uint64_t queued_jobs = 0;  ///< how many wait in all (the record may list fewer)
  /// What brings a daemon that does not serve back, as fits how it was started: the service
  /// manager's restart for the home the service serves (the default).
  std::string remedy = "systemctl --user restart merovane-worker.service";
};

/// The remedy `status` gives a daemon of `paths` that does not serve: the service's restart when
/// the home is the one the service serves (the one HOME gives), else the command that starts a
/// daemon on this home by hand.
std::string restart_remedy(const core::paths::Paths& paths);

/// The view of a switch state and the text of worker_runtime.json (none: no readable file) at
/// Unix second `now`. `daemon_lock_held`: whether a process holds the daemon's lock (none: not
/// known); a lock nobody holds means no daemon, whatever the snapshot's age. `home_full`: the
/// home's file system has no room left (no state.json can be written there).
StatusView status_view(const core::state::SwitchState& state,
                       const std::optional<std::string>& snapshot, std::uint64_t now,
                       std::optional<bool> daemon_lock_held = std::nullopt,
                       bool home_full = false);

/// True when the file system of the home has no block or no file left to give.
bool home_has_no_room(const core::paths::Paths& paths);

/// Whether a process holds the daemon's lock of this home, as the system tells it without
/// taking the lock (a daemon starting at that moment must find it free); none when it cannot be
/// told. The daemon's lock is on its state folder, which removing the run folder cannot take;
/// the run folder's lock file is looked at too, never through a link. A home whose state folder
/// is not locked and whose lock file does not exist has no daemon.
std::optional<bool> daemon_lock_held(const core::paths::Paths& paths);

/// Why the run folder of this home cannot be used (a link or a file in its place, never
/// followed); none when it is a folder or missing.
std::optional<std::string> run_folder_unusable(const core::paths::Paths& paths);

/// The lines status prints (each with its newline). The porcelain form is one line of fields
/// "key=value"; after the switch and the daemon ("serving", "draining" while a SIGTERM stop
/// waits for running jobs, "state-gone" while its state folder is not the home's any more,
/// "unreachable", "stale-or-down") come the drain ("on", "off", or "-"
/// when no daemon serves), who holds it ("drained_by", "-" for no one), who holds the fleet's
/// pauses ("paused_by") and, when the daemon did not answer and its snapshot file is told
/// instead, that snapshot's age in seconds ("snapshot_age", else "-"). A value a client can set never holds "=", a backslash or a control: each is
/// written out as \u{..} (a list's "," too, and a value "-" itself), so that no text of theirs
/// reads as a field, another value or an escape.
std::string status_text(const StatusView& view, bool porcelain);

/// Unix second `ts` as this machine's local time, with its zone: "2026-12-18 15:42:10 CET".
std::string local_time_text(std::uint64_t ts);

/// `text` with every control written out as all texts for people write it
/// (core::text::escape_controls), so that a text a remote client set can neither break a line in
/// two nor drive or reorder the terminal that shows it.
std::string one_line(std::string_view text);

}  // namespace merovane::agent::verbs
