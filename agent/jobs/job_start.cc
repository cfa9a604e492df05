#include "agent/jobs/job_start.h"
#include "agent/jobs/log_target.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "agent/jobs/descriptor_reserve.h"
#include "agent/jobs/job_files.h"
#include "agent/jobs/spawn.h"
#include "core/fs/remove_tree.h"
#include "core/sync/blocking.h"
#include "core/sys/error.h"
#include "core/sys/process.h"
#include "core/text/escape.h"
#include "core/log/log.h"
#include "proto/json_writer.h"

namespace merovane::agent::jobs {
namespace {

using proto::error::MachineCode;
using proto::jobs::Note;


tl::unexpected<StartRefusal> refuse(MachineCode code, std::string message) {
  return tl::unexpected(StartRefusal{code, std::move(message)});
}

/// Where a job's pumps and waiter run: the daemon's runtime, or, for a table without one (tools,
/// tests), a runtime thread of the job's own that ends with its last task.
struct JobRuntime {
  asio::any_io_executor ex;
  std::shared_ptr<asio::io_context> own;

  static JobRuntime for_table(const JobTable& table) {
    if (auto ex = table.executor()) return {*ex, nullptr};
    auto io = std::make_shared<asio::io_context>(1);
    return {io->get_executor(), io};
  }
  /// Runs the job's own runtime once its tasks are spawned (run() would return at once before).
  void run() {
    if (!own) return;
    std::thread([io = own] { core::telemetry::run_guarded([&] { io->run(); }); }).detach();
  }
};

/// Takes back what a refused start made in the job's directory, unless disarmed (dir cleared)
/// once the process runs.
struct RefusedStartCleanup {
  explicit RefusedStartCleanup(std::shared_ptr<const JobDir> d) : dir(std::move(d)) {}
  RefusedStartCleanup(const RefusedStartCleanup&) = delete;
  RefusedStartCleanup& operator=(const RefusedStartCleanup&) = delete;
  ~RefusedStartCleanup() {
    if (dir) dir->discard();
  }
  std::shared_ptr<const JobDir> dir;
};

/// Writes `meta.json`, trying again with growing pauses while the process has no descriptor to
/// spare, for at most the table's start record patience (the start holds a pool thread
/// meanwhile).
core::sys::SysResult<void> store_start_record(const JobTable& table, const JobDir& dir,
                                              const std::string& bytes) {
  const auto give_up =
      std::chrono::steady_clock::now() + table.record_timings.start_record_patience;
  std::chrono::milliseconds pause{5};
  for (;;) {
    auto stored = table.write_record ? table.write_record(dir, kMetaFile, bytes)
                                     : dir.replace(kMetaFile, bytes);
    if (stored || !is_descriptor_shortage(stored.error()) ||
        std::chrono::steady_clock::now() + pause > give_up) {
      return stored;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

/// Ends the process of a start that is refused after its spawn, and reaps it. Its wrapper never
/// got its go: nothing of the job ran.
void stop_unrecorded(core::sys::Child& child, std::string_view job_id) {
  (void)child.signal_group(SIGCONT);  // one born frozen takes the kill all the same
  (void)child.signal_group(SIGKILL);
  if (auto reaped = child.wait(core::sys::Reap::now); !reaped) {
    MV_WARN(kTarget, "cannot reap the process of a refused start",
            {{"job", job_id}, {"error", reaped.error().text()}});
    child.detach();
  }
}

/// The spool `name` of the job's directory. A process an earlier run left behind may put a
/// tree under the name again after the directory was cleared: it goes aside too, a few times at
/// most, and then the start is refused rather than wait for its removal.
core::sys::SysResult<std::shared_ptr<Spool>> fresh_spool(const JobDir& dir, std::string_view name,
                                                         std::uint64_t cap) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    auto spool = Spool::create_at(dir.fd(), dir.path() / name, cap);
    if (spool || spool.error().code != Spool::kSpoolTreeError || attempt == kTries) return spool;
    if (auto cleared = dir.clear(name); !cleared) return tl::unexpected(cleared.error());
  }
}

struct Entered {
  std::shared_ptr<JobEntry> entry;
  bool fresh = false;
  /// Started held (the worker was cooling): its wrapper waits stopped for a continue.
  bool held = false;
};

/// Steps up to the insertion into the table, under the caller's claim of the id.
tl::expected<Entered, StartRefusal> enter_job(JobTable& table, std::string_view job_id,
                                              const StartRequest& request,
                                              std::optional<TreeGuard>& tree_guard,
                                              PoolLease& lease) {
  if (auto known = table.get(job_id)) return Entered{std::move(known), false};
  // Held until the entry is in the table or what the start made is taken back: an exit waits
  // for it, so no directory is left without its record.
  StartGate::Pass pass = table.start_gate.enter();
  // Every refusal from here on takes back what the start (and its caller) made.
  RefusedStartCleanup cleanup(request.dir);
  // A closed gate (an empty pass) is refused here, by the flags' check of the gate, before the
  // program is looked for or anything is made.
  if (auto closed = flags_refusal(table)) return tl::unexpected(std::move(*closed));
  if (request.argv.empty()) return refuse(MachineCode::internal, "empty argv");
  if (auto bad = job_id_refusal(job_id)) return tl::unexpected(std::move(*bad));
  // A program that cannot run gets one answer, in a pipe as on a terminal, before anything of the
  // job is made or started. A job with preparers is left to its wrapper: a preparer may make it.
  if (!request.prepare || request.prepare->steps.empty()) {
    SpawnSpec probe;
    probe.argv = request.argv;
    probe.cwd = request.cwd;
    probe.env = request.env;
    if (auto bad = unrunnable_program(probe)) {
      return refuse(MachineCode::cap_missing, core::text::escape_controls(*bad));
    }
  }

  // Held from here on: every file of the job is written through this descriptor, so a job that
  // swaps its directory for a link to another job's cannot have that one written.
  std::shared_ptr<const JobDir> job_dir = request.dir;
  if (!job_dir) {
    auto opened = table.open_job_dir(job_id);
    if (!opened) return refuse(MachineCode::internal, "job directory: " + opened.error().text());
    job_dir = std::make_shared<const JobDir>(std::move(*opened));
    cleanup.dir = job_dir;
  }
  const std::filesystem::path& dir = job_dir->path();
  // A re-run of the id: the last run's records must not stand for this run (a restart would
  // take its exit.json for this run's result), nor its output for this run's. A tree there
  // goes aside at once, so no start waits for its removal.
  for (std::string_view record :
       {kExitFile, kExitRoomFile, kMetaFile, kOutLog, kErrLog, kStopMarkFile, kStopRoomFile}) {
    if (auto cleared = job_dir->clear(record); !cleared) {
      return refuse(MachineCode::internal, "job directory: " + cleared.error().text());
    }
  }
  auto out = fresh_spool(*job_dir, kOutLog, table.spool_cap);
  if (!out) return refuse(MachineCode::internal, "spool: " + out.error().text());
  auto err = fresh_spool(*job_dir, kErrLog, table.spool_cap);
  if (!err) return refuse(MachineCode::internal, "spool: " + err.error().text());

  const std::string cookie = fmt::format("{}-{}", job_id, unix_now_ms());

  std::optional<std::string> prepare_path;
  if (request.prepare && !request.prepare->steps.empty()) {
    if (auto bad = prepare_spec_name_error(*request.prepare)) {
      return refuse(MachineCode::internal, "preparers: " + *bad);
    }
    const std::filesystem::path path = dir / kPrepareFile;
    if (auto written = job_dir->replace(kPrepareFile, write_prepare_spec(*request.prepare));
        !written) {
      return refuse(MachineCode::internal, "preparers: " + written.error().text());
    }
    prepare_path = path.string();
  }

  // Born while cooling: held before it runs, so a quick job cannot end before its freeze.
  const bool held = table.cooling.load();
  // Nothing of the job runs before its start record has landed: a start refused for the record
  // has run nothing, and a client may safely try it again.
  const SpawnSpec spec{table.exe(), request.argv, request.cwd,    request.env, cookie,
                       prepare_path, table.job_umask, held, /*await_go=*/true};
  auto spawned = request.pty ? spawn_pty_job(spec, request.pty->cols, request.pty->rows)
                             : spawn_pipe_job(spec);
  if (!spawned) return refuse(MachineCode::internal, "spawn failed: " + spawned.error().text());
  const std::uint64_t started_at_ms = unix_now_ms();

  JobMeta meta;
  meta.air_id = request.air_id;
  meta.argv0 = request.argv.front();
  meta.client = request.client;
  meta.cookie = cookie;
  meta.job_id = std::string(job_id);
  meta.leader_start = spawned->leader_start;
  meta.member = request.member;
  meta.pgid = spawned->pgid;
  meta.pid = static_cast<std::uint32_t>(spawned->pid);
  meta.started_at_ms = started_at_ms;
  if (auto stored = store_start_record(table, *job_dir, job_meta_json(meta)); !stored) {
    // A job nobody could recognise after a restart is not started at all (a later daemon would
    // tell it as one that died with its predecessor, and a client would run it twice): its
    // wrapper goes without its go, and the client hears why. A descriptor shortage passes, a
    // full disk may be given room: a later try may start.
    spawned->go.reset();
    stop_unrecorded(*spawned->child, job_id);
    return refuse(MachineCode::transient,
                  fmt::format("start record: {} - the job did not run; send it again",
                              stored.error().text()));
  }
  // The rooms of its exit record and its stop mark are taken before the job runs: a disk that
  // fills meanwhile cannot deny the end a client is told, nor a stop's word on a job it left.
  struct Room {
    std::string_view name;
    std::size_t size;
    std::string_view what;
    core::sys::SysResult<RecordRoom> made = tl::unexpected(core::sys::SysError{});
  };
  Room rooms[] = {{kExitRoomFile, kExitRoomBytes, "exit record"},
                  {kStopRoomFile, kStopRoomBytes, "stop mark"}};
  for (Room& r : rooms) {
    r.made = job_dir->reserve(r.name, r.size);
    if (r.made) continue;
    spawned->go.reset();
    stop_unrecorded(*spawned->child, job_id);
    return refuse(MachineCode::transient,
                  fmt::format("start record: no room for its {}: {} - the job did not run; send "
                              "it again",
                              r.what, r.made.error().text()));
  }
  if (table.start_gate.closed()) {
    // The daemon is ending: a job let go now would run with no one to tell of it.
    spawned->go.reset();
    stop_unrecorded(*spawned->child, job_id);
    return tl::unexpected(*restarting_refusal(table));
  }
  cleanup.dir.reset();  // started: what the start made is the job's
  // A wrapper that is gone already (killed from outside) shows in the job's end.
  (void)let_go(spawned->go);

  JobRuntime runtime = JobRuntime::for_table(table);
  std::vector<std::shared_ptr<OutputPump>> pumps;
  std::shared_ptr<core::sys::UniqueFd> pty;
  if (request.pty) {
    // The pump reads its own copy of the controller side, so the entry's copy can be dropped or
    // used for window sizes independently of it.
    core::sys::UniqueFd reading(::fcntl(spawned->pty->get(), F_DUPFD_CLOEXEC, 0));
    if (reading) {
      pty = spawned->pty;
    } else {
      MV_WARN(kTarget, "no second handle on the job's terminal - window size changes are off",
              {{"job", job_id}, {"error", core::sys::errno_text(errno)}});
      reading = std::move(*spawned->pty);
    }
    pumps.push_back(OutputPump::start(runtime.ex, std::move(reading), *out));
    (*err)->finish();  // nothing ever writes a terminal job's err.log
  } else {
    pumps.push_back(OutputPump::start(runtime.ex, std::move(spawned->out), *out));
    pumps.push_back(OutputPump::start(runtime.ex, std::move(spawned->err), *err));
  }

  auto entry = std::make_shared<JobEntry>();
  entry->job_id = std::string(job_id);
  entry->argv0 = request.argv.front();
  entry->leader_start = spawned->leader_start;
  entry->client = request.client;
  entry->fabric_requires = request.fabric_requires;
  entry->repo = request.repo;
  entry->air_id = request.air_id;
  entry->member = request.member;
  entry->out = *out;
  entry->err = *err;
  entry->started_at_ms = started_at_ms;
  entry->pid = static_cast<std::uint32_t>(spawned->pid);
  entry->pgid = spawned->pgid;
  entry->process = spawned->child;
  entry->submitted_detached = request.detach;
  entry->stop_room = std::move(*rooms[1].made);

  if (pty) {
    std::lock_guard lock(entry->pty_mu);
    entry->pty = std::move(pty);
  }

  WaiterInput input;
  input.child = spawned->child;
  input.pumps = std::move(pumps);
  input.tree_guard = std::move(tree_guard);
  input.lease = std::move(lease);
  input.entry = entry;
  input.dir = std::move(job_dir);
  input.store.room = std::move(*rooms[0].made);
  input.store.held = table.held_records;
  input.store.write = table.write_record;
  input.store.first_retry = table.record_timings.exit_retry;
  input.store.retry_max = table.record_timings.exit_retry_max;
  input.exit_sender = entry->outcome;
  input.started_at_ms = started_at_ms;
  input.ended = table.state_changed;
  input.running_changed = table.running_changed;
  // The waiter races its pumps' end against a grace timer: on its own strand, the two
  // completions never run at once.
  asio::co_spawn(asio::make_strand(runtime.ex), job_waiter(std::move(input)), core::telemetry::log_panics());
  runtime.run();

  table.insert(entry);
  if (table.running_changed) table.running_changed->notify();
  return Entered{std::move(entry), true, held};
}

}  // namespace

std::optional<StartRefusal> restarting_refusal(JobTable& table) {
  // Sequentially consistent, as the drain's store: see TasksInFlight.
  if (!table.restarting.load(std::memory_order_seq_cst) && !table.start_gate.closed()) {
    return std::nullopt;
  }
  return StartRefusal{MachineCode::admission_paused,
                      "worker is restarting (drain): finishing running jobs, accepting none"};
}

std::optional<StartRefusal> flags_refusal(JobTable& table) {
  if (table.degraded.load()) {
    return StartRefusal{MachineCode::admission_paused,
                        "worker is DEGRADED after an unkillable job; refusing new work"};
  }
  if (auto stopping = restarting_refusal(table)) return stopping;
  if (table.is_draining()) {
    return StartRefusal{
        MachineCode::admission_paused,
        "worker is draining (admission off): finishing running jobs, accepting none"};
  }
  // A job started now would be recorded where no later daemon of the home looks.
  if (std::optional<std::string> gone = table.state_gone()) {
    return StartRefusal{MachineCode::internal,
                        fmt::format("{}; running jobs finish, no new one starts", *gone)};
  }
  return std::nullopt;
}

std::optional<StartRefusal> descriptor_refusal(JobTable& table) {
  auto full = DescriptorReserve::process().admit(table.running_count());
  if (!full) return std::nullopt;
  // The shortage passes as running jobs end: a code a client tries again on.
  return StartRefusal{MachineCode::transient, std::move(*full)};
}

std::optional<StartRefusal> job_id_refusal(std::string_view job_id) {
  if (core::fs::is_plain_name(job_id)) return std::nullopt;
  std::string quoted;
  proto::append_json_string(quoted, job_id);
  return StartRefusal{MachineCode::internal,
                      fmt::format("job id {} cannot name a job directory - use an id that is not "
                                  "empty, \".\" or \"..\" and holds no \"/\" or NUL",
                                  quoted)};
}

Note cooling_note() {
  Note n;
  n.code = MachineCode::cooling;
  n.key = "thermal";
  n.headline = "this worker is cooling - your job starts frozen";
  n.detail = "it resumes on its own when the machine cools; nothing is lost";
  return n;
}

Note background_note() {
  Note n;
  n.code = MachineCode::background;
  n.key = "band";
  n.headline = "your job starts in the background band - the machine's own person has the foreground";
  n.detail = "it gets the cores back when they are idle";
  return n;
}

void demote_job_group(std::shared_ptr<core::sys::Child> process) {
  if (!process) return;
  core::sync::post_blocking([process] {
    auto set = process->set_group_priority(19);
    if (set) return;
    MV_WARN(kTarget, "born-demoted banding incomplete",
            {{"pgid", static_cast<std::int64_t>(process->pgid())},
             {"moved", 0},
             {"failed", 1},
             {"error", set.error().text()}});
  });
}

StartOutcome start_job(JobTable& table, std::string_view job_id, const StartRequest& request,
                       std::optional<TreeGuard> tree_guard, PoolLease lease) {
  JobTable::StartClaim claim = table.claim_start_blocking(job_id);
  return start_job(table, std::move(claim), request, std::move(tree_guard), std::move(lease));
}

StartOutcome start_job(JobTable& table, JobTable::StartClaim claim, const StartRequest& request,
                       std::optional<TreeGuard> tree_guard, PoolLease lease) {
  std::shared_ptr<JobEntry> entry;
  bool held = false;
  {
    JobTable::StartClaim claimed = std::move(claim);
    auto entered = enter_job(table, claimed.job_id(), request, tree_guard, lease);
    if (!entered) return tl::unexpected(std::move(entered.error()));
    if (!entered->fresh) return StartedJob{{}, std::move(entered->entry), false};
    entry = std::move(entered->entry);
    held = entered->held;
  }
  StartedJob started{{}, entry, true};
  if (table.cooling.load()) {
    if (entry->process) {
      auto sent = entry->process->signal_group(SIGSTOP);
      if (!sent && sent.error().code != ESRCH) {
        MV_WARN(kTarget, "cannot freeze a job born while cooling",
                {{"job", entry->job_id}, {"error", sent.error().text()}});
      }
    }
    entry->frozen.store(true);
    started.notes.push_back(cooling_note());
    // A thaw that ran between the look at the flag and the freeze missed this job (one that
    // comes after this second look finds it frozen): it is thawed here instead.
    if (!table.cooling.load() && entry->frozen.exchange(false) && entry->process) {
      (void)entry->process->signal_group(SIGCONT);
    }
  } else if (held && entry->process) {
    // Cooled between the spawn and now, perhaps before the thaw could see this job: let it go.
    (void)entry->process->signal_group(SIGCONT);
  }
  if (table.background.load()) {
    demote_job_group(entry->process);
    started.notes.push_back(background_note());
  }
  return started;
}

std::optional<asio::any_io_executor> JobTable::executor() const {
  std::lock_guard lock(executor_mu_);
  return executor_;
}

namespace {

/// A plain thread waiting for a claim.
class FulfilOnWake final : public core::sync::Waiter {
 public:
  explicit FulfilOnWake(std::promise<void> granted) : granted_(std::move(granted)) {}
  void wake() override { granted_.set_value(); }

