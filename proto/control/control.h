/*
 * Defines the vocabulary of lane 0 as plain structs, one per message, joined in one variant, and
 * declares the functions that encode and decode it. Each struct carries its tag, two names for
 * texts and a table of member pointers that the generic codec walks, so no message needs a codec
 * of its own. A struct's place in the variant ties it to its tag, name and reader in the
 * implementation. The structs express types and presence but no relation between fields, so a
 * handler has to check such relations itself.
 */
#pragma once
// Control messages: the 40 messages of lane 0, one per frame.
//
// Usage:
//   #include "proto/control/control.h"
//   namespace ctl = merovane::proto::control;
//
//   ctl::Control msg = ctl::Ping{.nonce = 1, .ts_ms = now_ms};
//   std::vector<std::uint8_t> bytes = ctl::write_control(msg);   // map form, "t" first
//
//   tl::expected<ctl::Control, std::string> got = ctl::read_control(payload);
//   if (!got) return fail("control decode failed: " + got.error());
//   if (auto* hb = std::get_if<ctl::Heartbeat>(&*got)) { ... }
//   std::visit([](const auto& m) { log(m.kTag); }, *got);
//
// The variant's index in `Control` is its wire index (0 hello ... 39 gate), so `msg.index()`,
// `control_tag(i)` and `control_index("ping")` agree with what the peer sends. Every struct names
// its own tag (`kTag`) and the name error texts use for it (`kName`). Fields keep the wire names
// and the wire order; a default-constructed struct holds each field's empty value (none, empty
// list, 0, false), which is also what a reader gives a field the peer left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "proto/control/workspace_records.h"
#include "proto/error_code.h"
#include "proto/fabric.h"
#include "proto/job_rows.h"
#include "proto/job_values.h"
#include "proto/msgpack/record.h"
#include "proto/note.h"
#include "proto/repo_load.h"
#include "proto/version.h"

