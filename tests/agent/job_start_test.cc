/*
 * Runs real shell commands through start_job and compares what the caller, the job table and the
 * job's directory show afterwards. In the fixture, start passes a request on and remembers fresh
 * entries for the tear-down, while run also waits until the outcome is published, after which the
 * logs and exit.json can be read without a race. Failures are brought about by swapping parts of
 * the table, such as write_record, or by changing the surroundings, such as a file in the way or a
 * limit on file sizes. The tests on claims and on the start gate use threads and coroutines to
 * force a certain order between starts.
 */
#include "agent/jobs/job_start.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <regex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "core/fs/atomic_file.h"
#include "core/sync/blocking.h"
#include "core/text/clip.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;
namespace fs = std::filesystem;

using testing::eventually;

using testing::file_text;

// The remaining fields keep their defaults, so such a job runs on pipes, without preparers and
// without variables of its own; tests that need more set it on the result.
StartRequest shell(const std::string& script, const fs::path& cwd) {
  StartRequest r;
  r.argv = {"sh", "-c", script};
  r.cwd = cwd;
  r.client = "cli-1";
  return r;
}

/// A job table on a running runtime of two threads. The test process adopts orphans, so the
/// grandchildren of jobs are reaped here and whole groups can be seen to end.
class JobStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(subreaper_.ok());
    // The directory is only named here and not made. MalformedRequestsAreRefusedBeforeTheDisk
    // relies on its absence.
    jobs_dir_ = tree_.path() / "jobs";
    // The first argument is the program that wraps each job. SpoolAndSpawnFailuresAreRefused
    // passes one that does not exist to make the spawn itself fail.
    table_ = std::make_shared<JobTable>(MEROVANED_PATH, jobs_dir_);
    table_->set_executor(io_.get_executor());
    table_->background = false;  // tests that want the band set it
    // Without guard_, run would return at once because there is no work yet, and both threads
    // would be gone before the first job.
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters: the jobs are killed, their ends are waited for, and only then is the loop
    // stopped. Stopping it first would leave no thread to carry out the work that marks an entry
    // as ended.
    for (auto& e : started_) {
      // A negative number signals the whole group, grandchildren included. The test for pgid > 0
      // is needed because a 0 would signal the test's own group.
      if (e->is_running() && e->pgid > 0) ::kill(-e->pgid, SIGKILL);
    }
    for (auto& e : started_) EXPECT_TRUE(eventually([&] { return !e->is_running(); }));
    guard_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
    testing::reap_ended_children();
  }

  StartOutcome start(const std::string& id, const StartRequest& req,
                     std::optional<TreeGuard> guard = std::nullopt, PoolLease lease = {}) {
    // A known id gives back an entry that is already listed, so only fresh ones are added.
    // started_ has no lock, so tests that start jobs from other threads call start_job directly
    // and add the entry themselves.
    StartOutcome out = start_job(*table_, id, req, std::move(guard), std::move(lease));
    if (out && out->fresh) started_.push_back(out->entry);
    return out;
  }

  /// Starts a job that must be accepted and waits for its outcome.
  std::pair<std::shared_ptr<JobEntry>, JobOutcome> run(const std::string& id,
                                                       const StartRequest& req) {
    // A helper that returns a value cannot end the calling test, so a refusal is reported here and
    // gives back a null entry. Callers therefore check the entry before they use it.
    auto out = start(id, req);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    if (!out) return {};
    auto entry = out->entry;
    EXPECT_TRUE(eventually([&] { return entry->outcome->get().has_value(); }));
    // After a timeout there is no outcome, and value_or then gives a default one instead of
    // reading an empty optional.
    return {entry, entry->outcome->get().value_or(JobOutcome{})};
  }

  fs::path dir(const std::string& id) const { return jobs_dir_ / id; }

  testing::Subreaper subreaper_;
  testing::TempDir tree_;
  fs::path jobs_dir_;
  std::shared_ptr<JobTable> table_;
  asio::io_context io_;
  // Declared after io_ because its initialiser takes the executor of io_.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> runners_;
  std::vector<std::shared_ptr<JobEntry>> started_;
};

TEST_F(JobStartTest, PipeJobKeepsItsOutputAndExit) {
  auto [entry, outcome] =
      run("j1", shell(R"(printf 'out\000put\n'; printf 'err line' >&2; exit 3)", tree_.path()));
  ASSERT_TRUE(entry);
  // The length is given because the text holds a NUL, where a plain literal would end: 3 + 1 + 3 +
  // 1 = 8 bytes. The error text happens to be 8 bytes long too.
  EXPECT_EQ(file_text(dir("j1") / "out.log"), std::string("out\0put\n", 8));
  EXPECT_EQ(file_text(dir("j1") / "err.log"), "err line");
  EXPECT_EQ(entry->out->written.load(), 8u);
  EXPECT_EQ(entry->err->written.load(), 8u);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_FALSE(outcome.signal.has_value());
  EXPECT_FALSE(outcome.quarantine.has_value());
  const std::string exit_json = file_text(dir("j1") / "exit.json");
  // Only wall_ms differs from run to run, so it is matched as digits and compared with the outcome
  // afterwards. The pattern has no truncation keys, so their presence would fail it.
  EXPECT_TRUE(std::regex_match(
      exit_json,
      std::regex(R"(\{"code":3,"quarantine_code":null,"quarantined":null,"signal":null,"wall_ms":\d+\})")))
      << exit_json;
  EXPECT_EQ(read_exit_record(exit_json)->wall_ms, outcome.wall_ms);
  EXPECT_EQ(entry->state(), JobState::finished);
  EXPECT_TRUE(entry->out->ended());
  EXPECT_TRUE(entry->err->ended());
  EXPECT_FALSE(fs::exists(dir("j1") / "prepare.json"));
}

TEST_F(JobStartTest, MetaRecordsTheStartedProcess) {
  StartRequest req = shell("exit 0", tree_.path());
  req.argv[0] = "/bin/sh";
  auto [entry, outcome] = run("meta-job", req);
  ASSERT_TRUE(entry);
  const std::string text = file_text(dir("meta-job") / "meta.json");
  auto meta = read_job_meta(text);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  JobMeta expected;
  expected.argv0 = "/bin/sh";
  expected.client = "cli-1";
  // The cookie is made by the start and cannot be known beforehand. It is copied from the file
  // here, and its form, the job id and a number, is checked apart further down.
  expected.cookie = meta->cookie;
  expected.job_id = "meta-job";
  expected.leader_start = entry->leader_start;
  expected.pgid = entry->pgid;
  expected.pid = entry->pid;
  expected.started_at_ms = entry->started_at_ms;
  EXPECT_EQ(*meta, expected);
  EXPECT_EQ(text, job_meta_json(expected));  // null air_id and member, sorted keys, no newline
  EXPECT_NE(text.find(R"("air_id":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("member":null)"), std::string::npos);
  EXPECT_TRUE(std::regex_match(meta->cookie, std::regex(R"(meta-job-\d+)"))) << meta->cookie;
  EXPECT_GT(entry->pid, 0u);
  // The job's first process leads a group of its own. This is what lets the tear-down reach the
  // whole job through the negated pgid.
  EXPECT_EQ(static_cast<std::uint32_t>(entry->pgid), entry->pid);
  EXPECT_FALSE(entry->leader_start.empty());
}

