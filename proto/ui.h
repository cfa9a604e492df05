#pragma once
// The JSON lines of the coordinator socket: `UiFrame`, a complete snapshot of the fleet written
// once per line, and `UiCmd`, the focus line a client writes back. The coordinator writes the
// frames; the menu-bar app reads them into the same records by its own, more forgiving rules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/error_code.h"
#include "proto/fabric.h"
#include "proto/msgpack/record.h"
#include "proto/note.h"
#include "proto/repo_load.h"

namespace merovane::proto::ui {

/// The frame layout this build writes; the app refuses to show any other.
inline constexpr std::uint32_t kSchema = 1;

enum class LinkState : std::uint8_t { live, stale, lost, restarting };
inline constexpr std::array<std::string_view, 4> kLinkStateNames = {"live", "stale", "lost",
                                                                    "restarting"};
constexpr std::span<const std::string_view> enum_names(LinkState) { return kLinkStateNames; }

enum class FaultClass : std::uint8_t { ordinary, spoken, daemon, sshd, away };
inline constexpr std::array<std::string_view, 5> kFaultClassNames = {"ordinary", "spoken", "daemon",
                                                                     "sshd", "away"};
constexpr std::span<const std::string_view> enum_names(FaultClass) { return kFaultClassNames; }
/// The capitalised word logs use: "Ordinary", "Spoken", "Daemon", "Sshd", "Away".
std::string_view log_name(FaultClass fault);

enum class FleetReach : std::uint8_t { reachable, away };
inline constexpr std::array<std::string_view, 2> kFleetReachNames = {"reachable", "away"};
constexpr std::span<const std::string_view> enum_names(FleetReach) { return kFleetReachNames; }

/// The fleet switch; both ends hold it alike.
struct SwitchView {
  /// "on", "off" or "pause" (a pause past its end shows as "on").
  std::string mode = "on";
  std::optional<std::string> reason;
  /// The end of a pause, Unix seconds.
  std::optional<std::uint64_t> until_ts;

  static constexpr std::string_view kWhat = "struct SwitchView";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("mode", &SwitchView::mode), field("reason", &SwitchView::reason),
                      field("until_ts", &SwitchView::until_ts)};
  }
  bool operator==(const SwitchView&) const = default;
};

/// The app's reading of a `jobs::Note`: its code and severity as the text that came, and what a
/// note may leave out as absent.
struct NoteView {
  std::string code;
  std::string severity;
  std::string key;
  std::string headline;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> count;
  std::optional<std::vector<std::string>> actions;

  static constexpr std::string_view kWhat = "struct NoteView";
  static constexpr auto fields() {
    using msgpack::field;
    using N = NoteView;
    return std::tuple{field("code", &N::code),         field("severity", &N::severity),
                      field("key", &N::key),           field("headline", &N::headline),
                      field("detail", &N::detail),     field("count", &N::count),
                      field("actions", &N::actions)};
  }
};

/// The app's reading of a `fabric::FabricEntry`; the offer's `air` is not the app's business.
struct FabricEntryView {
  std::string name;
  std::uint16_t port = 0;
  std::string state;
  std::optional<std::uint64_t> last_ok_ms;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::string> reason;

  static constexpr std::string_view kWhat = "struct FabricEntryView";
  static constexpr auto fields() {
    using msgpack::field;
    using E = FabricEntryView;
    return std::tuple{field("name", &E::name),         field("port", &E::port),
                      field("state", &E::state),       field("last_ok_ms", &E::last_ok_ms),
                      field("rtt_us", &E::rtt_us),     field("reason", &E::reason)};
  }
  bool operator==(const FabricEntryView&) const = default;
};

/// Whether the app's form of a record reads the keys of the record the coordinator writes, in
/// its order (the written one may carry more after them): the two forms cannot drift apart.
template <class View, class Wire>
constexpr bool reads_keys_of() {
  constexpr auto view = msgpack::field_specs<View>();
  constexpr auto wire = msgpack::field_specs<Wire>();
  if (view.size() > wire.size()) return false;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i].name != wire[i].name) return false;
  }
  return true;
}
static_assert(reads_keys_of<NoteView, jobs::Note>());
static_assert(reads_keys_of<FabricEntryView, fabric::FabricEntry>());

// The records below are declared once for both ends of the socket. The coordinator holds them
// `Written`: the typed values it fills. The app holds them `Received`: the names of states and
// codes as the text that came, since a newer coordinator may send a name this build does not
// know, and the lists and values the app can do without as optional, so that one line of a
// coordinator that leaves them out still shows. One field list serves the writer and the reader.

/// The coordinator's holding: typed values, every list and value filled.
struct Written {
  template <class E>
  using Name = E;
  /// A list the coordinator always writes and the app may find missing.
  template <class T>
  using Listed = std::vector<T>;
  /// A value the coordinator always writes and the app may find missing.
  template <class T>
  using Stated = T;
  using Fabric = fabric::FabricEntry;
  using Note = jobs::Note;