namespace merovane::proto::control {

// The records of other layers that messages carry.
using error::MachineCode;
using fabric::FabricEntry;
using fabric::FabricService;
using jobs::CancelSignal;
using jobs::ExitStatus;
using jobs::JobRow;
using jobs::Note;
using jobs::PtySize;
using jobs::QueuedRow;
using jobs::RosterEntry;
using jobs::StdinMode;
using repo::RepoLoad;
using version::BuildId;
using version::ProtoRange;

using EnvPair = std::pair<std::string, std::string>;       ///< [name, value]
using PortBand = std::pair<std::uint16_t, std::uint16_t>;  ///< [first port, last port]

// Each message's field table: wire names in wire order, each with how it may be absent when read.
// Unmarked fields are required. kMayBeMissing: a map may leave the key out (none, or the empty
// value), but the positional form must still hold an element. kMayEndSequence: also the positional
// form may stop before it; every later field carries the same mark. The writer, the map reader and
// the positional reader all walk this one table.
using msgpack::field;
// Used where a field may be absent but a later one is required: the element has to stay in the
// array so that the later field keeps its place.
inline constexpr auto kMayBeMissing = msgpack::Presence::may_be_missing;
// JobQueued may come as an array of three elements, the tag, job_id and position, which leaves its
// other three fields at their empty values. Since the array form matches by place, a field added
// in the middle of a table would shift all later ones; a new one belongs at the end with this
// mark.
inline constexpr auto kMayEndSequence = msgpack::Presence::may_end_sequence;

// ---- session, admission (0-7)
struct Hello {
  // kTag is the text on the wire, so changing it breaks the exchange with peers that use the
  // former one. kWhat is handed to the field decoders as the name of the message being read, and
  // kName fills the array behind control_name; neither of them is written to the wire.
  static constexpr std::string_view kTag = "hello", kName = "Hello",
                                    kWhat = "struct variant Control::Hello";
  std::string client_id;
  std::string client_version;
  ProtoRange proto;
  // None is written as nil and an empty string as an empty str, so the two stay distinct across
  // the wire. Test for presence, not for emptiness.
  std::optional<std::string> resume_token;
  std::optional<std::string> air_id;
  // The order of this tuple, not that of the member declarations, sets the places in the array
  // form. A member left out of it is neither written nor read, and the compiler does not object.
  // The array form needs five elements here (tag, three required fields, resume_token or nil) and
  // has six with air_id.
  static constexpr auto fields() {
    return std::tuple{
        field("client_id", &Hello::client_id), field("client_version", &Hello::client_version),
        field("proto", &Hello::proto), field("resume_token", &Hello::resume_token, kMayBeMissing),
        field("air_id", &Hello::air_id, kMayEndSequence)};
  }
  // Compares all members, including one missing from fields(), so a test that writes, reads and
  // compares exposes a forgotten table entry as long as that member is given a value other than
  // its default.
  bool operator==(const Hello&) const = default;
};
// All fields but the last are required, so the array form has eleven elements with the tag, or
// twelve with build. The initialisers on the numbers matter: without them a default-constructed
// message would hold indeterminate values.
struct Welcome {
  static constexpr std::string_view kTag = "welcome", kName = "Welcome",
                                    kWhat = "struct variant Control::Welcome";
  std::string worker_id;
  std::string worker_version;
  ProtoRange proto;
  // Carries no presence mark, so a worker with nothing to list still has to send an empty list.
  std::vector<std::string> caps;
  std::string os;
  std::string arch;
  std::uint32_t ncpu = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t agent_started_at_ms = 0;
  bool simulated = false;
  // None covers both a peer that ended the array before this field and one that sent nil; after
  // reading, the two cannot be told apart.
  std::optional<BuildId> build;
  static constexpr auto fields() {
    return std::tuple{field("worker_id", &Welcome::worker_id),
                      field("worker_version", &Welcome::worker_version),
                      field("proto", &Welcome::proto),
                      field("caps", &Welcome::caps),
                      field("os", &Welcome::os),
                      field("arch", &Welcome::arch),
                      field("ncpu", &Welcome::ncpu),
                      field("mem_total", &Welcome::mem_total),
                      field("agent_started_at_ms", &Welcome::agent_started_at_ms),
                      field("simulated", &Welcome::simulated),
                      field("build", &Welcome::build, kMayEndSequence)};
  }
  bool operator==(const Welcome&) const = default;
};
struct Error {
  static constexpr std::string_view kTag = "error", kName = "Error",
                                    kWhat = "struct variant Control::Error";
  // The braces set the enum to its zero value; without them a default-constructed message would
  // hold an indeterminate code. A decoded message takes the peer's value, as the field is
  // required.
  MachineCode code{};
  std::string message;
  std::optional<std::string> job_id;
  static constexpr auto fields() {
    return std::tuple{field("code", &Error::code), field("message", &Error::message),
                      field("job_id", &Error::job_id, kMayBeMissing)};
  }
  bool operator==(const Error&) const = default;
};
struct Ping {
  static constexpr std::string_view kTag = "ping", kName = "Ping",
                                    kWhat = "struct variant Control::Ping";
  std::uint64_t nonce = 0;
  std::uint64_t ts_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("nonce", &Ping::nonce), field("ts_ms", &Ping::ts_ms)};
  }
  bool operator==(const Ping&) const = default;
};
// Holds the same fields as Ping but has to stay a type of its own: the tag and the index follow
// from the type, and std::get_if by type needs each alternative to occur once.
struct Pong {
  static constexpr std::string_view kTag = "pong", kName = "Pong",
                                    kWhat = "struct variant Control::Pong";
  std::uint64_t nonce = 0;
  std::uint64_t ts_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("nonce", &Pong::nonce), field("ts_ms", &Pong::ts_ms)};
  }
  bool operator==(const Pong&) const = default;
};
// Of the 21 fields the first fifteen need an element in the array form and the last six may be cut
// from its end, so an array has 16 to 22 elements with the tag. A map may also leave out
// presence_reason, which brings its minimum to the tag and 14 fields.
struct Heartbeat {
  static constexpr std::string_view kTag = "heartbeat", kName = "Heartbeat",
                                    kWhat = "struct variant Control::Heartbeat";
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  // A NaN is unequal to itself, so a heartbeat that carries one does not equal its own copy under
  // operator==.
  double load1 = 0.0;
  std::uint64_t mem_free = 0;
  std::uint8_t thermal_pressure = 0;
  bool on_ac = false;
  bool human_present = false;
  // Stands between required fields. An array that skipped it would put human_idle_secs in its
  // place, so a nil must be sent there instead.
  std::optional<std::string> presence_reason;
  std::uint64_t human_idle_secs = 0;
  std::uint32_t jobs_running = 0;
  std::uint64_t disk_free = 0;
  // The default matters for messages built locally; a decoded heartbeat takes the peer's value, as
  // the field is required.
  Admission admission = Admission::open;
  bool claimable = false;
  std::vector<std::string> reasons;
  std::uint32_t slots = 0;
  // From here on the fields may be absent from the end of an array. An absent list and an empty
  // one look the same once read.
  std::vector<FabricEntry> fabric;
  // 0 also stands for a peer that left the field out, so test for it before dividing by it or
  // showing disk_free as a share.
  std::uint64_t disk_total = 0;
  // Welcome has a required field of the same name, while this one may be absent and then reads as
  // 0. The two can differ for the same worker.
  std::uint64_t mem_total = 0;
  std::uint64_t merovane_kb = 0;
  std::uint32_t cpu_cores = 0;
  std::vector<RepoLoad> repos;
  static constexpr auto fields() {
    return std::tuple{field("seq", &Heartbeat::seq),
                      field("ts_ms", &Heartbeat::ts_ms),
                      field("load1", &Heartbeat::load1),
                      field("mem_free", &Heartbeat::mem_free),
                      field("thermal_pressure", &Heartbeat::thermal_pressure),
                      field("on_ac", &Heartbeat::on_ac),
                      field("human_present", &Heartbeat::human_present),
                      field("presence_reason", &Heartbeat::presence_reason, kMayBeMissing),
                      field("human_idle_secs", &Heartbeat::human_idle_secs),
                      field("jobs_running", &Heartbeat::jobs_running),
                      field("disk_free", &Heartbeat::disk_free),
                      field("admission", &Heartbeat::admission),
                      field("claimable", &Heartbeat::claimable),
                      field("reasons", &Heartbeat::reasons),
                      field("slots", &Heartbeat::slots),
                      field("fabric", &Heartbeat::fabric, kMayEndSequence),
                      field("disk_total", &Heartbeat::disk_total, kMayEndSequence),
                      field("mem_total", &Heartbeat::mem_total, kMayEndSequence),
                      field("merovane_kb", &Heartbeat::merovane_kb, kMayEndSequence),
                      field("cpu_cores", &Heartbeat::cpu_cores, kMayEndSequence),
                      field("repos", &Heartbeat::repos, kMayEndSequence)};
  }
  bool operator==(const Heartbeat&) const = default;
};
// Both fields are required, so a sender with no reason to give still has to write an empty string.
struct SetAdmission {
  static constexpr std::string_view kTag = "set_admission", kName = "SetAdmission",
                                    kWhat = "struct variant Control::SetAdmission";
  Admission mode = Admission::open;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{field("mode", &SetAdmission::mode), field("reason", &SetAdmission::reason)};
  }
  bool operator==(const SetAdmission&) const = default;
};
// Extends the fields of SetAdmission with a source, so the full array form has four elements with
// the tag instead of three.
struct AdmissionChanged {
  static constexpr std::string_view kTag = "admission_changed", kName = "AdmissionChanged",
                                    kWhat = "struct variant Control::AdmissionChanged";
  Admission mode = Admission::open;
  std::string reason;
  std::string source;
  static constexpr auto fields() {
    return std::tuple{field("mode", &AdmissionChanged::mode),
                      field("reason", &AdmissionChanged::reason),
                      field("source", &AdmissionChanged::source)};
  }
  bool operator==(const AdmissionChanged&) const = default;
};