TEST_F(JobStartTest, JobSeesItsCookieAndEnvironment) {
  StartRequest req = shell(R"(printf '%s|%s' "$MEROVANE_JOB_COOKIE" "$EXTRA")", tree_.path());
  // The same name is given twice to show that the later value wins.
  req.env = {{"EXTRA", "one"}, {"EXTRA", "two"}};
  auto [entry, outcome] = run("envjob", req);
  ASSERT_TRUE(entry);
  const std::string out = file_text(dir("envjob") / "out.log");
  auto meta = load_job_meta(dir("envjob"));
  ASSERT_TRUE(meta.has_value());
  // The cookie in the job's environment has to be the recorded one, or a process could not be
  // matched to its meta.json by it.
  EXPECT_EQ(out, meta->cookie + "|two");
}

TEST_F(JobStartTest, PtyJobWritesEverythingToOutLog) {
  StartRequest req = shell("stty size; echo to-stderr >&2", tree_.path());
  // PtySize takes columns before rows while stty prints rows first, so {100, 30} comes out as "30
  // 100". The terminal also turns each newline into \r\n, and standard error goes to the same
  // terminal, which leaves err.log present but empty.
  req.pty = proto::jobs::PtySize{100, 30};
  auto [entry, outcome] = run("pty1", req);
  ASSERT_TRUE(entry);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(file_text(dir("pty1") / "out.log"), "30 100\r\nto-stderr\r\n");
  EXPECT_TRUE(fs::exists(dir("pty1") / "err.log"));
  EXPECT_EQ(file_text(dir("pty1") / "err.log"), "");
  EXPECT_EQ(entry->err->written.load(), 0u);
  // The waiter drops the terminal once the job has ended: window sizes can then no longer be
  // set (the outcome may be told a moment before the drop).
  EXPECT_TRUE(eventually([&] { return !table_->resize_pty("pty1", 80, 24); }));
}

TEST_F(JobStartTest, PtyJobCanBeResizedWhileItRuns) {
  // By its id; and through its entry once the id names another job (one without a terminal),
  // as a caller that decided on the entry resizes it.
  struct Case {
    std::string id;
    bool replaced;
  };
  for (const Case& k : {Case{"pty2", false}, Case{"pty3", true}}) {
    SCOPED_TRACE(k.id);
    const fs::path ready = tree_.path() / (k.id + ".ready");
    // READY is touched after the trap is set, so the resize cannot come too early. The sleeps are
    // short because the shell runs a trap only when its current command has ended.
    StartRequest req = shell(R"(trap 'stty size; exit 0' WINCH; touch "$READY"; while :; do sleep 0.05; done)",
                             tree_.path());
    req.env = {{"READY", ready.string()}};
    req.pty = proto::jobs::PtySize{80, 24};
    auto out = start(k.id, req);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    if (k.replaced) {
      // This second entry takes over the id in the table and has no terminal. A resize by id
      // therefore answers false, while the form that takes the entry still reaches the running
      // job.
      auto other = std::make_shared<JobEntry>();
      other->job_id = k.id;
      table_->insert(other);
      EXPECT_FALSE(table_->resize_pty(k.id, 132, 43));
      EXPECT_TRUE(JobTable::resize_pty(*out->entry, 132, 43));
    } else {
      EXPECT_TRUE(table_->resize_pty(k.id, 132, 43));
    }
    ASSERT_TRUE(eventually([&] { return !out->entry->is_running(); }));
    EXPECT_EQ(file_text(dir(k.id) / "out.log"), "43 132\r\n");
  }
}

TEST_F(JobStartTest, RefusalsComeInOrderAfterTheKnownId) {
  // A known job answers before any refusal, without notes.
  auto [known, outcome] = run("known", shell("exit 0", tree_.path()));
  ASSERT_TRUE(known);
  struct Case {
    const char* name;
    bool degraded, restarting, draining;
    std::uint64_t drain_deadline;
    std::optional<std::string> message;  // none: the job starts
  };
  // An hour ahead, so the deadline cannot pass while the test runs.
  const std::uint64_t future = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
  // The first two rows also set the flags that rank lower, so the message shows which is asked
  // first: degraded, then restarting, then draining. A deadline of 0 means that the drain has no
  // end, while 1 is a second after the epoch and so long past, and that job starts.
  const Case cases[] = {
      {"degraded wins", true, true, true, 0,
       "worker is DEGRADED after an unkillable job; refusing new work"},
      {"restarting before draining", false, true, true, 0,
       "worker is restarting (drain): finishing running jobs, accepting none"},
      {"draining without deadline", false, false, true, 0,
       "worker is draining (admission off): finishing running jobs, accepting none"},
      {"draining until later", false, false, true, future,
       "worker is draining (admission off): finishing running jobs, accepting none"},
      {"drain deadline passed", false, false, true, 1, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    table_->degraded = c.degraded;
    table_->restarting = c.restarting;
    // The hold of the row before is lifted first, so each row begins without a drain.
    table_->lift_drain("a@h");
    if (c.draining) table_->hold_drain(jobs::DrainHold{"a@h", c.drain_deadline, 0});

    // The known id is asked for with another command, exit 1, and still gets the old entry: the id
    // alone decides, not the request.
    auto again = start("known", shell("exit 1", tree_.path()));
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_FALSE(again->fresh) << c.name;
    EXPECT_TRUE(again->notes.empty()) << c.name;
    EXPECT_EQ(again->entry, known) << c.name;

    const std::string id = "new" + std::to_string(n++);
    // The flag is shared because the lease can outlive this turn of the loop: an accepted job may
    // still hold it when the next row begins.
    auto released = std::make_shared<bool>(false);
    auto out = start(id, shell("exit 0", tree_.path()), std::nullopt,
                     PoolLease([released] { *released = true; }));
    if (c.message) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().code, MachineCode::admission_paused) << c.name;
      EXPECT_EQ(out.error().message, *c.message) << c.name;
      EXPECT_TRUE(*released) << c.name;  // a refusal gives the lease back at once
      EXPECT_FALSE(fs::exists(dir(id))) << c.name;
      EXPECT_EQ(table_->get(id), nullptr) << c.name;
    } else {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
      EXPECT_TRUE(out->fresh) << c.name;
      EXPECT_TRUE(table_->drains().empty()) << c.name;  // the passed drain was cleared
    }
  }
}