  /// What a fresh record holds in a named field.
  template <class E>
  static constexpr E initial(E value) {
    return value;
  }
};

/// The app's holding, read from a line by `read_ui_frame`.
struct Received {
  template <class E>
  using Name = std::string;
  template <class T>
  using Listed = std::optional<std::vector<T>>;
  template <class T>
  using Stated = std::optional<T>;
  using Fabric = FabricEntryView;
  using Note = NoteView;

  template <class E>
  static std::string initial(E) {
    return {};
  }
};

template <class S, class E>
using NameOf = typename S::template Name<E>;
template <class S, class T>
using ListedOf = typename S::template Listed<T>;
template <class S, class T>
using StatedOf = typename S::template Stated<T>;

/// One worker of the roster as the app shows it. Fields from the worker's own reports are null (or
/// empty) unless its link is live or stale.
template <class S>
struct BasicWorkerView {
  std::string id;
  NameOf<S, LinkState> link = S::initial(LinkState::lost);
  bool enabled = false;
  std::optional<bool> claimable;
  std::optional<std::uint32_t> jobs_running;
  std::optional<std::uint32_t> slots;
  std::vector<std::string> reasons;
  std::optional<std::string> veto;
  std::optional<std::uint64_t> last_hb_age_ms;
  ListedOf<S, typename S::Fabric> fabric;
  std::optional<std::uint64_t> backoff_secs;
  std::optional<std::string> leased_by;
  ListedOf<S, std::string> sticky_for;
  std::optional<std::string> host;
  std::optional<std::string> version;
  std::optional<std::uint64_t> disk_free_kb;
  std::optional<std::uint64_t> disk_total_kb;
  std::optional<std::uint64_t> mem_free_b;
  std::optional<std::uint64_t> mem_total_b;
  std::optional<std::uint64_t> merovane_kb;
  std::optional<double> load1;
  std::optional<std::uint32_t> cpu_cores;
  std::optional<std::string> down_reason;
  std::optional<NameOf<S, FaultClass>> down_fault;
  std::optional<std::string> os;
  ListedOf<S, repo::RepoLoad> repos;

  static constexpr std::string_view kWhat = "struct WorkerView";
  static constexpr auto fields() {
    using msgpack::field;
    using W = BasicWorkerView;
    return std::tuple{
        field("id", &W::id),
        field("link", &W::link),
        field("enabled", &W::enabled),
        field("claimable", &W::claimable),
        field("jobs_running", &W::jobs_running),
        field("slots", &W::slots),
        field("reasons", &W::reasons),
        field("veto", &W::veto),
        field("last_hb_age_ms", &W::last_hb_age_ms),
        field("fabric", &W::fabric),
        field("backoff_secs", &W::backoff_secs),
        field("leased_by", &W::leased_by),
        field("sticky_for", &W::sticky_for),
        field("host", &W::host),
        field("version", &W::version),
        field("disk_free_kb", &W::disk_free_kb),
        field("disk_total_kb", &W::disk_total_kb),
        field("mem_free_b", &W::mem_free_b),
        field("mem_total_b", &W::mem_total_b),
        field("merovane_kb", &W::merovane_kb),
        field("load1", &W::load1),
        field("cpu_cores", &W::cpu_cores),
        field("down_reason", &W::down_reason),
        field("down_fault", &W::down_fault),
        field("os", &W::os),
        field("repos", &W::repos),
    };
  }
  bool operator==(const BasicWorkerView&) const = default;
};

/// A job a worker lists as running, suspended or cancelling.
template <class S>
struct BasicRunningView {
  std::string worker;
  std::string job_id;
  std::string argv0;
  std::uint64_t started_at_ms = 0;
  std::optional<std::string> repo;
  StatedOf<S, std::string> state;

  static constexpr std::string_view kWhat = "struct RunningView";
  static constexpr auto fields() {
    using msgpack::field;
    using R = BasicRunningView;
    return std::tuple{field("worker", &R::worker),       field("job_id", &R::job_id),
                      field("argv0", &R::argv0),         field("started_at_ms", &R::started_at_ms),
                      field("repo", &R::repo),           field("state", &R::state)};
  }
};

/// A recent run from the run ledger. Unlike every other record, its absent `goal`, `reason` and
/// `detail` and its empty `notes` leave their keys out when written.
template <class S>
struct BasicRunView {
  std::uint64_t ts = 0;
  std::string job_id;
  std::optional<std::string> repo;
  std::optional<std::string> project;
  std::optional<std::string> branch;
  std::string argv0;
  std::string worker;
  std::uint64_t wall_ms = 0;
  std::optional<std::uint8_t> exit;
  NameOf<S, jobs::Receipt> receipt;
  std::optional<std::string> goal;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  ListedOf<S, typename S::Note> notes;