// ---- jobs (8-22)
struct JobSubmit {
  // Six leading fields need an element in the array form and five trailing ones may be cut, which
  // gives 7 to 12 elements with the tag.
  static constexpr std::string_view kTag = "job_submit", kName = "JobSubmit",
                                    kWhat = "struct variant Control::JobSubmit";
  std::string job_id;
  // The table sets no minimum length, so an empty list decodes without error; check for it before
  // taking the first element as the program.
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<EnvPair> env;    ///< in the order given; a repeated name stays repeated
  std::optional<PtySize> pty;  ///< none: the job runs with pipes
  // Required although pty before it may be missing. That is why pty has the weaker mark: an array
  // allowed to stop at pty would lose this field.
  StdinMode stdin{};
  // A peer that leaves it out yields false, the same as an explicit false.
  bool detach = false;
  std::vector<std::string> fabric_requires;
  std::optional<std::string> env_id;
  std::vector<std::string> tool_requires;
  // As the last field it can be sent in the array form only when the four before it are filled
  // too, for example with false, an empty list, nil and an empty list.
  std::optional<std::string> expect_tree;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobSubmit::job_id),
                      field("argv", &JobSubmit::argv),
                      field("cwd", &JobSubmit::cwd),
                      field("env", &JobSubmit::env),
                      field("pty", &JobSubmit::pty, kMayBeMissing),
                      field("stdin", &JobSubmit::stdin),
                      field("detach", &JobSubmit::detach, kMayEndSequence),
                      field("fabric_requires", &JobSubmit::fabric_requires, kMayEndSequence),
                      field("env_id", &JobSubmit::env_id, kMayEndSequence),
                      field("tool_requires", &JobSubmit::tool_requires, kMayEndSequence),
                      field("expect_tree", &JobSubmit::expect_tree, kMayEndSequence)};
  }
  bool operator==(const JobSubmit&) const = default;
};
struct JobQueued {
  static constexpr std::string_view kTag = "job_queued", kName = "JobQueued",
                                    kWhat = "struct variant Control::JobQueued";
  std::string job_id;
  std::uint32_t position = 0;
  std::optional<std::string> ahead_job_id;
  // 0 also results when the peer left the field out, so it does not prove that the wait has just
  // begun.
  std::uint64_t since_ms = 0;  ///< a duration
  std::optional<std::string> ahead_member;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobQueued::job_id), field("position", &JobQueued::position),
                      field("ahead_job_id", &JobQueued::ahead_job_id, kMayEndSequence),
                      field("since_ms", &JobQueued::since_ms, kMayEndSequence),
                      field("ahead_member", &JobQueued::ahead_member, kMayEndSequence)};
  }
  bool operator==(const JobQueued&) const = default;
};
// JobStdinEof and JobDetach have the same single field; the type, and with it the tag, is what
// sets the three apart.
struct JobDequeued {
  static constexpr std::string_view kTag = "job_dequeued", kName = "JobDequeued",
                                    kWhat = "struct variant Control::JobDequeued";
  std::string job_id;
  static constexpr auto fields() { return std::tuple{field("job_id", &JobDequeued::job_id)}; }
  bool operator==(const JobDequeued&) const = default;
};
// Has no job_id, so a handler cannot narrow it to one job. The reason must be sent even when it is
// empty.
struct JobStopAll {
  static constexpr std::string_view kTag = "job_stop_all", kName = "JobStopAll",
                                    kWhat = "struct variant Control::JobStopAll";
  std::string reason;
  static constexpr auto fields() { return std::tuple{field("reason", &JobStopAll::reason)}; }
  bool operator==(const JobStopAll&) const = default;
};
// The fields up to started_at_ms are required, so the array form has seven elements with the tag,
// or eight with notes.
struct JobAccepted {
  static constexpr std::string_view kTag = "job_accepted", kName = "JobAccepted",
                                    kWhat = "struct variant Control::JobAccepted";
  std::string job_id;
  // Unsigned, while pgid below is signed. Comparing the two directly would turn a negative pgid
  // into a large unsigned number, so convert first.
  std::uint32_t pid = 0;
  std::int32_t pgid = 0;
  // Eight bits limit a lane number to 255. iostreams print this type as a character, so widen it
  // before streaming it.
  std::uint8_t out_lane = 0;
  std::uint8_t err_lane = 0;
  std::uint64_t started_at_ms = 0;
  std::vector<Note> notes;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobAccepted::job_id),
                      field("pid", &JobAccepted::pid),
                      field("pgid", &JobAccepted::pgid),
                      field("out_lane", &JobAccepted::out_lane),
                      field("err_lane", &JobAccepted::err_lane),
                      field("started_at_ms", &JobAccepted::started_at_ms),
                      field("notes", &JobAccepted::notes, kMayEndSequence)};
  }
  bool operator==(const JobAccepted&) const = default;
};
// Branch on the code and show the reason; the reason is free text, and nothing here ties its
// wording to the code.
struct JobRejected {
  static constexpr std::string_view kTag = "job_rejected", kName = "JobRejected",
                                    kWhat = "struct variant Control::JobRejected";
  std::string job_id;
  MachineCode code{};
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobRejected::job_id), field("code", &JobRejected::code),
                      field("reason", &JobRejected::reason)};
  }
  bool operator==(const JobRejected&) const = default;
};
struct JobStdinEof {
  static constexpr std::string_view kTag = "job_stdin_eof", kName = "JobStdinEof",
                                    kWhat = "struct variant Control::JobStdinEof";
  std::string job_id;
  static constexpr auto fields() { return std::tuple{field("job_id", &JobStdinEof::job_id)}; }
  bool operator==(const JobStdinEof&) const = default;
};
struct JobResize {
  static constexpr std::string_view kTag = "job_resize", kName = "JobResize",
                                    kWhat = "struct variant Control::JobResize";
  std::string job_id;
  // Not optional, unlike JobSubmit::pty, as a resize without a size would mean nothing. There is
  // no initialiser here, so the dimensions of a default-constructed message rest on the defaults
  // of PtySize itself.
  PtySize size;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobResize::job_id), field("size", &JobResize::size)};
  }
  bool operator==(const JobResize&) const = default;
};
struct JobCancel {
  static constexpr std::string_view kTag = "job_cancel", kName = "JobCancel",
                                    kWhat = "struct variant Control::JobCancel";
  std::string job_id;
  // Value-initialised for the same reason as the codes: an enum member without braces would start
  // out indeterminate.
  CancelSignal signal{};
  // Required, so a sender that wants no grace period has to write 0 and not drop the field.
  std::uint64_t grace_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobCancel::job_id), field("signal", &JobCancel::signal),
                      field("grace_ms", &JobCancel::grace_ms)};
  }
  bool operator==(const JobCancel&) const = default;
};
// Five required fields are followed by five that may be cut from the end, so the array form has 6
// to 11 elements with the tag.
struct JobExit {
  static constexpr std::string_view kTag = "job_exit", kName = "JobExit",
                                    kWhat = "struct variant Control::JobExit";
  std::string job_id;
  ExitStatus status;
  std::uint64_t wall_ms = 0;
  std::uint64_t out_bytes = 0;
  std::uint64_t err_bytes = 0;
  std::optional<std::string> quarantined;  ///< the reason, when the verdict is quarantined
  // Read independently of quarantined: an array may end between the two, and the table does not
  // tie them together. Test each for presence before using it.
  std::optional<MachineCode> quarantine_code;
  std::vector<Note> notes;
  // Reads as 0 when the peer left it out, so 0 is not proof that the peer counted and found
  // nothing cut.
  std::uint64_t truncated_out = 0;
  std::uint64_t truncated_err = 0;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobExit::job_id),
                      field("status", &JobExit::status),
                      field("wall_ms", &JobExit::wall_ms),
                      field("out_bytes", &JobExit::out_bytes),
                      field("err_bytes", &JobExit::err_bytes),
                      field("quarantined", &JobExit::quarantined, kMayEndSequence),
                      field("quarantine_code", &JobExit::quarantine_code, kMayEndSequence),
                      field("notes", &JobExit::notes, kMayEndSequence),
                      field("truncated_out", &JobExit::truncated_out, kMayEndSequence),
                      field("truncated_err", &JobExit::truncated_err, kMayEndSequence)};
  }
  bool operator==(const JobExit&) const = default;
};
// Written as a map with one pair, {"t": "job_list"}. The empty table gives a field count of zero,
// which sends the reader down the branch that ignores other map entries but refuses an array with
// anything after the tag.
struct JobList {
  static constexpr std::string_view kTag = "job_list", kName = "JobList",
                                    kWhat = "struct variant Control::JobList";
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const JobList&) const = default;
};
// jobs has to be sent even when empty, whereas queued may be cut off. An empty queued list can
// thus mean that no job waits or that the peer did not say.
struct JobListed {
  static constexpr std::string_view kTag = "job_listed", kName = "JobListed",
                                    kWhat = "struct variant Control::JobListed";
  std::vector<JobRow> jobs;
  std::vector<QueuedRow> queued;
  static constexpr auto fields() {
    return std::tuple{field("jobs", &JobListed::jobs),
                      field("queued", &JobListed::queued, kMayEndSequence)};
  }
  bool operator==(const JobListed&) const = default;
};
// Output and error streams have separate positions, so they can be taken up at different points.
// Both are required, and a start at 0 has to be written out.
struct JobAttach {
  static constexpr std::string_view kTag = "job_attach", kName = "JobAttach",
                                    kWhat = "struct variant Control::JobAttach";
  std::string job_id;
  std::uint64_t from_seq_out = 0;
  std::uint64_t from_seq_err = 0;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobAttach::job_id),
                      field("from_seq_out", &JobAttach::from_seq_out),
                      field("from_seq_err", &JobAttach::from_seq_err)};
  }
  bool operator==(const JobAttach&) const = default;
};
// All seven fields are required, so the array form needs eight elements with the tag.
struct JobAttached {
  static constexpr std::string_view kTag = "job_attached", kName = "JobAttached",
                                    kWhat = "struct variant Control::JobAttached";
  std::string job_id;
  std::uint8_t out_lane = 0;
  std::uint8_t err_lane = 0;
  std::uint64_t next_seq_out = 0;
  std::uint64_t next_seq_err = 0;
  // JobExit has fields of the same names that may be absent. Here they are required, so a 0 in a
  // decoded message was really sent by the peer.
  std::uint64_t truncated_out = 0;
  std::uint64_t truncated_err = 0;
  static constexpr auto fields() {
    return std::tuple{field("job_id", &JobAttached::job_id),
                      field("out_lane", &JobAttached::out_lane),
                      field("err_lane", &JobAttached::err_lane),
                      field("next_seq_out", &JobAttached::next_seq_out),
                      field("next_seq_err", &JobAttached::next_seq_err),
                      field("truncated_out", &JobAttached::truncated_out),
                      field("truncated_err", &JobAttached::truncated_err)};
  }
  bool operator==(const JobAttached&) const = default;
};
struct JobDetach {
  static constexpr std::string_view kTag = "job_detach", kName = "JobDetach",
                                    kWhat = "struct variant Control::JobDetach";
  std::string job_id;
  static constexpr auto fields() { return std::tuple{field("job_id", &JobDetach::job_id)}; }
  bool operator==(const JobDetach&) const = default;
};