TEST_F(JobStartTest, MalformedRequestsAreRefusedBeforeTheDisk) {
  StartRequest empty = shell("", tree_.path());
  empty.argv.clear();
  auto out = start("noargv", empty);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, MachineCode::internal);
  EXPECT_EQ(out.error().message, "empty argv");
  EXPECT_FALSE(fs::exists(dir("noargv")));

  // The last id is built with its length, since a plain literal would stop at the NUL and give the
  // valid id "a".
  for (const std::string& id : {std::string(), std::string("."), std::string(".."),
                               std::string("a/b"), std::string("../x"), std::string("a\0b", 3)}) {
    auto bad = start(id, shell("exit 0", tree_.path()));
    ASSERT_FALSE(bad.has_value()) << id;
    EXPECT_EQ(bad.error().code, MachineCode::internal);
    EXPECT_NE(bad.error().message.find("cannot name a job directory"), std::string::npos)
        << bad.error().message;
  }
  // Not even the parent directory was made, so these requests were refused before anything was
  // written.
  EXPECT_FALSE(fs::exists(jobs_dir_));
  // This is where the id "../x" would have led from the jobs directory.
  EXPECT_FALSE(fs::exists(tree_.path() / "x"));
  EXPECT_EQ(table_->running_count(), 0u);
}

TEST_F(JobStartTest, SpoolAndSpawnFailuresAreRefused) {
  tree_.write("jobs/blocked", "a file where the job directory goes");
  auto spool = start("blocked", shell("exit 0", tree_.path()));
  ASSERT_FALSE(spool.has_value());
  EXPECT_EQ(spool.error().code, MachineCode::internal);
  // rfind from position 0 can match only at the very start, so this asks for a prefix. The rest of
  // the message comes from the system and is left open.
  EXPECT_EQ(spool.error().message.rfind("job directory: ", 0), 0u) << spool.error().message;

  // A program that cannot run: one answer in a pipe and on a terminal, and nothing made.
  StartRequest missing = shell("exit 0", tree_.path());
  missing.argv = {"/nonexistent/program"};
  for (const bool terminal : {false, true}) {
    if (terminal) missing.pty = proto::jobs::PtySize{80, 24};
    auto refused = start("noprogram", missing);
    ASSERT_FALSE(refused.has_value()) << terminal;
    EXPECT_EQ(refused.error().code, MachineCode::cap_missing) << terminal;
    EXPECT_EQ(refused.error().message,
              "cannot run '/nonexistent/program' on this worker: no such file")
        << terminal;
    EXPECT_EQ(table_->get("noprogram"), nullptr) << terminal;
    // symlink_status looks at the name itself, so a dangling link left behind would count as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir("noprogram")))) << terminal;
  }

  // A start the system refuses: the job's wrapper itself cannot be started.
  JobTable no_wrapper("/nonexistent/merovaned", jobs_dir_);
  no_wrapper.set_executor(io_.get_executor());
  no_wrapper.background = false;
  // The command itself can run here, so the failure lies in starting the wrapper and gets another
  // message than a missing program.
  auto spawn = start_job(no_wrapper, "nospawn", shell("exit 0", tree_.path()), std::nullopt, {});
  ASSERT_FALSE(spawn.has_value());
  EXPECT_EQ(spawn.error().message.rfind("spawn failed: ", 0), 0u) << spawn.error().message;
  EXPECT_EQ(no_wrapper.get("nospawn"), nullptr);
  // Nothing of the refused start is left for a later daemon to take for a job that died.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir("nospawn"))));
}

TEST_F(JobStartTest, NothingOfTheCommandRunsBeforeItsStartRecordLands) {
  // The start record meets a descriptor shortage that outlasts the start's patience, or a full
  // disk. The writer gives the command every chance to run first (it waits for the command's
  // mark): a start refused for its record must have run nothing, so a client's retry runs the
  // command once.
  const fs::path mark = tree_.path() / "ran";
  std::atomic<bool> short_of_descriptors{true};
  std::atomic<int> failure{EMFILE};
  // The patience is cut to 20 ms, so the refused starts give up soon instead of trying for the
  // normal time.
  table_->record_timings.start_record_patience = 20ms;
  table_->write_record = [&](const JobDir& d, std::string_view name,
                             std::string_view bytes) -> core::sys::SysResult<void> {
    // Only the start record is made to fail; other records are written as usual. For meta.json the
    // wait below is expected to run out, and its 500 ms give a command that was let go too early
    // the time to leave its mark.
    if (name != kMetaFile || !short_of_descriptors.load()) return d.replace(name, bytes);
    (void)eventually([&] { return fs::exists(mark); }, 500ms);
    return tl::unexpected(core::sys::SysError{"write", std::string(name), failure.load()});
  };
  struct Case {
    const char* id;
    bool pty;
    bool cooling;
    int failure = EMFILE;
  };
  // The rows combine the ways to start, on pipes, on a terminal and frozen, with the two errors. A
  // row that names no error gets EMFILE.
  for (const Case& c : {Case{"pipe", false, false}, Case{"terminal", true, false},
                        Case{"born-frozen", false, true}, Case{"full-disk", false, false, ENOSPC},
                        Case{"full-disk-terminal", true, false, ENOSPC}}) {
    SCOPED_TRACE(c.id);
    table_->cooling = c.cooling;
    failure = c.failure;
    // The command says whether its start record stood when it ran.
    StartRequest req =
        shell(fmt::format(R"([ -f "{}" ] && echo recorded > "{}" || echo not > "{}")",
                          (dir(c.id) / "meta.json").string(), mark.string(), mark.string()),
              tree_.path());
    if (c.pty) req.pty = proto::jobs::PtySize{80, 24};
    short_of_descriptors = true;
    auto refused = start(c.id, req);
    ASSERT_FALSE(refused.has_value());
    // The code is transient because the same request can succeed later, as the retry below does.
    EXPECT_EQ(refused.error().code, MachineCode::transient);
    EXPECT_EQ(refused.error().message.rfind("start record: ", 0), 0u) << refused.error().message;
    EXPECT_FALSE(fs::exists(mark)) << file_text(mark);
    // The id has to be free again both in the table and on disk. Otherwise the retry would be
    // answered with the entry of a job that never ran.
    EXPECT_EQ(table_->get(c.id), nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir(c.id))));

    // The retry, with descriptors to spare: the command runs once, after its record.
    short_of_descriptors = false;
    table_->cooling = false;
    auto [entry, outcome] = run(c.id, req);
    ASSERT_TRUE(entry);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(file_text(mark), "recorded\n");
    // The cases share one mark file, so it has to go before the next case checks that nothing ran.
    fs::remove(mark);
  }
}

