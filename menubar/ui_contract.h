#pragma once
// The app's picture of one coordinator frame, and the rules by which one JSON line becomes it.
// A line yields one whole snapshot or nothing: one bad worker, run or latch loses the frame,
// never just that element, so the tray never shows half a fleet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::menubar {

struct SwitchView {
  std::string mode;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> until_ts;
};

struct FabricEntryView {
  std::string name;
  std::uint16_t port = 0;
  std::string state;
  std::optional<std::uint64_t> last_ok_ms;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::string> reason;

  bool operator==(const FabricEntryView&) const = default;
};

struct RepoLoadView {
  std::string ident;
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::uint64_t since_ms = 0;

  bool operator==(const RepoLoadView&) const = default;
};

struct NoteView {
  std::string code;
  std::string severity;
  std::string key;
  std::string headline;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> count;
  std::optional<std::vector<std::string>> actions;

};

struct WorkerView {
  std::string id;
  std::string link;
  bool enabled = false;
  std::optional<bool> claimable;
  std::optional<std::uint32_t> jobs_running;
  std::optional<std::uint32_t> slots;
  std::vector<std::string> reasons;
  std::optional<std::string> veto;
  std::optional<std::uint64_t> last_hb_age_ms;
  std::optional<std::vector<FabricEntryView>> fabric;
  std::optional<std::uint64_t> backoff_secs;
  std::optional<std::string> leased_by;
  std::optional<std::vector<std::string>> sticky_for;
  std::optional<std::string> host;
  std::optional<std::string> version;
  std::optional<std::string> down_reason;
  std::optional<std::string> down_fault;
  std::optional<std::uint64_t> disk_free_kb;
  std::optional<std::uint64_t> disk_total_kb;
  std::optional<std::uint64_t> mem_free_b;
  std::optional<std::uint64_t> mem_total_b;
  std::optional<std::uint64_t> merovane_kb;
  std::optional<double> load1;
  std::optional<std::uint32_t> cpu_cores;
  std::optional<std::string> os;
  std::optional<std::vector<RepoLoadView>> repos;

  bool operator==(const WorkerView&) const = default;
};

struct RunningView {
  std::optional<std::string> repo;
  std::string worker;
  std::string job_id;
  std::string argv0;
  std::uint64_t started_at_ms = 0;
  std::optional<std::string> state;

};

struct RunView {
  std::uint64_t ts = 0;
  std::string job_id;
  std::optional<std::string> repo;
  std::optional<std::string> project;
  std::optional<std::string> branch;
  std::string argv0;
  std::string worker;
  std::uint64_t wall_ms = 0;
  std::optional<std::uint8_t> exit;
  std::string receipt;
  std::optional<std::string> goal;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::vector<NoteView>> notes;

};

struct LatchView {
  std::string key;
  std::string code;
  std::string headline;
  std::string detail;
  std::optional<std::vector<std::string>> actions;

};

struct UiSnapshot {
  std::uint32_t schema = 0;
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  SwitchView switch_view;
  std::vector<WorkerView> workers;
  std::optional<std::vector<RunningView>> running;
  std::vector<RunView> recent;
  std::vector<LatchView> latches;
  std::optional<std::string> registry_error;
  std::optional<std::string> mirror_build;
  std::optional<std::string> fleet_reach;
  std::optional<bool> fleet_follows_app;
};

/// The schema this app shows; frames of any other are refused by the socket client.
inline constexpr std::uint32_t kExpectedSchema = 1;

/// A wire key as the decoder matches it: snake_case words become camelCase ("ts_ms" -> "tsMs",
/// "TS_MS" -> "tsMs"); a key without an underscore between two other characters stays.
std::string convert_key(std::string_view key);

/// One line (without its newline) as a "snapshot" frame; none when it is not one whole frame.
/// The schema number is not judged here.
std::optional<UiSnapshot> decode_ui_frame(std::string_view line);

/// The identity each record offers to the app's lists: the worker's id, the fabric entry's
/// name, the running job's id, the latch's and the note's key; for a run the job id, "|", the
/// worker, "|" and ts in decimal (one job may run again on the same worker).
std::string list_id(const WorkerView& v);
std::string list_id(const FabricEntryView& v);
std::string list_id(const RunningView& v);
std::string list_id(const RunView& v);
std::string list_id(const LatchView& v);
std::string list_id(const NoteView& v);

/// Hashes that agree with equality.
std::size_t hash_value(const FabricEntryView& v);
std::size_t hash_value(const RepoLoadView& v);
std::size_t hash_value(const WorkerView& v);

}  // namespace merovane::menubar
