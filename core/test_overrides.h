#pragma once
// The programs' test-only environment overrides, all in one place. Each shortens a long wait or
// stands in for something this machine lacks (sensors, rustc, a failing pool), so that tests
// and the demo run the real binaries without sleeping for the real minutes. None is meant for
// a production run; every one is read once where its program starts the part it tunes (the
// simulations on every use), and an unset variable leaves the program's own default.
//
//   auto period = core::test_override_ms(core::test_env::kWsParkMs, std::chrono::seconds(30));
//
// Not test-only, and so read where they belong rather than here: MEROVANE_HOME (the home,
// core/paths.h), MEROVANE_LOG (the log filter, core/log), _MEROVANE_SAFEGUARD (the fleet-job
// marker, core/paths.h), MEROVANE_JOB_COOKIE (given to every job, agent/jobs/spawn.cc),
// MEROVANE_GATE_MEMBER (from `gate` to its relay, agent/relay), MEROVANE_SSH_RIDE_ONLY (a dial
// only rides an existing ssh master, core/wire/dial.h), and the menu-bar app's MEROVANE_COORD_SOCKET,
// MEROVANE_SETTINGS_SUITE, MEROVANE_UI_TESTING, MEROVANE_DISABLE_UPDATER, MEROVANE_NO_LOGIN_ITEM,
// MEROVANE_OPEN_SECTION and MEROVANE_OPEN_MACHINE (menubar/).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace merovane::core {