TEST_F(JobStartTest, AnExitClosingTheGateMidStartWaitsForItAndNothingRuns) {
  // A stopping daemon closes the start gate while a start writes its record: the start is refused
  // with the restarting text, having run nothing and taken back its directory, and the exit's
  // wait ends only once that is done; a later start makes nothing at all.
  const fs::path mark = tree_.path() / "ran";
  std::atomic<bool> in_record{false};
  table_->write_record = [&](const JobDir& d, std::string_view name,
                             std::string_view bytes) -> core::sys::SysResult<void> {
    if (name == kMetaFile) {
      in_record = true;
      (void)eventually([&] { return table_->start_gate.closed(); });
    }
    // The write itself still goes ahead once the gate is closed. The start therefore has to notice
    // the gate after its record was stored, and take the directory back.
    return d.replace(name, bytes);
  };
  bool all_ended = false;
  bool dir_gone_at_exit = false;
  std::thread exit([&] {
    (void)eventually([&] { return in_record.load(); });
    // The 20 seconds are only an upper limit. The call answers true when the starts under way have
    // ended before it.
    all_ended = table_->start_gate.close_and_wait(std::chrono::steady_clock::now() + 20s);
    // Looked up in this thread right after the wait. A later look from the main thread could miss
    // a directory that was removed too late.
    dir_gone_at_exit = !fs::exists(fs::symlink_status(dir("caught")));
  });
  auto caught = start("caught", shell("echo ran > " + mark.string(), tree_.path()));
  // Both results are plain bools written by the other thread, so they may be read only after the
  // join.
  exit.join();
  const std::string restarting =
      "worker is restarting (drain): finishing running jobs, accepting none";
  ASSERT_FALSE(caught.has_value());
  EXPECT_EQ(caught.error().message, restarting);
  EXPECT_TRUE(all_ended);
  EXPECT_TRUE(dir_gone_at_exit);
  EXPECT_EQ(table_->get("caught"), nullptr);
  auto later = start("later", shell("echo ran > " + mark.string(), tree_.path()));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, MachineCode::admission_paused);
  EXPECT_EQ(later.error().message, restarting);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir("later"))));
  EXPECT_FALSE(fs::exists(mark)) << file_text(mark);
}

TEST_F(JobStartTest, AClosedGateRefusesAStartBeforeItsProgramIsLookedForOrAnythingIsMade) {
  // Closed before the start comes: the exit is under way, and the refusal says so, not that
  // the program is missing.
  ASSERT_TRUE(table_->start_gate.close_and_wait(std::chrono::steady_clock::now()));
  StartRequest missing = shell("true", tree_.path());
  // A missing program alone would be refused with cap_missing, so the answer admission_paused
  // shows that the gate is asked first.
  missing.argv = {(tree_.path() / "no-such-program").string()};
  auto refused = start("closed", missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, MachineCode::admission_paused);
  EXPECT_EQ(refused.error().message,
            "worker is restarting (drain): finishing running jobs, accepting none");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir("closed"))));
}

TEST_F(JobStartTest, TwoStartsOfOneNewIdStartOneProcess) {
  const fs::path log = tree_.path() / "runs.log";
  // Ten rounds, each with a new id, because a single race can go well by chance.
  for (int round = 0; round < 10; ++round) {
    const std::string id = "race" + std::to_string(round);
    StartRequest req = shell(R"(echo run >> "$LOG")", tree_.path());
    req.env = {{"LOG", log.string()}};
    // Neither thread goes on until both have arrived, which brings the two calls as close together
    // as possible.
    std::latch go(2);
    StartOutcome results[2];
    std::thread a([&] {
      go.arrive_and_wait();
      // Each thread writes a slot of its own, and both are read only after the joins, so no lock
      // is needed.
      results[0] = start_job(*table_, id, req, std::nullopt, {});
    });
    std::thread b([&] {
      go.arrive_and_wait();
      results[1] = start_job(*table_, id, req, std::nullopt, {});
    });
    a.join();
    b.join();
    ASSERT_TRUE(results[0].has_value() && results[1].has_value());
    EXPECT_EQ(results[0]->entry, results[1]->entry);
    EXPECT_EQ(int(results[0]->fresh) + int(results[1]->fresh), 1) << id;
    started_.push_back(results[0]->entry);
    // The job's line has to be in the shared log before the lines are counted. Ten are expected
    // from twenty calls.
    ASSERT_TRUE(eventually([&] { return !results[0]->entry->is_running(); }));
  }
  std::string runs = file_text(log);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 10);
}

/// What the claimants of one id saw: how many held the claim at once (at most), and how many
/// got it.
struct ClaimTally {
  // Raised before the wait for the claim, so the test can tell when all claimants have begun to
  // ask.
  std::atomic<int> asked{0};
  std::atomic<int> holding{0};
  std::atomic<int> most_holding{0};
  std::atomic<int> granted{0};
};

// The arguments are taken by value because the coroutine goes on after the call that spawned it,
// when references could dangle.
asio::awaitable<void> claim_and_hold(std::shared_ptr<JobTable> table, std::string id,
                                     std::shared_ptr<ClaimTally> tally) {
  ++tally->asked;
  JobTable::StartClaim claim = co_await table->claim_start(std::move(id));
  const int now = ++tally->holding;
  int most = tally->most_holding.load();
  // Raises most_holding to now, unless it is already as high. A failed exchange loads the current
  // value into most, so the loop ends as soon as another claimant has stored an equal or higher
  // one.
  while (now > most && !tally->most_holding.compare_exchange_weak(most, now)) {
  }
  // A turn on the loop while holding: a second holder would show up here.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  // The claim goes back only when the coroutine ends, so the count has to drop before that. The
  // other way round, the next holder could be counted together with this one and the peak would
  // read 2.
  --tally->holding;
  ++tally->granted;
}

TEST_F(JobStartTest, WaitingClaimsHoldNoPoolThreadAndGetTheIdOneAtATime) {
  // Three times as many waiting starts of one id as the blocking pool has threads: waiting
  // must not take a pool thread, or the pool's other work stalls behind them.
  const int waiting = 3 * core::sync::kBlockingThreads;
  auto tally = std::make_shared<ClaimTally>();
  // The test's own claim keeps all the others waiting. It sits in an optional so that it can be
  // given back in the middle of the test.
  std::optional<JobTable::StartClaim> first = table_->claim_start_blocking("busy");
  for (int i = 0; i < waiting; ++i) {
    asio::co_spawn(io_, claim_and_hold(table_, "busy", tally), asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return tally->asked.load() == waiting; }));
  auto probes = std::make_shared<std::atomic<int>>(0);
  // If each waiting claim blocked a pool thread, the pool would be full three times over and none
  // of these probes would run.
  for (int i = 0; i < core::sync::kBlockingThreads + 1; ++i) {
    core::sync::post_blocking([probes] { ++*probes; });
  }
  EXPECT_TRUE(eventually([&] { return probes->load() == core::sync::kBlockingThreads + 1; }));
  // Still zero, so the probes ran while all the claimants were waiting and not after they were
  // done.
  EXPECT_EQ(tally->granted.load(), 0);

  first.reset();
  EXPECT_TRUE(eventually([&] { return tally->granted.load() == waiting; }));
  EXPECT_EQ(tally->most_holding.load(), 1);
  // Every claim went back: the id is free again, and another id never waited at all.
  JobTable::StartClaim again = table_->claim_start_blocking("busy");
  JobTable::StartClaim other = table_->claim_start_blocking("other");
  EXPECT_EQ(again.job_id(), "busy");
  EXPECT_EQ(other.job_id(), "other");
}

/// One start's answer, once it came.
struct LaterStart {
  // Stored with release after the outcome is written and read with acquire, so whoever sees true
  // also sees the whole outcome.
  std::atomic<bool> done{false};
  StartOutcome outcome;
};