// ---- workspaces and fabric (23-36)
struct WorkspaceInit {
  static constexpr std::string_view kTag = "workspace_init", kName = "WorkspaceInit",
                                    kWhat = "struct variant Control::WorkspaceInit";
  // The struct holds no request number. repo, which the other workspace messages carry as well, is
  // the value available to match them by.
  std::string repo;
  static constexpr auto fields() { return std::tuple{field("repo", &WorkspaceInit::repo)}; }
  bool operator==(const WorkspaceInit&) const = default;
};
struct WorkspaceReady {
  static constexpr std::string_view kTag = "workspace_ready", kName = "WorkspaceReady",
                                    kWhat = "struct variant Control::WorkspaceReady";
  std::string repo;
  std::string bare_path;
  static constexpr auto fields() {
    return std::tuple{field("repo", &WorkspaceReady::repo),
                      field("bare_path", &WorkspaceReady::bare_path)};
  }
  bool operator==(const WorkspaceReady&) const = default;
};
// Four required fields are followed by seven that may be cut from the end, which gives 5 to 12
// elements with the tag. To send prepare in the array form, the six optional fields before it have
// to be filled with nil or empty lists.
struct WorkspaceApply {
  static constexpr std::string_view kTag = "workspace_apply", kName = "WorkspaceApply",
                                    kWhat = "struct variant Control::WorkspaceApply";
  std::string repo;
  // Object ids are plain strings in these messages, with no check of length or digits at this
  // level, so validate them before passing them on.
  std::string head_oid;
  std::string tree_oid;
  std::uint64_t client_ts_ms = 0;
  std::optional<std::string> env_render;
  // May be none, unlike head_oid and tree_oid, so a handler has to cope without it.
  std::optional<std::string> commit_oid;
  std::vector<std::string> warm;
  std::vector<ParityProbe> parity;
  std::vector<CacheEnvRow> cache_env;
  // Plain strings, unlike the CacheEnvRow records of cache_env and the pairs of JobSubmit::env;
  // the three lists are not interchangeable.
  std::vector<std::string> jobs_env;
  std::vector<PrepareStep> prepare;
  static constexpr auto fields() {
    return std::tuple{field("repo", &WorkspaceApply::repo),
                      field("head_oid", &WorkspaceApply::head_oid),
                      field("tree_oid", &WorkspaceApply::tree_oid),
                      field("client_ts_ms", &WorkspaceApply::client_ts_ms),
                      field("env_render", &WorkspaceApply::env_render, kMayEndSequence),
                      field("commit_oid", &WorkspaceApply::commit_oid, kMayEndSequence),
                      field("warm", &WorkspaceApply::warm, kMayEndSequence),
                      field("parity", &WorkspaceApply::parity, kMayEndSequence),
                      field("cache_env", &WorkspaceApply::cache_env, kMayEndSequence),
                      field("jobs_env", &WorkspaceApply::jobs_env, kMayEndSequence),
                      field("prepare", &WorkspaceApply::prepare, kMayEndSequence)};
  }
  bool operator==(const WorkspaceApply&) const = default;
};
// The last two fields may be cut from the end, so the array form has 5 to 7 elements with the tag.
struct WorkspaceApplied {
  static constexpr std::string_view kTag = "workspace_applied", kName = "WorkspaceApplied",
                                    kWhat = "struct variant Control::WorkspaceApplied";
  std::string repo;
  std::string tree_id_recomputed;
  std::string head_oid;
  std::string status_porcelain;
  std::optional<std::string> rustc_in_tree;
  // Nothing ties the number of answers to the number of probes in WorkspaceApply::parity, and the
  // list is empty when the peer left it out. Compare the sizes before walking both by index.
  std::vector<ParityAnswer> parity;
  static constexpr auto fields() {
    return std::tuple{field("repo", &WorkspaceApplied::repo),
                      field("tree_id_recomputed", &WorkspaceApplied::tree_id_recomputed),
                      field("head_oid", &WorkspaceApplied::head_oid),
                      field("status_porcelain", &WorkspaceApplied::status_porcelain),
                      field("rustc_in_tree", &WorkspaceApplied::rustc_in_tree, kMayEndSequence),
                      field("parity", &WorkspaceApplied::parity, kMayEndSequence)};
  }
  bool operator==(const WorkspaceApplied&) const = default;
};
// Names the repo along with the code, so a refusal can be tied to its workspace even when several
// are in progress.
struct WorkspaceRefused {
  static constexpr std::string_view kTag = "workspace_refused", kName = "WorkspaceRefused",
                                    kWhat = "struct variant Control::WorkspaceRefused";
  std::string repo;
  MachineCode code{};
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{field("repo", &WorkspaceRefused::repo),
                      field("code", &WorkspaceRefused::code),
                      field("reason", &WorkspaceRefused::reason)};
  }
  bool operator==(const WorkspaceRefused&) const = default;
};
struct FabricOffer {
  static constexpr std::string_view kTag = "fabric_offer", kName = "FabricOffer",
                                    kWhat = "struct variant Control::FabricOffer";
  std::string air_id;
  // Required, but an empty list decodes without error, so a handler must be ready for an offer
  // that holds no service.
  std::vector<FabricService> services;
  static constexpr auto fields() {
    return std::tuple{field("air_id", &FabricOffer::air_id),
                      field("services", &FabricOffer::services)};
  }
  bool operator==(const FabricOffer&) const = default;
};
struct FabricAssigned {
  static constexpr std::string_view kTag = "fabric_assigned", kName = "FabricAssigned",
                                    kWhat = "struct variant Control::FabricAssigned";
  std::string air_id;
  std::vector<FabricEntry> bindings;
  // The braces set both ports to 0. Nothing enforces first <= last, so check the order before
  // computing a size; as both ends belong to the band, 4000 to 4009 holds 4009 - 4000 + 1 = 10
  // ports.
  PortBand band{};
  static constexpr auto fields() {
    return std::tuple{field("air_id", &FabricAssigned::air_id),
                      field("bindings", &FabricAssigned::bindings),
                      field("band", &FabricAssigned::band)};
  }
  bool operator==(const FabricAssigned&) const = default;
};
// Has no air_id, unlike FabricOffer and FabricAssigned, so the message alone does not tell which
// offer it answers.
struct FabricRefused {
  static constexpr std::string_view kTag = "fabric_refused", kName = "FabricRefused",
                                    kWhat = "struct variant Control::FabricRefused";
  MachineCode code{};
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{field("code", &FabricRefused::code), field("reason", &FabricRefused::reason)};
  }
  bool operator==(const FabricRefused&) const = default;
};
// Shares its two fields with FabricRelease, and the tag alone tells a peer which of the two is
// meant.
struct FabricUp {
  static constexpr std::string_view kTag = "fabric_up", kName = "FabricUp",
                                    kWhat = "struct variant Control::FabricUp";
  std::string air_id;
  std::vector<std::string> names;
  static constexpr auto fields() {
    return std::tuple{field("air_id", &FabricUp::air_id), field("names", &FabricUp::names)};
  }
  bool operator==(const FabricUp&) const = default;
};
// Carries names without an air_id, unlike FabricUp and FabricRelease. An empty list is valid on
// the wire, and its meaning is up to the handler.
struct FabricStatus {
  static constexpr std::string_view kTag = "fabric_status", kName = "FabricStatus",
                                    kWhat = "struct variant Control::FabricStatus";
  std::vector<std::string> names;
  static constexpr auto fields() { return std::tuple{field("names", &FabricStatus::names)}; }
  bool operator==(const FabricStatus&) const = default;
};
// Uses the same FabricEntry record as Heartbeat::fabric and FabricAssigned::bindings, so a change
// to that record alters the wire form of all three messages.
struct FabricState {
  static constexpr std::string_view kTag = "fabric_state", kName = "FabricState",
                                    kWhat = "struct variant Control::FabricState";
  std::vector<FabricEntry> entries;
  static constexpr auto fields() { return std::tuple{field("entries", &FabricState::entries)}; }
  bool operator==(const FabricState&) const = default;
};
struct FabricRelease {
  static constexpr std::string_view kTag = "fabric_release", kName = "FabricRelease",
                                    kWhat = "struct variant Control::FabricRelease";
  std::string air_id;
  std::vector<std::string> names;
  static constexpr auto fields() {
    return std::tuple{field("air_id", &FabricRelease::air_id),
                      field("names", &FabricRelease::names)};
  }
  bool operator==(const FabricRelease&) const = default;
};
// Has the same single field as WorkspaceInit, so the two differ on the wire by their tag alone.
struct WorkspaceCapture {
  static constexpr std::string_view kTag = "workspace_capture", kName = "WorkspaceCapture",
                                    kWhat = "struct variant Control::WorkspaceCapture";
  std::string repo;
  static constexpr auto fields() { return std::tuple{field("repo", &WorkspaceCapture::repo)}; }
  bool operator==(const WorkspaceCapture&) const = default;
};
// commit_oid is required here but optional in WorkspaceApply, so a value can be copied from here
// to there directly, while the other direction needs a presence test.
struct WorkspaceCaptured {
  static constexpr std::string_view kTag = "workspace_captured", kName = "WorkspaceCaptured",
                                    kWhat = "struct variant Control::WorkspaceCaptured";
  std::string repo;
  std::string commit_oid;
  std::string tree_oid;
  std::string head_oid;
  static constexpr auto fields() {
    return std::tuple{field("repo", &WorkspaceCaptured::repo),
                      field("commit_oid", &WorkspaceCaptured::commit_oid),
                      field("tree_oid", &WorkspaceCaptured::tree_oid),
                      field("head_oid", &WorkspaceCaptured::head_oid)};
  }
  bool operator==(const WorkspaceCaptured&) const = default;
};