namespace test_env {

// Waits of every program.

/// How long a wait on a lock file (state.json's, config.toml's, the wall's, the ceremony's, the
/// coordinator's runtime and install locks, ...) lasts before it gives up naming the holder.
/// Milliseconds, default 10000. Read by core/fs/file_lock.cc.
inline constexpr const char* kLockWaitMs = "MEROVANE_LOCK_WAIT_MS";
/// How long a verb waits on a held lock before it says so on standard error. Milliseconds,
/// default 1000. Read by core/fs/file_lock.cc.
inline constexpr const char* kLockNoticeMs = "MEROVANE_LOCK_NOTICE_MS";

// Waits of `merovaned serve`, in milliseconds unless named otherwise.

/// Period of the fabric-lost watch, which stops jobs whose fabric services went down.
/// Milliseconds, default 30000, at least 100 and at most a year. Read by `merovaned serve`
/// (agent/serve/fabric_loops.cc).
inline constexpr const char* kFabricSweepMs = "MEROVANE_FABRIC_SWEEP_MS";
/// Period of the warm-cache garbage collection loop. Milliseconds, default 300000, at least 100
/// and at most a year. Read by `merovaned serve` (agent/serve/gc_loop.cc).
inline constexpr const char* kGcPeriodMs = "MEROVANE_GC_PERIOD_MS";
/// How long a workspace task waits for a pool's exclusive lease before it is refused.
/// Milliseconds, default 600000. Read by `merovaned serve` (agent/serve/workspace_tasks.cc).
inline constexpr const char* kWsLeaseWaitMs = "MEROVANE_WS_LEASE_WAIT_MS";
/// How long the git runs of one workspace task may take (a capture's runs together, each run of
/// the others) before git is killed and the task refused. Milliseconds, default 600000. Read by
/// `merovaned serve` (agent/serve/workspace_tasks.cc).
inline constexpr const char* kWsGitDeadlineMs = "MEROVANE_WS_GIT_DEADLINE_MS";
/// How long a dequeued job's pool reservation is kept for its client. Milliseconds, default
/// 30000. Read by `merovaned serve` (agent/serve/pool_queue.cc).
inline constexpr const char* kWsParkMs = "MEROVANE_WS_PARK_MS";
/// Grace before a job whose connection went away without detaching it is stopped.
/// Milliseconds, default 180000. Read by `merovaned serve` (agent/serve/orphan_watch.cc).
inline constexpr const char* kOrphanGraceMs = "MEROVANE_ORPHAN_GRACE_MS";
/// The SIGTERM drain's limit: how long the daemon waits for running jobs before it exits.
/// Seconds, default 110. Read by `merovaned serve` (agent/serve/sigterm_drain.cc).
inline constexpr const char* kExitGraceS = "MEROVANE_EXIT_GRACE_S";
/// How many bytes of log lines wait for a standard output that takes none before further lines
/// are dropped (and counted). Bytes, default 1048576. Read by `merovaned serve`
/// (agent/entry.cc).
inline constexpr const char* kLogQueueBytes = "MEROVANE_LOG_QUEUE_BYTES";
/// The fabric port band, "low-high" with low below high, in place of `[fabric] band` of
/// config.toml (and of the band derived from MEROVANE_HOME, which keeps parallel test homes
/// apart). Ports; anything else is ignored. Read by `merovaned serve` (agent/serve/serve.cc).
inline constexpr const char* kFabricBand = "MEROVANE_FABRIC_BAND";
/// Period of the status snapshot (worker_runtime.json) and of the gauges it samples.
/// Milliseconds, default 5000. Read by `merovaned serve` (agent/serve/status_loop.cc).
inline constexpr const char* kStatusPeriodMs = "MEROVANE_STATUS_PERIOD_MS";
/// How often a serving daemon looks whether its run folder and socket are still there (and makes
/// them again when they went). Milliseconds, default 2000, at least 10. Read by `merovaned serve`
/// (agent/serve/serve.cc).
inline constexpr const char* kRunCheckMs = "MEROVANE_RUN_CHECK_MS";
/// Each of the two waits for a job group to die after a SIGKILL, before the daemon calls the
/// group unkillable. Milliseconds, defaults 2000 and 3000 (this value replaces both). Read by
/// `merovaned serve` (agent/serve/serve.cc).
inline constexpr const char* kKillWaitMs = "MEROVANE_KILL_WAIT_MS";

/// How long each of the start-up census's two tries at the login shell's environment may take
/// before the shell (and its process group) is killed and jobs start from the daemon's own
/// environment. Milliseconds, default 20000, at least 1. Read by `merovaned serve`
/// (agent/host/login_env.cc).
inline constexpr const char* kLoginShellMs = "MEROVANE_LOGIN_SHELL_MS";
/// Where the start-up census looks for a CUDA toolkit: directories separated by ":", in place of
/// /usr/local/cuda, /opt/cuda, /usr/lib/cuda and the cuda-* directories of /usr/local and /opt
/// (so that a test decides whether this machine has one). Read by `merovaned serve`
/// (agent/host/census.cc).
inline constexpr const char* kCudaRoots = "MEROVANE_CUDA_ROOTS";

/// The limit of each requirement check a submission runs (a `probe:` program, a shell test, a
/// version command), past which the check is killed and counts as unmet. Milliseconds, default
/// 20000. Read by `merovaned serve` (agent/serve/submit/prepare.cc).
inline constexpr const char* kRequirementCheckMs = "MEROVANE_REQUIREMENT_CHECK_MS";

/// Period of the job janitor's sweep of finished jobs. Milliseconds, default 600000, at least
/// 100. Read by `merovaned serve` (agent/serve/job_janitor.cc).
inline constexpr const char* kJanitorPeriodMs = "MEROVANE_JANITOR_PERIOD_MS";
/// How long the janitor keeps a finished job whose verdict was delivered. Seconds, default 3600
/// (stray directories keep their hour). Read by `merovaned serve` (agent/serve/job_janitor.cc).
inline constexpr const char* kJanitorDeliveredLifeS = "MEROVANE_JANITOR_DELIVERED_LIFE_S";

/// How long a re-attach or a resubmission of a job waits for that job's earlier output to leave
/// the connection (a client that reads slowly) before the attach closes the connection or the
/// resubmission is told to come again. Milliseconds, default 30000. Read by `merovaned serve`
/// (agent/serve/conn_jobs.cc).
inline constexpr const char* kOutputDrainMs = "MEROVANE_OUTPUT_DRAIN_MS";

/// Period of the heartbeats every served connection gets, the first at once. Milliseconds,
/// default 1000, at least 20. Read by `merovaned serve` (agent/serve/session.cc).
inline constexpr const char* kHeartbeatMs = "MEROVANE_HEARTBEAT_MS";

/// Pause of the accept loop after a failed accept on `merovaned.sock` (out of descriptors, say).
/// Milliseconds, default 100, at least 1. Read by `merovaned serve` (agent/serve/serve.cc).
inline constexpr const char* kAcceptRetryMs = "MEROVANE_ACCEPT_RETRY_MS";
/// "1": `merovaned serve` runs no accept loop: connections wait in the socket's queue until the
/// drain's last intake takes them (agent/serve/serve.cc).
inline constexpr const char* kAcceptOnlyAtTheEnd = "MEROVANE_ACCEPT_ONLY_AT_THE_END";
/// "1": `merovaned serve`'s census publishes only once a stop's last answers wait for a
/// connection's opening (at most 10 s after the census), so that the opening outlasts the stop's
/// start and no welcome leaves unless it is waited for (agent/serve/serve.cc).
inline constexpr const char* kCensusAfterLastAnswers = "MEROVANE_CENSUS_AFTER_LAST_ANSWERS";

/// How long a job start keeps trying to store its start record (meta.json) while the daemon has
/// no descriptor to spare, before it refuses the start. Milliseconds, default 2000. Read by
/// `merovaned serve` (agent/jobs/job_table.cc).
inline constexpr const char* kStartRecordPatienceMs = "MEROVANE_START_RECORD_PATIENCE_MS";
/// The first pause before an exit record that met a descriptor shortage is tried again; each
/// later pause doubles, up to MEROVANE_RECORD_RETRY_MAX_MS. Milliseconds, default 10. Read by
/// `merovaned serve` (agent/jobs/job_table.cc).
inline constexpr const char* kRecordRetryMs = "MEROVANE_RECORD_RETRY_MS";
/// The longest pause between two tries of such an exit record. Milliseconds, default 500. Read
/// by `merovaned serve` (agent/jobs/job_table.cc).
inline constexpr const char* kRecordRetryMaxMs = "MEROVANE_RECORD_RETRY_MAX_MS";
/// A FIFO that `merovaned serve` reads to its end once its log writer runs, before anything of
/// the serving is made: a test signals a daemon held in its first moments. A path; unset, or
/// anything but a FIFO there, holds nothing. Read by agent/entry.cc (`pass_test_gate`).
inline constexpr const char* kStartGate = "MEROVANE_START_GATE";
/// The size cap of every job's spools (`out.log`, `err.log`), in place of 256 MiB, so that a
/// test job runs past it with a few kilobytes. Bytes, at least 1 and at most 256 MiB; anything
/// else keeps the cap. Read by `merovaned serve` (agent/serve/serve.cc).
inline constexpr const char* kSpoolCapBytes = "MEROVANE_SPOOL_CAP_BYTES";
/// A FIFO that the remover of leftovers moved aside from job directories reads to its end
/// before its first removal: a test holds the removal there while it looks at what starts do
/// meanwhile. A path; unset, or anything but a FIFO there, holds nothing. Read by `merovaned
/// serve` (agent/jobs/leftovers.cc).
inline constexpr const char* kLeftoverGate = "MEROVANE_LEFTOVER_GATE";

/// A FIFO that `exec-shim` reads to its end once it records the stops sent to its group, before
/// it starts the job's command: a test sends a stop there. A path; unset, or anything but a FIFO
/// there, holds nothing. Read by agent/jobs/shim_core.cc.
inline constexpr const char* kShimGate = "MEROVANE_SHIM_GATE";

// Limits of the daemon's short-lived verbs.

/// How long `merovaned pause` (the stop-all client) waits for the daemon's answer to its hello.
/// Milliseconds, positive, default 10000. Read by agent/verbs/stop_all_client.cc.
inline constexpr const char* kStopAllHandshakeMs = "MEROVANE_STOP_ALL_HANDSHAKE_MS";
/// How long each command `merovaned doctor` runs may take. Milliseconds, positive, default
/// 20000. Read by agent/verbs/doctor.cc.
inline constexpr const char* kDoctorCommandMs = "MEROVANE_DOCTOR_COMMAND_MS";

// The repository's wire client.

/// How long `scripts/demo_client.py run` waits, after a job's exit, for more of the output the
/// exit counts before it calls the output short. Milliseconds, default 30000. Read by
/// scripts/demo_client.py.
inline constexpr const char* kClientTailIdleMs = "MEROVANE_CLIENT_TAIL_IDLE_MS";

// The coordinator.

/// "fast" divides every period and limit of `merovane-coordinator` by 20 (the connect,
/// handshake and silence limits and install's wait for the new coordinator's answer stay
/// whole); any other value, or none, keeps them. Read by coord/timing.cc, coord/cli.cc and
/// coord/service_manager.cc.
inline constexpr const char* kCoordTestTiming = "MEROVANE_COORD_TEST_TIMING";
/// The pause between two rollout rounds of `merovane-coordinator serve`, in place of the default
/// (60 s, or 3 s under MEROVANE_COORD_TEST_TIMING=fast). Milliseconds. Read by coord/cli.cc.
inline constexpr const char* kCoordRolloutRoundMs = "MEROVANE_COORD_ROLLOUT_ROUND_MS";
/// The heartbeat age from which a snapshot frame calls a live link "stale", in place of 3 s (also
/// under MEROVANE_COORD_TEST_TIMING=fast). Milliseconds. Read by coord/timing.cc.
inline constexpr const char* kCoordStaleAfterMs = "MEROVANE_COORD_STALE_AFTER_MS";
/// The heartbeat age from which a snapshot frame calls a link "lost" and lists none of its
/// worker's jobs, in place of 15 s (also under MEROVANE_COORD_TEST_TIMING=fast). Milliseconds.
/// Read by coord/timing.cc.
inline constexpr const char* kCoordLostAfterMs = "MEROVANE_COORD_LOST_AFTER_MS";

// Simulations of `merovaned`, for machines without sensors, a console or the tools. Each is
// taken only while MEROVANE_ALLOW_SIMULATE is exactly "1"; the daemon warns that this is never a
// production posture.

/// "1" lets the MEROVANE_SIM_* variables below stand in; anything else, or none, ignores them.
inline constexpr const char* kAllowSimulate = "MEROVANE_ALLOW_SIMULATE";
/// The presence sampler's signals, as "key=value" pieces separated by commas (see
/// agent/presence/simulate.h); empty: the defaults, an idle machine on mains. Read by the
/// presence sampler (agent/presence/simulate.cc).
inline constexpr const char* kSimSignals = "MEROVANE_SIM_SIGNALS";
/// The first line `rustc --version` would print, for the host census and a pool's toolchain
/// probe. Read by agent/host/census.cc and agent/workspace/apply.cc.
inline constexpr const char* kSimRustc = "MEROVANE_SIM_RUSTC";
/// Parity probe answers, "name=answer" pieces separated by ";". Read by
/// agent/workspace/warm.cc.
inline constexpr const char* kSimParity = "MEROVANE_SIM_PARITY";
/// "pool_unhealthy@<path>" or "sync_integrity@<path>": `workspace_apply` of a pool whose work
/// directory lies at or below the path is refused with that code. Read by
/// agent/workspace/apply.cc.
inline constexpr const char* kSimApplyRefuse = "MEROVANE_SIM_APPLY_REFUSE";
/// "1": at SIGTERM every thread of the daemon's runtime is taken for good, as by a runtime that
/// stopped running its tasks, so that only the signal thread can end the drain. Read by
/// `merovaned serve` (agent/serve/sigterm_drain.cc).
inline constexpr const char* kSimDrainWedge = "MEROVANE_SIM_DRAIN_WEDGE";

}  // namespace test_env

/// The largest millisecond override taken (about 31 years): beyond it a timer's deadline could
/// overflow, and it can only be a typo.
inline constexpr std::uint64_t kMaxOverrideMs = 1'000'000'000'000ULL;

/// The variable's value; none when it is unset.
std::optional<std::string_view> test_override_text(const char* name);

/// The variable as an unsigned decimal (one leading "+" allowed); none when it is unset, empty,
/// or anything else (a "-", a unit, a value beyond 64 bits).
std::optional<std::uint64_t> test_override_number(const char* name);

/// The variable as milliseconds (`test_override_number`); `fallback` when that gives none or a
/// value above `kMaxOverrideMs`. The reader of every millisecond override.
std::chrono::milliseconds test_override_ms(const char* name, std::chrono::milliseconds fallback);

/// Reads the FIFO the variable names to its end (its writer decides when the caller goes on);
/// returns at once when it is unset or names anything but a FIFO.
void pass_test_gate(const char* name);

/// True when MEROVANE_ALLOW_SIMULATE is exactly "1" (read on every call).
bool simulations_allowed();

}  // namespace merovane::core