/// The daemon's way: the claim on the loop, the start on the blocking pool under it.
asio::awaitable<void> claim_then_start(std::shared_ptr<JobTable> table, std::string id,
                                       StartRequest request, std::shared_ptr<LaterStart> out) {
  JobTable::StartClaim claim = co_await table->claim_start(std::move(id));
  // A named type carries the claim to the pool, in an optional from which it can be moved when the
  // call runs.
  struct Call {
    std::shared_ptr<JobTable> table;
    std::optional<JobTable::StartClaim> claim;
    StartRequest request;
    StartOutcome operator()() {
      // Moved into a local, so the claim is gone by the end of this call at the latest and does
      // not last as long as the Call object.
      JobTable::StartClaim held = std::move(*claim);
      return start_job(*table, std::move(held), request, std::nullopt, {});
    }
  };
  Call call{table, std::move(claim), std::move(request)};
  out->outcome = co_await core::sync::run_blocking(std::move(call));
  out->done.store(true, std::memory_order_release);
}

TEST_F(JobStartTest, ALaterStartOfTheIdSeesTheEarlierOnesOutcome) {
  const fs::path log = tree_.path() / "runs.log";
  StartRequest good = shell(R"(echo run >> "$LOG")", tree_.path());
  good.env = {{"LOG", log.string()}};
  StartRequest bad = good;
  bad.argv.clear();  // refused before anything is made
  struct Case {
    const char* id;
    bool first_fails;
  };
  for (const Case c : {Case{"first-runs", false}, Case{"first-fails", true}}) {
    const int later = 6;
    std::vector<std::shared_ptr<LaterStart>> outs;
    {
      // The first start holds the claim while the later ones queue behind it.
      JobTable::StartClaim first = table_->claim_start_blocking(c.id);
      for (int i = 0; i < later; ++i) {
        outs.push_back(std::make_shared<LaterStart>());
        asio::co_spawn(io_, claim_then_start(table_, c.id, good, outs.back()), asio::detached);
      }
      // The claim is handed over to start_job, so the queued starts can go on only once this one
      // has been decided.
      StartOutcome mine =
          start_job(*table_, std::move(first), c.first_fails ? bad : good, std::nullopt, {});
      ASSERT_EQ(mine.has_value(), !c.first_fails) << c.id;
      if (mine) {
        EXPECT_TRUE(mine->fresh);
        started_.push_back(mine->entry);
      }
    }
    ASSERT_TRUE(eventually([&] {
      return std::all_of(outs.begin(), outs.end(),
                         [](const auto& o) { return o->done.load(std::memory_order_acquire); });
    })) << c.id;
    int fresh = 0;
    for (const auto& o : outs) {
      ASSERT_TRUE(o->outcome.has_value()) << c.id << ": " << o->outcome.error().message;
      fresh += o->outcome->fresh ? 1 : 0;
      // All the answers have to point to the one entry in the table, whichever start made it.
      EXPECT_EQ(o->outcome->entry, table_->get(c.id)) << c.id;
      if (o->outcome->fresh) started_.push_back(o->outcome->entry);
    }
    // After a start that ran, every later one finds its entry; after one that failed, exactly
    // one later start runs the job and the rest find that.
    EXPECT_EQ(fresh, c.first_fails ? 1 : 0) << c.id;
    // The job's line must be in the log before the count after the loop.
    ASSERT_TRUE(eventually([&] { return !table_->get(c.id)->is_running(); }));
  }
  std::string runs = file_text(log);
  // Two lines for fourteen starts: in the first case the first start runs the job, in the second
  // one of the later ones does.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);
}

TEST_F(JobStartTest, CoolingAndBackgroundBandNotes) {
  // A job born while cooling runs nothing before its thaw, in a pipe or on a terminal, however
  // quickly it would end: its row reads "suspended" and its output stays empty until then.
  struct Case {
    const char* id;
    std::optional<proto::jobs::PtySize> pty;
    const char* output;
  };
  const Case cases[] = {
      {"banded", std::nullopt, "ran\n"},
      {"banded-pty", proto::jobs::PtySize{80, 24}, "ran\r\n"},
  };
  table_->cooling = true;
  // With the band on, the job's group is expected to end up at priority 19, the weakest there is.
  table_->background = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    StartRequest req = shell("echo ran", tree_.path());
    req.pty = c.pty;
    auto out = start(c.id, req);
    ASSERT_TRUE(out.has_value());
    // The order is fixed, cooling before background, and the checks below go by position.
    ASSERT_EQ(out->notes.size(), 2u);
    EXPECT_EQ(out->notes[0], cooling_note());
    EXPECT_EQ(out->notes[0].code, MachineCode::cooling);
    EXPECT_EQ(out->notes[0].key, "thermal");
    EXPECT_EQ(out->notes[0].headline, "this worker is cooling - your job starts frozen");
    EXPECT_EQ(out->notes[1].code, MachineCode::background);
    EXPECT_EQ(out->notes[1].key, "band");
    EXPECT_EQ(out->notes[1].detail, "it gets the cores back when they are idle");
    const auto rows = table_->list_rows();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const proto::jobs::JobRow& r) { return r.job_id == c.id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->state, "suspended");
    EXPECT_TRUE(out->entry->is_running());
    const auto leader = testing::proc_stat(out->entry->pid);
    ASSERT_TRUE(leader.has_value());
    // T is the state Linux shows for a stopped process. The job therefore counts as running in the
    // table while it executes nothing.
    EXPECT_EQ(leader->state, 'T');
    EXPECT_EQ(file_text(dir(c.id) / "out.log"), "");
    // Demoted to the background band, then thawed: it runs to its end.
    EXPECT_TRUE(eventually(
        [&] { return ::getpriority(PRIO_PGRP, static_cast<id_t>(out->entry->pgid)) == 19; }));
    // One job is thawed on each turn, since the one from the turn before has already ended.
    EXPECT_EQ(table_->thaw_all(), 1u);
    ASSERT_TRUE(eventually([&] { return !out->entry->is_running(); }));
    EXPECT_EQ(out->entry->state(), JobState::finished);
    EXPECT_EQ(file_text(dir(c.id) / "out.log"), c.output);
  }

  // The background flag is still on from above, so exactly its note is left.
  table_->cooling = false;
  auto plain = start("background-only", shell("exit 0", tree_.path()));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->notes.size(), 1u);
  EXPECT_EQ(plain->notes[0], background_note());
}