// ---- roster and gate (37-39)
struct RosterQuery {
  static constexpr std::string_view kTag = "roster_query", kName = "RosterQuery",
                                    kWhat = "struct variant Control::RosterQuery";
  // An empty table as in JobList, so the array form is the tag alone.
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const RosterQuery&) const = default;
};
struct Roster {
  static constexpr std::string_view kTag = "roster", kName = "Roster",
                                    kWhat = "struct variant Control::Roster";
  // Has no presence mark: a roster without members is sent as an empty list, not as a message
  // without the field.
  std::vector<RosterEntry> members;
  static constexpr auto fields() { return std::tuple{field("members", &Roster::members)}; }
  bool operator==(const Roster&) const = default;
};
/// The relay's preface for a hardened member's connection, ahead of hello.
struct Gate {
  static constexpr std::string_view kTag = "gate", kName = "Gate",
                                    kWhat = "struct variant Control::Gate";
  // A map may be as short as {"t": "gate"}, but the array form needs a second element, nil when
  // there is no member. None and an empty name are different values.
  std::optional<std::string> member;
  static constexpr auto fields() {
    return std::tuple{field("member", &Gate::member, kMayBeMissing)};
  }
  bool operator==(const Gate&) const = default;
};

// ---- the daemon's state at this moment (40-41)
/// A machine-local verb asks the daemon what it would write in its status snapshot now.
struct StatusQuery {
  static constexpr std::string_view kTag = "status_query", kName = "StatusQuery",
                                    kWhat = "struct variant Control::StatusQuery";
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const StatusQuery&) const = default;
};
/// The answer: the text worker_runtime.json would hold, made at the moment of the question.
struct Status {
  static constexpr std::string_view kTag = "status", kName = "Status",
                                    kWhat = "struct variant Control::Status";
  // Travels as one string that the codec does not look into, so a malformed snapshot shows up only
  // when the receiver parses it.
  std::string snapshot;
  static constexpr auto fields() { return std::tuple{field("snapshot", &Status::snapshot)}; }
  bool operator==(const Status&) const = default;
};