  static constexpr std::string_view kWhat = "struct RunView";
  static constexpr auto fields() {
    using msgpack::field;
    using R = BasicRunView;
    return std::tuple{field("ts", &R::ts),           field("job_id", &R::job_id),
                      field("repo", &R::repo),       field("project", &R::project),
                      field("branch", &R::branch),   field("argv0", &R::argv0),
                      field("worker", &R::worker),   field("wall_ms", &R::wall_ms),
                      field("exit", &R::exit),       field("receipt", &R::receipt),
                      field("goal", &R::goal),       field("reason", &R::reason),
                      field("detail", &R::detail),   field("notes", &R::notes)};
  }
};

/// An open latch of the incident ledger.
template <class S>
struct BasicLatchView {
  std::string key;
  NameOf<S, error::MachineCode> code = S::initial(error::MachineCode::unrecognised);
  std::string headline;
  std::string detail;
  ListedOf<S, std::string> actions;

  static constexpr std::string_view kWhat = "struct LatchView";
  static constexpr auto fields() {
    using msgpack::field;
    using L = BasicLatchView;
    return std::tuple{field("key", &L::key), field("code", &L::code),
                      field("headline", &L::headline), field("detail", &L::detail),
                      field("actions", &L::actions)};
  }
};

/// One snapshot of the fleet; written with "t" "snapshot" first. The app calls its reading the
/// `UiSnapshot`.
template <class S>
struct BasicUiFrame {
  /// The frame layout; what this build writes, and what the app's socket client judges.
  std::uint32_t schema = kSchema;
  /// The frame's number on its connection, from 1.
  std::uint64_t seq = 0;
  /// Unix milliseconds of whole seconds.
  std::uint64_t ts_ms = 0;
  SwitchView switch_view;
  std::vector<BasicWorkerView<S>> workers;
  ListedOf<S, BasicRunningView<S>> running;
  std::vector<BasicRunView<S>> recent;
  std::vector<BasicLatchView<S>> latches;
  std::optional<std::string> registry_error;
  std::optional<std::string> mirror_build;
  std::optional<NameOf<S, FleetReach>> fleet_reach;
  std::optional<bool> fleet_follows_app;

  static constexpr std::string_view kWhat = "struct UiFrame";
  static constexpr auto fields() {
    using msgpack::field;
    using F = BasicUiFrame;
    return std::tuple{field("schema", &F::schema),
                      field("seq", &F::seq),
                      field("ts_ms", &F::ts_ms),
                      field("switch", &F::switch_view),
                      field("workers", &F::workers),
                      field("running", &F::running),
                      field("recent", &F::recent),
                      field("latches", &F::latches),
                      field("registry_error", &F::registry_error),
                      field("mirror_build", &F::mirror_build),
                      field("fleet_reach", &F::fleet_reach),
                      field("fleet_follows_app", &F::fleet_follows_app)};
  }
};

using WorkerView = BasicWorkerView<Written>;
using RunningView = BasicRunningView<Written>;
using RunView = BasicRunView<Written>;
using LatchView = BasicLatchView<Written>;
using UiFrame = BasicUiFrame<Written>;

void json_write(JsonWriter& w, const RunView& run);
void json_write(JsonWriter& w, const UiFrame& frame);
/// The frame's JSON text, without the line feed.
std::string frame_json(const UiFrame& frame);

/// A wire key as the app matches it: snake_case words become camelCase ("ts_ms" -> "tsMs",
/// "TS_MS" -> "tsMs"); a key without an underscore between two other characters stays. Keys of
/// a line and names of a record's fields meet in this form.
std::string convert_key(std::string_view key);

/// One line (without its line feed) read by the app's rules: a whole "snapshot" frame, or none.
/// Keys match through `convert_key` and unknown ones are skipped; a missing or null optional value
/// is absent; a required one missing or null, a value of the wrong type or width, or one bad
/// element of any list loses the whole line. The schema number is not judged here.
std::optional<BasicUiFrame<Received>> read_ui_frame(std::string_view line);

/// The line a client writes: whether it is in focus.
struct UiCmd {
  enum class Kind : std::uint8_t { focus };
  Kind kind = Kind::focus;
  bool on = false;
  bool operator==(const UiCmd&) const = default;
};

/// Reads one line (without its line feed) as a command: an object with "t" "focus" (anywhere) and a
/// boolean "on", other members skipped; or the array ["focus", on]. The error is a one-line reason.
tl::expected<UiCmd, std::string> read_ui_cmd(std::string_view line);
/// {"t":"focus","on":false}
std::string ui_cmd_json(const UiCmd& cmd);

}  // namespace merovane::proto::ui