TEST_F(JobStartTest, LowCapDropsOutputWithoutBlockingTheJob) {
  table_->spool_cap = 1000;
  auto [entry, outcome] = run("capped", shell("head -c 300000 /dev/zero; echo done >&2", tree_.path()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(outcome.code, 0);
  // Of 300000 bytes the first 1000 are kept and the other 299000 only counted. The pipe still has
  // to be emptied after the cap, or head would block and never exit.
  EXPECT_EQ(entry->out->written.load(), 1000u);
  EXPECT_EQ(entry->out->dropped.load(), 299000u);
  EXPECT_EQ(fs::file_size(dir("capped") / "out.log"), 1000u);
  // This text lands although out.log is already full, so each stream has a cap of its own.
  EXPECT_EQ(file_text(dir("capped") / "err.log"), "done\n");
  EXPECT_EQ(entry->err->dropped.load(), 0u);
  // Output lost to the cap does not cast doubt on the result, unlike the failed write in
  // FailedSpoolQuarantinesAndDrains.
  EXPECT_FALSE(outcome.quarantine.has_value());
}

TEST_F(JobStartTest, OutcomeWaitsForTheEndOfOutput) {
  // The job's own process exits at once; a grandchild writes later and then closes the pipe.
  auto out = start("late", shell("(sleep 0.3; printf late) & exit 0", tree_.path()));
  ASSERT_TRUE(out.has_value());
  auto entry = out->entry;
  // The shell is gone about 0.3 seconds before the text is written. An outcome published at the
  // exit alone would find out.log still empty.
  ASSERT_TRUE(eventually([&] { return entry->outcome->get().has_value(); }));
  EXPECT_EQ(file_text(dir("late") / "out.log"), "late");
  EXPECT_TRUE(fs::exists(dir("late") / "exit.json"));
  EXPECT_EQ(entry->out->written.load(), 4u);
}

TEST_F(JobStartTest, PumpHeldOpenByAGrandchildIsAbortedAfterTheExit) {
  // The sleep keeps only standard output open, because its error stream is sent elsewhere. The end
  // of out.log's pipe would thus not come for 60 seconds.
  auto out = start("held", shell("printf early; sleep 60 2>/dev/null & exit 0", tree_.path()));
  ASSERT_TRUE(out.has_value());
  auto entry = out->entry;
  // The outcome has to come all the same, so the wait for the end of output must have a limit once
  // the job's own process has exited.
  ASSERT_TRUE(eventually([&] { return entry->outcome->get().has_value(); }));
  EXPECT_EQ(entry->outcome->get()->code, 0);
  EXPECT_EQ(file_text(dir("held") / "out.log"), "early");
  EXPECT_TRUE(entry->out->ended());
  EXPECT_EQ(::kill(-entry->pgid, 0), 0);  // the grandchild still holds the pipe
  ::kill(-entry->pgid, SIGKILL);
}

TEST_F(JobStartTest, VerdictsAndTheLease) {
  // A stop reason becomes the quarantine. The lease goes back after the verdict read the tree
  // and before the outcome is published (a client hearing of the end finds the pool free),
  // while the leader is still unreaped (its group number cannot have been reused yet).
  enum Release { kHeld, kInOrder, kOutOfOrder };
  // Three values keep a lease that is not back yet apart from one that came back at the wrong
  // moment. The flags are shared because the lease and the probe are called from the job's side,
  // not by the test.
  auto release = std::make_shared<std::atomic<int>>(kHeld);
  auto probed = std::make_shared<std::atomic<bool>>(false);
  auto ready = tree_.path() / "ready";
  // exec puts sleep in the place of the shell, so the leader itself is the process that the stop
  // signal ends.
  StartRequest sleeper = shell(R"(touch "$READY"; exec sleep 60)", tree_.path());
  sleeper.env = {{"READY", ready.string()}};
  // The probe returns the same fingerprint that the guard was given, so the tree raises no
  // objection. It also notes that it was asked, which the lease checks.
  TreeGuard unmoved{tree_.path(), "0123456789abcdef", [probed](const fs::path&) {
                      probed->store(true);
                      return tl::expected<std::string, std::string>("0123456789abcdef");
                    }};
  auto stopped = start("stopped", sleeper, unmoved, PoolLease([&, release, probed] {
                         auto e = table_->get("stopped");
                         // Signal 0 sends nothing and still succeeds for a dead child that nobody
                         // has waited for. The last condition therefore shows that the leader's
                         // number is not free yet.
                         const bool in_order = e && !e->outcome->get() && probed->load() &&
                                               ::kill(static_cast<pid_t>(e->pid), 0) == 0;
                         release->store(in_order ? kInOrder : kOutOfOrder);
                       }));
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  EXPECT_EQ(release->load(), kHeld);
  ASSERT_TRUE(table_->stop_with_reason("stopped", "stopped by the local stop-all"));
  ASSERT_TRUE(eventually([&] { return release->load() != kHeld; }));
  EXPECT_EQ(release->load(), kInOrder);
  // The lease goes back before the outcome is published: wait for that, do not race it.
  ASSERT_TRUE(eventually([&] { return stopped->entry->outcome->get().has_value(); }));
  auto o = stopped->entry->outcome->get();
  ASSERT_TRUE(o.has_value());
  // Signal 15 is SIGTERM, which sleep does not catch, so a stronger signal was not needed.
  EXPECT_EQ(o->signal, 15);
  EXPECT_EQ(o->quarantine, "stopped by the local stop-all");
  EXPECT_EQ(o->quarantine_code, MachineCode::human_stop);
  EXPECT_EQ(stopped->entry->state(), JobState::quarantined);
  // The record on disk has to say the same as the outcome in memory.
  auto record = load_exit_record(dir("stopped"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->quarantined, "stopped by the local stop-all");
  EXPECT_EQ(record->quarantine_code, MachineCode::human_stop);
  EXPECT_EQ(record->code, std::nullopt);
  EXPECT_EQ(record->signal, 15);

  // A moved tree wins over a stop reason, which then stays on the entry.
  TreeGuard moved{tree_.path(), "0123456789abcdef", [](const fs::path&) {
                    return tl::expected<std::string, std::string>("fedcba9876543210");
                  }};
  auto guarded = start("guarded", shell("exit 0", tree_.path()), moved);
  ASSERT_TRUE(guarded.has_value());
  {
    // The lock is needed because the job's end may be handled on another thread right now. Whether
    // the job has ended already makes no difference, as the moved tree decides in both orders.
    std::lock_guard lock(guarded->entry->stop_mu);
    guarded->entry->stop_reason = "not used";
  }
  ASSERT_TRUE(eventually([&] { return !guarded->entry->is_running(); }));
  auto g = guarded->entry->outcome->get();
  EXPECT_EQ(g->quarantine,
            "tree moved during the job (01234567 -> fedcba98); the verdict is QUARANTINED - re-run");
  EXPECT_EQ(g->quarantine_code, MachineCode::tree_moved);
  EXPECT_EQ(guarded->entry->stop_reason, "not used");

  // The same tree gives no verdict. A probe that cannot tell (git failed, or threw) never lets
  // the job pass as checked: the verdict says the guard did not run, and why.
  using Probe = decltype(TreeGuard::probe);
  struct GuardCase {
    const char* id;
    Probe probe;
    std::optional<std::string> reason;
  };
  const std::string unknown =
      "): nothing tells whether the job changed its worktree; the verdict is QUARANTINED - re-run";
  const GuardCase cases[] = {
      {"unmoved", [](const fs::path&) { return tl::expected<std::string, std::string>("same"); },
       std::nullopt},
      {"unchecked",
       [](const fs::path&) -> tl::expected<std::string, std::string> {
         return tl::unexpected(std::string("copy of the index: No space left on device"));
       },
       "the tree guard could not run at the job's end (copy of the index: No space left on "
       "device" + unknown},
      {"thrown",
       [](const fs::path&) -> tl::expected<std::string, std::string> {
         throw std::runtime_error("git failed");
       },
       "the tree guard could not run at the job's end (git failed" + unknown},
  };
  // The guard is given "same" as the fingerprint from the start, which only the first probe
  // returns; the second reports an error and the third throws.
  for (const GuardCase& c : cases) {
    auto same = start(c.id, shell("exit 0", tree_.path()), TreeGuard{tree_.path(), "same", c.probe});
    ASSERT_TRUE(same.has_value());
    ASSERT_TRUE(eventually([&] { return !same->entry->is_running(); }));
    auto o = same->entry->outcome->get();
    EXPECT_EQ(o->quarantine, c.reason) << c.id;
    // A probe that failed gives transient, not tree_moved, because nothing shows that the tree did
    // change.
    EXPECT_EQ(o->quarantine_code,
              c.reason ? std::optional(MachineCode::transient) : std::nullopt) << c.id;
  }
}

TEST_F(JobStartTest, FailedSpoolQuarantinesAndDrains) {
  auto ready = tree_.path() / "ready";
  auto go = tree_.path() / "go";
  // The job waits for GO, so the size limit is in place before the large write but not yet while
  // the job's files are made.
  StartRequest req = shell(
      R"(touch "$READY"; while [ ! -e "$GO" ]; do sleep 0.02; done; head -c 1000000 /dev/zero >&2; echo fine)",
      tree_.path());
  req.env = {{"READY", ready.string()}, {"GO", go.string()}};
  auto out = start("spoolfail", req);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  {
    // As a full disk would: err.log takes 1000 bytes, then every append fails.
    testing::FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    // An empty file is enough for the signal and stays below the limit, which is in force by now.
    tree_.write("go", "");
    ASSERT_TRUE(eventually([&] { return !out->entry->is_running(); }));
  }
  auto o = out->entry->outcome->get();
  EXPECT_EQ(o->code, 0);  // the job was never blocked on its full pipe
  // The exit code is 0 and out.log is whole, yet losing part of err.log is enough to leave the
  // verdict open.
  EXPECT_EQ(o->quarantine, "spool write failed mid-job (disk?) - output incomplete, verdict unknown");
  EXPECT_EQ(o->quarantine_code, MachineCode::transient);
  EXPECT_EQ(file_text(dir("spoolfail") / "out.log"), "fine\n");
}

TEST_F(JobStartTest, WaitStatusesBecomeOutcomes) {
  struct Case {
    const char* name;
    core::sys::SysResult<int> wait;
    std::optional<int> code, signal;
    bool core;
  };
  // These are raw wait statuses. The exit code sits in the second byte, so 3 << 8 is exit 3; the
  // low seven bits hold the signal and 0x80 marks a core dump. A low byte of 0x7f means stopped,
  // which is neither an exit nor a death, so both fields stay empty.
  const Case cases[] = {
      {"exit 3", 3 << 8, 3, std::nullopt, false},
      {"killed", SIGKILL, std::nullopt, 9, false},
      {"core dump", SIGSEGV | 0x80, std::nullopt, SIGSEGV, true},
      {"stopped status", 0x7f, std::nullopt, std::nullopt, false},
      {"wait error", tl::unexpected(core::sys::SysError{"waitpid", "", ECHILD}), std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The two numbers are the start and the end in milliseconds, so 1500 - 1000 gives 500, and
    // this holds even when the wait itself failed.
    JobOutcome o = outcome_of_wait(c.wait, 1000, 1500);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.signal, c.signal) << c.name;
    EXPECT_EQ(o.core_dumped, c.core) << c.name;
    EXPECT_EQ(o.wall_ms, 500u) << c.name;
  }
  // The time is unsigned, so a plain 1000 - 2000 would wrap to a huge number; it has to stop at 0.
  EXPECT_EQ(outcome_of_wait(0, 2000, 1000).wall_ms, 0u);  // clock stepped back
  // A fingerprint is shown by its first eight characters. "abc" is too short for that and is shown
  // as nothing, while "0123456789" becomes 01234567.
  EXPECT_EQ(tree_moved_reason("abc", "0123456789"), "tree moved during the job ( -> 01234567); "
                                                    "the verdict is QUARANTINED - re-run");
  // The last character takes two bytes, the eighth and the ninth. A cut after eight would split
  // it, so nothing is shown in its place.
  EXPECT_EQ(tree_moved_reason("1234567\xc3\xa9", "12345678"),
            "tree moved during the job ( -> 12345678); the verdict is QUARANTINED - re-run");
}

TEST(TreeMovedReason, NamesTheFirstMovedPathsEachAndAllBounded) {
  const std::string fixed =
      "tree moved during the job (01234567 -> 89abcdef); the verdict is QUARANTINED - re-run";
  const std::string long_path = "d/" + std::string(300, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> moved;
    std::string tail;
  };
  // Five paths are listed in full, and a sixth appears only as "...". With no known path the whole
  // part is left out, its "; moved: " included.
  const std::vector<Case> cases = {
      {"none known", {}, ""},
      {"one", {"Cargo.lock"}, "; moved: Cargo.lock"},
      {"exactly the shown count", {"a", "b", "c", "d", "e"}, "; moved: a, b, c, d, e"},
      {"more than shown", {"a", "b", "c", "d", "e", "f"}, "; moved: a, b, c, d, e, ..."},
      {"a long path is cut",
       {long_path},
       "; moved: " + core::text::clip_text(long_path, kMovedPathBytes)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree_moved_reason("0123456789", "89abcdef01", c.moved), fixed + c.tail) << c.name;
  }
  // However many and however long the paths, the reason stays short.
  const std::vector<std::string> many(100, std::string(4096, 'y'));
  // The bound allows each shown path its largest size and two bytes for ", ". The 16 leaves room
  // for "; moved: " with 9 bytes and "..." with 3.
  EXPECT_LE(tree_moved_reason("0123456789", "89abcdef01", many).size(),
            fixed.size() + 16 + kMovedPathsShown * (kMovedPathBytes + 2));
}

}  // namespace
}  // namespace merovane::agent::jobs

namespace merovane::agent::jobs {
namespace {

// The step names lockfile as what it depends on and gets a stamp path below the root. Both are
// built from root, so they do not depend on the job's own directory.
PrepareSpec one_step(const fs::path& root, std::vector<std::string> run) {
  PrepareStepAbs step;
  step.name = "deps";
  step.cwd = root.string();
  step.run = std::move(run);
  step.fingerprint = {(root / "lockfile").string()};
  step.stamp = (root / "pool.prepare" / "deps.stamp").string();
  return PrepareSpec{{step}};
}

TEST_F(JobStartTest, PreparersRunBeforeTheCommandOnceTheirStampIsCurrent) {
  tree_.write("lockfile", "v1");
  for (bool pty : {false, true}) {
    const std::string mode = pty ? "pty" : "pipe";
    // Each mode has its own log and stamp. With a shared stamp the terminal run would find the
    // step already prepared and skip it.
    const fs::path plog = tree_.path() / (mode + ".prep.log");
    const fs::path stamp_dir = tree_.path() / mode;
    PrepareSpec spec = one_step(tree_.path(), {"sh", "-c", "echo prep >> " + plog.string()});
    spec.steps[0].stamp = (stamp_dir / "deps.stamp").string();
    StartRequest req = shell("echo cmd", tree_.path());
    req.prepare = spec;
    if (pty) req.pty = proto::jobs::PtySize{80, 24};

    auto [first, o1] = run(mode + "-1", req);
    ASSERT_TRUE(first) << mode;
    EXPECT_EQ(o1.code, 0) << mode;
    // The job's directory holds exactly the text that write_prepare_spec makes of the request.
    EXPECT_EQ(file_text(dir(mode + "-1") / "prepare.json"), write_prepare_spec(spec)) << mode;
    // The preparer's messages go to standard error, which on a terminal ends up in out.log
    // together with the command's output.
    const std::string messages = file_text(dir(mode + "-1") / (pty ? "out.log" : "err.log"));
    const std::string output = file_text(dir(mode + "-1") / "out.log");
    EXPECT_NE(messages.find("merovane: preparing 'deps' (first run on this pool): sh -c echo prep"),
              std::string::npos)
        << mode << ": " << messages;
    EXPECT_NE(messages.find("merovane: 'deps' prepared"), std::string::npos) << mode;
    EXPECT_NE(output.find("cmd"), std::string::npos) << mode << ": " << output;
    if (pty) {
      // The order can be checked only on a terminal, where both texts share a file; on pipes they
      // lie in two.
      EXPECT_LT(output.find("prepared"), output.find("cmd")) << output;
    }
    EXPECT_EQ(file_text(plog), "prep\n") << mode;
    if (pty) {
      EXPECT_EQ(file_text(dir(mode + "-1") / "err.log"), "") << mode;
    }

    auto [second, o2] = run(mode + "-2", req);
    ASSERT_TRUE(second) << mode;
    EXPECT_EQ(o2.code, 0) << mode;
    EXPECT_EQ(file_text(plog), "prep\n") << mode;  // skipped: the stamp is current
    const std::string again = file_text(dir(mode + "-2") / (pty ? "out.log" : "err.log"));
    EXPECT_EQ(again.find("preparing"), std::string::npos) << mode << ": " << again;
    EXPECT_NE(file_text(dir(mode + "-2") / "out.log").find("cmd"), std::string::npos) << mode;
  }
}

TEST_F(JobStartTest, FailingPreparerGivesItsStatusAndTheCommandNeverRuns) {
  for (bool pty : {false, true}) {
    const std::string id = pty ? "fail-pty" : "fail-pipe";
    StartRequest req = shell("touch " + (tree_.path() / (id + ".ran")).string(), tree_.path());
    req.prepare = one_step(tree_.path(), {"sh", "-c", "exit 3"});
    if (pty) req.pty = proto::jobs::PtySize{80, 24};
    auto [entry, outcome] = run(id, req);
    ASSERT_TRUE(entry) << id;
    // The preparer's status becomes the job's own exit code. The code alone does not tell whether
    // the command or the preparer failed, so the message has to name the preparer.
    EXPECT_EQ(outcome.code, 3) << id;
    EXPECT_FALSE(fs::exists(tree_.path() / (id + ".ran"))) << id;
    const std::string messages = file_text(dir(id) / (pty ? "out.log" : "err.log"));
    EXPECT_NE(messages.find("merovane: preparer 'deps' failed with exit 3"), std::string::npos)
        << id << ": " << messages;
  }
}

TEST_F(JobStartTest, NoStepsMeansNoPrepareFile) {
  StartRequest req = shell("echo plain", tree_.path());
  // A spec that is set but has no steps must act as if none had been given.
  req.prepare = PrepareSpec{};
  auto [entry, outcome] = run("nosteps", req);
  ASSERT_TRUE(entry);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_FALSE(fs::exists(dir("nosteps") / "prepare.json"));
  EXPECT_EQ(file_text(dir("nosteps") / "out.log"), "plain\n");
}

TEST_F(JobStartTest, PreparerNamesMustBePlainFileNames) {
  const std::string bad_names[] = {"", ".", "..", "a/b", "../../etc/x", std::string("a\0b", 3)};
  for (const auto& name : bad_names) {
    EXPECT_TRUE(prepare_step_name_error(name).has_value()) << name;
    StartRequest req = shell("exit 0", tree_.path());
    req.prepare = one_step(tree_.path(), {"true"});
    // The bad name goes on a second step behind a good one, so checking only the first step would
    // not be enough.
    req.prepare->steps.push_back(req.prepare->steps[0]);
    req.prepare->steps[1].name = name;
    // The same id is used for each name, which works only because a refused start leaves no entry
    // behind.
    auto out = start("badname", req);
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_EQ(out.error().code, MachineCode::internal);
    EXPECT_EQ(out.error().message.rfind("preparers: preparer name ", 0), 0u) << out.error().message;
    EXPECT_EQ(table_->get("badname"), nullptr);
    EXPECT_FALSE(fs::exists(dir("badname") / "prepare.json"));
  }
  // Dots, spaces and non-ASCII letters are accepted within a name; "..deps" passes because only
  // the whole names "." and ".." are barred.
  for (const std::string good : {"deps", "..deps", "node_modules.v2", "a b", "é"}) {
    EXPECT_FALSE(prepare_step_name_error(good).has_value()) << good;
  }
  EXPECT_EQ(*prepare_step_name_error("a/b"),
            "preparer name \"a/b\" is not a plain file name (it names the preparer's stamp file) - "
            "use a name that is not empty, \".\" or \"..\" and holds no \"/\" or NUL");
}

}  // namespace
}  // namespace merovane::agent::jobs

namespace merovane::agent::jobs {
namespace {

TEST(JobStartWithoutRuntime, AJobGetsARuntimeOfItsOwn) {
  testing::TempDir tree;
  // No executor is set here, unlike in the fixture, yet the job still has to be waited for, its
  // output stored and its exit recorded.
  JobTable table(MEROVANED_PATH, tree.path() / "jobs");
  table.background = false;
  auto out = start_job(table, "solo", shell("printf solo", tree.path()), std::nullopt, {});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // The wait also has to come before the end of the test, because the table and the temporary
  // directory are locals and go away there.
  ASSERT_TRUE(eventually([&] { return !out->entry->is_running(); }));
  EXPECT_EQ(out->entry->outcome->get()->code, 0);
  EXPECT_EQ(file_text(tree.path() / "jobs" / "solo" / "out.log"), "solo");
  EXPECT_TRUE(fs::exists(tree.path() / "jobs" / "solo" / "exit.json"));
}

}  // namespace
}  // namespace merovane::agent::jobs