 private:
  std::promise<void> granted_;
};

}  // namespace

/// Queues the suspended task for the id's claim, or resumes it at once when the id came free
/// between its first look and now.
struct JobTable::ClaimInitiation {
  JobTable* table;
  const std::string* job_id;
  template <class Handler>
  void operator()(Handler handler) const {
    std::unique_ptr<core::sync::Waiter> waiter =
        std::make_unique<core::sync::HandlerWaiter<Handler>>(std::move(handler));
    if (table->claim_or_queue(*job_id, waiter)) waiter->wake();
  }
};

bool JobTable::claim_or_queue(const std::string& job_id,
                              std::unique_ptr<core::sync::Waiter>& waiter) {
  std::lock_guard lock(claims_mu_);
  auto [it, fresh] = claims_.try_emplace(job_id);
  if (fresh) return true;
  it->second.push_back(std::move(waiter));
  return false;
}

asio::awaitable<JobTable::StartClaim> JobTable::claim_start(std::string job_id) {
  bool claimed = false;
  {
    std::lock_guard lock(claims_mu_);
    claimed = claims_.try_emplace(job_id).second;
  }
  if (!claimed) {
    // Handed over by the holder's release; nothing to look at again once resumed.
    ClaimInitiation init{this, &job_id};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init,
                                                                           asio::use_awaitable);
  }
  co_return StartClaim(this, std::move(job_id));
}

JobTable::StartClaim JobTable::claim_start_blocking(std::string_view job_id) {
  std::string id(job_id);
  std::promise<void> granted;
  std::future<void> handed = granted.get_future();
  std::unique_ptr<core::sync::Waiter> waiter = std::make_unique<FulfilOnWake>(std::move(granted));
  if (!claim_or_queue(id, waiter)) handed.wait();
  return StartClaim(this, std::move(id));
}

std::optional<JobTable::StartClaim> JobTable::try_claim_start(std::string_view job_id) {
  std::string id(job_id);
  {
    std::lock_guard lock(claims_mu_);
    if (!claims_.try_emplace(id).second) return std::nullopt;
  }
  return StartClaim(this, std::move(id));
}

JobTable::StartClaim::StartClaim(StartClaim&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)) {}

JobTable::StartClaim& JobTable::StartClaim::operator=(StartClaim&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

JobTable::StartClaim::~StartClaim() { release(); }

void JobTable::StartClaim::release() {
  JobTable* table = std::exchange(table_, nullptr);
  if (table == nullptr) return;
  std::unique_ptr<core::sync::Waiter> next;
  {
    std::lock_guard lock(table->claims_mu_);
    auto it = table->claims_.find(id_);
    if (it == table->claims_.end()) return;
    if (it->second.empty()) {
      table->claims_.erase(it);
    } else {
      // The claim passes straight to the first waiter: the id stays claimed throughout.
      next = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (next) next->wake();
}

}  // namespace merovane::agent::jobs