/// One control message. The alternative's index is the wire index.
using Control = std::variant<
    Hello, Welcome, Error, Ping, Pong, Heartbeat, SetAdmission, AdmissionChanged,    // 0-7
    JobSubmit, JobQueued, JobDequeued, JobStopAll, JobAccepted, JobRejected,         // 8-13
    JobStdinEof, JobResize, JobCancel, JobExit, JobList, JobListed, JobAttach,       // 14-20
    JobAttached, JobDetach, WorkspaceInit, WorkspaceReady, WorkspaceApply,           // 21-25
    WorkspaceApplied, WorkspaceRefused, FabricOffer, FabricAssigned, FabricRefused,  // 26-30
    FabricUp, FabricStatus, FabricState, FabricRelease, WorkspaceCapture,            // 31-35
    WorkspaceCaptured, RosterQuery, Roster, Gate, StatusQuery, Status>;              // 36-41

// Derived from the variant, so the tag, name and reader arrays change size along with it.
inline constexpr std::size_t kControlVariants = std::variant_size_v<Control>;
// Stops the build when a message is added or removed until the number is changed as well. New
// messages belong at the end of the variant: one inserted before Gate would move Gate from index
// 39 to 40 and shift everything after it.
static_assert(kControlVariants == 42);

/// The tag of wire index `index` ("hello" ... "status"); empty past 41.
std::string_view control_tag(std::size_t index);
/// The name error texts use for wire index `index` ("Hello" ... "Status"); empty past 41.
std::string_view control_name(std::size_t index);
/// The wire index of a tag, compared byte for byte; none for any other text.
std::optional<std::size_t> control_index(std::string_view tag);
/// The tag of the message's own variant.
std::string_view control_tag(const Control& message);

/// Appends the message's map form: {"t": tag, every field in declaration order}, absent optional
/// values as nil with their keys kept. Fails only by running out of memory (std::bad_alloc).
void write_control(const Control& message, std::vector<std::uint8_t>& out);
// Starts from an empty buffer and uses the appending overload, which is the one to call for adding
// a message to bytes already collected.
std::vector<std::uint8_t> write_control(const Control& message);

/// The nesting limit every connection reads control payloads with.
inline constexpr std::size_t kControlDepthLimit = 1024;

/// Reads the first MessagePack value of one lane-0 payload as a control message, from its map or
/// its array form; bytes after that value are not looked at. On failure the text is the one line
/// the peer's fault is reported with (without any "control decode failed: " prefix).
tl::expected<Control, std::string> read_control(std::span<const std::uint8_t> payload,
                                                std::size_t depth_limit = kControlDepthLimit);

}  // namespace merovane::proto::control
