// What a job can leave in its own directory for the next daemon to find: the daemon starts,
// serves and tells of every job, whatever stands under the names of the files it reads back, and
// tells of a crash once.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "core/sys/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/planted.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// The files of a job that ended with status 7 while its daemon lived, as that daemon wrote them.
void finished_job(const fs::path& home, const std::string& id) {
  agent::jobs::JobMeta meta;
  meta.job_id = id;
  meta.argv0 = "cargo";
  meta.client = "tester@elsewhere";
  meta.cookie = id + "-1";
  // Recent: the janitor keeps it.
  meta.started_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  agent::jobs::ExitRecord exit;
  exit.code = 7;
  exit.wall_ms = 12;
  const fs::path dir = job_dir(home, id);
  write_text(dir / "meta.json", agent::jobs::job_meta_json(meta));
  write_text(dir / "exit.json", agent::jobs::exit_record_json(exit));
  write_text(dir / "out.log", "out bytes\n");
  write_text(dir / "err.log", "err bytes\n");
}

/// How the daemon answers an attach to `id`: its error text, or the exit it replays with the
/// byte counts of both lanes.
std::string attach_answer(WireClient& c, const std::string& id) {
  ctl::JobAttach attach;
  attach.job_id = id;
  if (!c.send(attach)) return "no connection";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id == id) return err->message;
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == id) {
      return fmt::format("exit {} out {} err {}", ex->status.code.value_or(-1), ex->out_bytes,
                         ex->err_bytes);
    }
  }
  return "no answer";
}

std::string restart_story(const std::string& id) {
  return fmt::format("job {} died with a worker restart - no verdict there; re-running is safe",
                     id);
}

/// The log lines holding `text` and naming `id` as a field value (alone, or in a list).
int lines_naming(const std::string& log, const std::string& text, const std::string& id) {
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    for (auto at = line.find(id); at != std::string::npos; at = line.find(id, at + 1)) {
      const std::size_t end = at + id.size();
      const bool starts = at > 0 && (line[at - 1] == '=' || line[at - 1] == ' ');
      const bool ends = end == line.size() || line[end] == ' ' || line[end] == ',';
      if (starts && ends) {
        ++n;
        break;
      }
    }
  }
  return n;
}

constexpr std::string_view kUnreadable = "unreadable job files from a previous daemon";

TEST(ServeJobFiles, WhateverAJobLeftUnderItsFilesTheNextDaemonServesAndTellsOfEveryJob) {
  TempDir home;
  TempDir outside;
  const fs::path sparse = sparse_file(outside.path() / "sparse");
  struct Case {
    std::string id;
    std::string want;  // the attach answer
    bool warned;       // one warning names the job
  };
  std::vector<Case> cases;
  for (const char* file : {"meta.json", "exit.json", "out.log", "err.log"}) {
    for (const PlantCase& p : kPlants) {
      const std::string id = fmt::format("{}-{}", fs::path(file).stem().string(), p.name);
      finished_job(home.path(), id);
      plant_at(job_dir(home.path(), id) / file, p.plant, sparse);
      const std::string_view f = file;
      const bool spool = f.ends_with(".log");
      // A shorter spool is only shorter output.
      const bool whole_spool = spool && (p.plant == Plant::empty || p.plant == Plant::cut);
      std::string want;
      if (f == "meta.json" || f == "exit.json") {
        // No readable record of its start or its result, but its output is there: the job ran,
        // and died with its daemon as far as anyone can tell.
        want = restart_story(id);
      } else {
        const std::uint64_t kept = p.plant == Plant::cut ? 5 : 0;
        want = fmt::format("exit 7 out {} err {}", f == "out.log" ? kept : 10,
                           f == "err.log" ? kept : 10);
      }
      cases.push_back({id, want, !whole_spool});
    }
  }
  finished_job(home.path(), "intact");
  cases.push_back({"intact", "exit 7 out 10 err 10", false});

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    for (const Case& k : cases) {
      EXPECT_EQ(attach_answer(c, k.id), k.want) << k.id;
    }
    // Nothing was read whole: no file of a gigabyte came into memory.
    const auto peak_kb = peak_rss_kb(d.pid());
    ASSERT_TRUE(peak_kb) << "no peak memory reading of the daemon";
    EXPECT_LT(*peak_kb, 256u * 1024) << d.log();
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    for (const Case& k : cases) {
      // One warning per job, from the first start only: later starts stay quiet about it.
      EXPECT_EQ(lines_naming(log, std::string(kUnreadable), k.id), k.warned && start == 0 ? 1 : 0)
          << k.id << "\n" << log;
    }
  }
}

TEST(ServeJobFiles, WhatAJobLeftAtItsRecordsNameMakesWayForTheRecordAndACutRecordIsNoResult) {
  TempDir home;
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // The job makes a directory, with files in it, of its record's name: the name is the
    // daemon's, and the record takes it.
    ASSERT_TRUE(c.send(shell_job("blocked", "mkdir -p \"$MEROVANE_HOME/../exit.json/deep\"; "
                                            "touch \"$MEROVANE_HOME/../exit.json/deep/f\"; exit 3")));
    auto ex = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ex) << d.log();
    EXPECT_EQ(ex->status.code, 3);
    ASSERT_TRUE(c.send(shell_job("stored", "exit 4")));
    ASSERT_TRUE(c.find<ctl::JobExit>(60s)) << d.log();
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    EXPECT_EQ(log.find("exit record write failed"), std::string::npos) << log;
    // Each stored record is the whole compact line; no temporary file or room stays beside it.
    for (const auto& [id, code] : {std::pair{"blocked", 3}, std::pair{"stored", 4}}) {
      const std::string stored = slurp(job_dir(home.path(), id) / "exit.json");
      EXPECT_TRUE(stored.starts_with(fmt::format(
          R"({{"code":{},"quarantine_code":null,"quarantined":null,"signal":null,"wall_ms":)",
          code)))
          << id << ": " << stored;
      EXPECT_TRUE(stored.ends_with("}")) << stored;
      for (const auto& e : fs::directory_iterator(job_dir(home.path(), id))) {
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
        EXPECT_NE(e.path().filename(), "exit.room") << e.path();
      }
    }
  }
  // A kill while a record is written leaves a cut record at worst.
  write_text(job_dir(home.path(), "stored") / "exit.json", "{\"code\":4,");
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "blocked"), "exit 3 out 0 err 0");
  EXPECT_EQ(attach_answer(c, "stored"), restart_story("stored"));
  // A clean stop: the job's own leftover at its record's name is no death with its daemon.
  EXPECT_EQ(lines_naming(d.log(), "died under running jobs", "blocked"), 0) << d.log();
}

TEST(ServeJobFiles, ACrashIsToldOfOnceNamingItsJobsAndTheirRestartStoryStays) {
  TempDir home;
  // Two jobs that ran when their daemon was killed: a record of their start, no result.
  for (const std::string id : {"build-1", "test-2"}) {
    agent::jobs::JobMeta meta;
    meta.job_id = id;
    meta.client = "tester@elsewhere";
    write_text(job_dir(home.path(), id) / "meta.json", agent::jobs::job_meta_json(meta));
  }
  struct stat before {};
  ASSERT_EQ(::stat(job_dir(home.path(), "build-1").c_str(), &before), 0);
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    EXPECT_EQ(attach_answer(c, "build-1"), restart_story("build-1"));
    EXPECT_EQ(attach_answer(c, "test-2"), restart_story("test-2"));
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    const std::string warning = "previous daemon died under running jobs";
    EXPECT_EQ(lines_naming(log, warning, "build-1"), start == 0 ? 1 : 0) << log;
    EXPECT_EQ(lines_naming(log, warning, "test-2"), start == 0 ? 1 : 0) << log;
    EXPECT_EQ(log.find(warning) != std::string::npos, start == 0) << log;
  }
  // The job's directory keeps its age: the janitor removes it when it would have.
  struct stat after {};
  ASSERT_EQ(::stat(job_dir(home.path(), "build-1").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Its files are as the daemon wrote them.
  agent::jobs::JobMeta meta;
  meta.job_id = "build-1";
  meta.client = "tester@elsewhere";
  EXPECT_EQ(slurp(job_dir(home.path(), "build-1") / "meta.json"), agent::jobs::job_meta_json(meta));
}

/// The exits of `ids` as they arrive on `c` ("exit <code>" each), until all came or `limit` ran out.
std::map<std::string, std::string> exits_of(WireClient& c, const std::vector<std::string>& ids,
                                            std::chrono::seconds limit) {
  std::map<std::string, std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < ids.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto msg = c.recv(left);
    if (!msg) break;
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) {
      got[ex->job_id] = fmt::format("exit {}", ex->status.code.value_or(-1));
    } else if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id) {
      got[*err->job_id] = err->message;
    } else if (auto* no = std::get_if<ctl::JobRejected>(&*msg)) {
      got[no->job_id] = no->reason;
    }
  }
  return got;
}

/// The job id `dir`/meta.json names, or why there is none.
std::string meta_job_id(const fs::path& dir) {
  auto meta = agent::jobs::load_job_meta(dir);
  return meta ? meta->job_id : "no job id: " + meta.error().text;
}

/// The exit code `dir`/exit.json records, or why there is none.
std::string exit_code_in(const fs::path& dir) {
  auto record = agent::jobs::load_exit_record(dir);
  if (!record) return "no exit code: " + record.error().text;
  return record->code ? std::to_string(*record->code) : "no exit code: null";
}

/// The start record of a job that was running when its daemon died.
void started_job(const fs::path& home, const std::string& id) {
  agent::jobs::JobMeta meta;
  meta.job_id = id;
  meta.client = "tester@elsewhere";
  write_text(job_dir(home, id) / "meta.json", agent::jobs::job_meta_json(meta));
  write_text(job_dir(home, id) / "out.log", "last run\n");
  write_text(job_dir(home, id) / "err.log", "last run\n");
}

TEST(ServeJobFiles, ARerunOfADeadJobWritesNothingThroughWhatTheLastRunLeft) {
  TempDir home;
  TempDir outside;
  const std::string kept = "the user's own bytes\n";
  struct Case {
    std::string id;
    std::string file;  // the name the last run left a stand-in under
    void (*plant)(const fs::path& file, const fs::path& users_file);
  };
  const std::vector<Case> cases = {
      {"hardlink-out", "out.log",
       [](const fs::path& f, const fs::path& u) { ASSERT_EQ(::link(u.c_str(), f.c_str()), 0); }},
      {"symlink-err", "err.log",
       [](const fs::path& f, const fs::path& u) { fs::create_symlink(u, f); }},
      {"dir-out", "out.log",
       [](const fs::path& f, const fs::path&) { write_text(f / "inside", "x"); }},
      {"hardlink-meta", "meta.json",
       [](const fs::path& f, const fs::path& u) {
         fs::copy_file(f, u, fs::copy_options::overwrite_existing);
         fs::remove(f);
         ASSERT_EQ(::link(u.c_str(), f.c_str()), 0);
       }},
      // Last: opening a FIFO for writing waits for a reader, and a start that opens it never
      // answers, nor do the starts queued behind it.
      {"fifo-out", "out.log",
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"fifo-err", "err.log",
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  std::vector<std::string> ids;
  std::map<std::string, std::string> users_bytes;
  for (const Case& k : cases) {
    started_job(home.path(), k.id);
    const fs::path users = outside.path() / k.id;
    write_text(users, kept);
    const fs::path file = job_dir(home.path(), k.id) / k.file;
    if (k.file != "meta.json") fs::remove(file);
    k.plant(file, users);
    ids.push_back(k.id);
    users_bytes[k.id] = slurp(users);
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  for (const std::string& id : ids) {
    // The restart story says re-running is safe: the same id is submitted again.
    ASSERT_TRUE(c.send(shell_job(id, "echo out-" + id + "; echo err-" + id + " >&2; exit 3")));
  }
  // A job that has nothing to do with them starts all the same.
  ASSERT_TRUE(c.send(shell_job("fresh", "exit 3")));
  ids.push_back("fresh");
  auto exits = exits_of(c, ids, 60s);
  EXPECT_EQ(exits["fresh"], "exit 3");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    auto got = exits.find(k.id);
    if (got == exits.end()) {
      ADD_FAILURE() << "no answer to the re-run";
      continue;
    }
    EXPECT_EQ(got->second, "exit 3");
    const fs::path dir = job_dir(home.path(), k.id);
    // The run's own files, fresh, with this run's output only.
    EXPECT_EQ(slurp(dir / "out.log"), "out-" + k.id + "\n");
    EXPECT_EQ(slurp(dir / "err.log"), "err-" + k.id + "\n");
    for (const char* file : {"out.log", "err.log", "meta.json", "exit.json"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / file))) << file;
      struct stat st {};
      ASSERT_EQ(::lstat((dir / file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_nlink, 1u) << file;
    }
    EXPECT_EQ(meta_job_id(dir), k.id);
    // Nothing reached the file the stand-in led to.
    EXPECT_EQ(slurp(outside.path() / k.id), users_bytes[k.id]);
  }
}

TEST(ServeJobFiles, AJobThatSwapsItsDirectoryForALinkWritesOnlyItsOwnRecords) {
  TempDir home;
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    ASSERT_TRUE(c.send(shell_job("victim", "echo victim-out")));
    ASSERT_EQ(exits_of(c, {"victim"}, 60s)["victim"], "exit 0") << d.log();
    // The job moves its own directory away and leaves a link to the finished job's in its
    // place, then prints and ends.
    ASSERT_TRUE(c.send(shell_job("evil",
                                 "cd \"$MEROVANE_HOME/../..\" && mv evil evil.moved && "
                                 "ln -s \"$PWD/victim\" evil && echo evil-out && "
                                 "echo evil-err >&2; exit 9")));
    ASSERT_EQ(exits_of(c, {"evil"}, 60s)["evil"], "exit 9") << d.log();
    EXPECT_EQ(d.stop(), 0);
  }
  const fs::path victim = job_dir(home.path(), "victim");
  const fs::path moved = job_dir(home.path(), "evil.moved");
  EXPECT_EQ(slurp(victim / "out.log"), "victim-out\n");
  EXPECT_EQ(slurp(victim / "err.log"), "");
  EXPECT_EQ(exit_code_in(victim), "0");
  EXPECT_EQ(meta_job_id(victim), "victim");
  EXPECT_EQ(slurp(moved / "out.log"), "evil-out\n");
  EXPECT_EQ(slurp(moved / "err.log"), "evil-err\n");
  EXPECT_EQ(exit_code_in(moved), "9");
  EXPECT_EQ(meta_job_id(moved), "evil");
  // The next daemon replays the finished job as it ended.
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "victim"), "exit 0 out 11 err 0");
}

TEST(ServeJobFiles, ARerunThatDiesWithItsDaemonIsNotTakenForTheLastRunsResult) {
  Subreaper adopt;
  ASSERT_TRUE(adopt.ok());
  TempDir home;
  // The last run ended with 7, and its start record is gone: the id is free to run again.
  finished_job(home.path(), "again");
  fs::remove(job_dir(home.path(), "again") / "meta.json");
  const fs::path started = home.path() / "started";
  const fs::path go = home.path() / "go";
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    ASSERT_TRUE(c.send(shell_job("again", fmt::format("touch '{}'; while [ ! -e '{}' ]; do "
                                                      "sleep 0.02; done",
                                                      started.string(), go.string()))));
    ASSERT_TRUE(eventually([&] {
      return fs::exists(started) && fs::exists(job_dir(home.path(), "again") / "meta.json");
    })) << d.log();
    ::kill(d.pid(), SIGKILL);
    EXPECT_EQ(d.exit_status(), 128 + SIGKILL);
  }
  auto meta = agent::jobs::load_job_meta(job_dir(home.path(), "again"));
  ASSERT_TRUE(meta.has_value()) << meta.error().text;
  write_text(go, "");
  EXPECT_TRUE(eventually([&] { return group_gone(meta->pgid); }));
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "again"), restart_story("again"));
}

TEST(ServeJobFiles, AJobStartedOnAFullDiskIsRefusedHavingRunNothing) {
  // No room for its start record, or room for that and not for its exit record's: either way
  // the client hears why, and nothing of the job ran.
  struct Case {
    const char* name;
    off_t left;        // bytes of the full disk given back before the start
    const char* file;  // the file the refusal names
  };
  const Case cases[] = {{"no room at all", 0, "meta.json"},
                        {"room for the start record alone", 4096, "exit.room"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir home;
    TempDir outside;
    const fs::path jobs = home.path() / "state" / "jobs";
    const fs::path mark = outside.path() / "ran";
    SmallDisk disk(jobs, "256k");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    {
      Daemon d(home.path());
      ASSERT_TRUE(d.wait_ready()) << d.log();
      WireClient c = connect_ready(d);
      ASSERT_TRUE(disk.fill(jobs / "filler"));
      if (k.left > 0) {
        ASSERT_EQ(::truncate((jobs / "filler").c_str(),
                             static_cast<off_t>(fs::file_size(jobs / "filler")) - k.left),
                  0);
      }
      ASSERT_TRUE(c.send(shell_job("full", fmt::format("touch '{}'; exit 5", mark.string()))));
      const std::string refused = exits_of(c, {"full"}, 60s)["full"];
      EXPECT_NE(refused.find("start record"), std::string::npos) << refused << "\n" << d.log();
      EXPECT_NE(refused.find(k.file), std::string::npos) << refused;
      EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
      EXPECT_NE(refused.find("the job did not run; send it again"), std::string::npos) << refused;
      EXPECT_EQ(d.stop(), 0);
    }
    EXPECT_FALSE(fs::exists(mark));
    fs::remove(jobs / "filler");
    // The refused start took its directory back: a restart finds no job that died with it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(job_dir(home.path(), "full"))));
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    EXPECT_NE(attach_answer(c, "full"), restart_story("full"));
  }
}

TEST(ServeJobFiles, AnExitRecordAFullDiskHeldBackLandsOnceThereIsRoomAndAStopIsNoDeath) {
  TempDir home;
  TempDir outside;
  const fs::path jobs = home.path() / "state" / "jobs";
  const fs::path go = outside.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  SmallDisk disk(jobs, "256k");
  ASSERT_TRUE(disk.mounted()) << disk.why();
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // The job ends when the test lets it, once the disk is full, having given up the room its
    // start took for its record.
    ASSERT_TRUE(c.send(shell_job(
        "ends-full", fmt::format("rm \"$MEROVANE_HOME/../exit.room\"; cat '{}' >/dev/null",
                                 go.string()))));
    ASSERT_TRUE(c.find<ctl::JobAccepted>(60s)) << d.log();
    ASSERT_TRUE(eventually(
        [&] { return !fs::exists(job_dir(home.path(), "ends-full") / "exit.room"); }, 60s));
    ASSERT_TRUE(disk.fill(jobs / "filler"));
    {
      core::sys::UniqueFd let_go(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(let_go);
    }
    auto exit = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(exit) << d.log();
    EXPECT_EQ(exit->status.code, 0);  // told at once, whatever the disk
    EXPECT_FALSE(fs::exists(job_dir(home.path(), "ends-full") / "exit.json"));
    fs::remove(jobs / "filler");
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(job_dir(home.path(), "ends-full") / "exit.json"); }, 30s))
        << d.log();
    EXPECT_EQ(d.stop(), 0);
  }
  // The clean stop is told as one: the job's end is there, not a death with its daemon.
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "ends-full"), "exit 0 out 0 err 0");
  EXPECT_EQ(d.log().find("died under running jobs"), std::string::npos) << d.log();
}

/// How a job's end reads on the wire: its code or signal, its quarantine, and what the cap
/// refused of each lane.
std::string end_text(const ctl::JobExit& ex) {
  return fmt::format("code {} signal {} quarantined [{}] truncated out {} err {}",
                     ex.status.code.value_or(-1), ex.status.signal.value_or(0),
                     ex.quarantined.value_or("-"), ex.truncated_out, ex.truncated_err);
}

/// What an attach to `id` replays: the truncated counts of its job_attached, then the end its
/// job_exit tells; the error text when it is refused.
std::string replayed_end(WireClient& c, const std::string& id) {
  ctl::JobAttach attach;
  attach.job_id = id;
  if (!c.send(attach)) return "no connection";
  std::string attached = "no job_attached";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id == id) return err->message;
    if (auto* a = std::get_if<ctl::JobAttached>(&*msg); a && a->job_id == id) {
      attached = fmt::format("attached truncated out {} err {}", a->truncated_out,
                             a->truncated_err);
    }
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == id) {
      return attached + "; " + end_text(*ex);
    }
  }
  return "no answer";
}

/// Lets the job waiting on the FIFO `go` end: opens it for writing once the job has it open for
/// reading, and closes it. False when no job opened it within the deadline.
bool open_fifo_once(const fs::path& go) {
  int fd = -1;
  const bool opened = eventually([&] {
    fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }, 60s);
  if (opened) ::close(fd);
  return opened;
}

TEST(ServeJobFiles, EndsToldWhileTheStateFolderIsFullAreToldAgainAfterACleanStopAndARestart) {
  Subreaper adopt;
  TempDir home;
  TempDir outside;
  const fs::path jobs = home.path() / "state" / "jobs";
  SmallDisk disk(jobs, "512k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // Five jobs end by themselves once the folder is full; the sixth is stopped by `pause --now`.
  struct Case {
    std::string id;
    int code;  // its exit status; -1: it runs until it is stopped
  };
  const std::vector<Case> cases = {{"ends-3", 3}, {"ends-0", 0},  {"ends-7", 7},
                                   {"ends-9", 9}, {"ends-42", 42}, {"paused", -1}};
  std::map<std::string, std::string> told;
  {
    Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "20"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    for (const Case& k : cases) {
      const fs::path go = outside.path() / k.id;
      ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
      const std::string script =
          k.code < 0 ? "sleep 600" : fmt::format("cat '{}' >/dev/null; exit {}", go.string(), k.code);
      ASSERT_TRUE(c.send(shell_job(k.id, script)));
      ASSERT_TRUE(c.find<ctl::JobAccepted>(60s)) << k.id << "\n" << d.log();
    }
    ASSERT_TRUE(disk.fill(jobs / "filler"));
    for (const Case& k : cases) {
      if (k.code < 0) continue;
      ASSERT_TRUE(open_fifo_once(outside.path() / k.id)) << k.id << "\n" << d.log();
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto collect = [&](std::size_t until) {
      while (told.size() < until) {
        auto msg = c.recv_before(deadline);
        if (!msg) return;
        if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) told[ex->job_id] = end_text(*ex);
      }
    };
    collect(cases.size() - 1);
    ASSERT_EQ(told.size(), cases.size() - 1) << d.log();
    const fs::path stubs = outside.path() / "bin";
    fs::create_directory(stubs);
    write_text(stubs / "hostnamectl", "#!/bin/sh\necho Full Box\n");
    ::chmod((stubs / "hostnamectl").c_str(), 0755);
    const RunResult paused =
        run({MEROVANED_PATH, "pause", "--now"},
            {{"MEROVANE_HOME", home.path().string()}, {"PATH", stubs.string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(paused.status, 0) << paused.out << paused.err;
    collect(cases.size());
    ASSERT_EQ(told.size(), cases.size()) << d.log();
    for (const Case& k : cases) {
      const std::string want =
          k.code < 0 ? "code -1 signal 15 quarantined [stopped by hand at Full Box] "
                       "truncated out 0 err 0"
                     : fmt::format("code {} signal 0 quarantined [-] truncated out 0 err 0", k.code);
      EXPECT_EQ(told[k.id], want) << k.id;
    }
    // Stopped while the folder is still full.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log().find("exit records not stored at exit"), std::string::npos) << d.log();
  }
  fs::remove(jobs / "filler");
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  for (const Case& k : cases) {
    EXPECT_EQ(replayed_end(c, k.id), "attached truncated out 0 err 0; " + told[k.id]) << k.id;
  }
  EXPECT_EQ(d.log().find("died under running jobs"), std::string::npos) << d.log();
}

TEST(ServeJobFiles, WhatTheSpoolCapRefusedIsToldAgainAfterARestart) {
  TempDir home;
  std::string live;
  {
    Daemon d(home.path(), {{"MEROVANE_SPOOL_CAP_BYTES", "4096"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    ASSERT_TRUE(c.send(shell_job(
        "chatty", "head -c 10000 /dev/zero; head -c 5000 /dev/zero >&2; exit 2")));
    auto ex = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ex) << d.log();
    live = end_text(*ex);
    EXPECT_EQ(live, "code 2 signal 0 quarantined [-] truncated out 5904 err 904") << d.log();
    EXPECT_EQ(d.stop(), 0);
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(replayed_end(c, "chatty"), "attached truncated out 5904 err 904; " + live);
}

TEST(ServeJobFiles, AStopThatEndsOnAFullDiskStillNamesAndMarksTheJobItLeftRunning) {
  // The grace runs out while the jobs folder is full: the exit names the job, and the next
  // start tells it as ended by that stop, not as one that died with its daemon.
  Subreaper subreaper;
  TempDir home;
  TempDir outside;
  const fs::path jobs = home.path() / "state" / "jobs";
  const fs::path go = outside.path() / "go";
  const std::shared_ptr<void> release(nullptr, [&](void*) { std::ofstream(go) << ""; });
  SmallDisk disk(jobs, "256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  {
    Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "1"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    ctl::JobSubmit s =
        shell_job("long", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done");
    s.detach = true;
    ASSERT_TRUE(c.send(s));
    ASSERT_TRUE(c.find<ctl::JobAccepted>(60s)) << d.log();
    ASSERT_TRUE(disk.fill(jobs / "filler"));
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.exit_status(), 0) << d.log();
    const std::string log = d.log();
    EXPECT_EQ(lines_naming(log, "its grace ran out with jobs still running", "long"), 1) << log;
    EXPECT_NE(log.find("jobs=1"), std::string::npos) << log;
  }
  fs::remove(jobs / "filler");
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "long"),
            "job long was still running when the worker stopped (its 1 s grace ran out) - no "
            "verdict there; re-running is safe")
      << d.log();
}

TEST(ServeJobFiles, OutputCutByAFullDiskIsToldLiveAsAReattachReplaysIt) {
  // The job writes until its out.log fills the folder; the last write lands only in part. The
  // bytes told with its exit are the bytes in the file, the ones a reattach after a restart
  // replays.
  TempDir home;
  const fs::path jobs = home.path() / "state" / "jobs";
  SmallDisk disk(jobs, "256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  std::uint64_t live = 0;
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    ASSERT_TRUE(c.send(shell_job(
        "floods", "printf 'first line\\n'; head -c 600000 /dev/zero | tr '\\0' x; exit 0")));
    auto exit = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(exit) << d.log();
    ASSERT_TRUE(exit->quarantined) << d.log();
    live = exit->out_bytes;
    EXPECT_EQ(live, fs::file_size(job_dir(home.path(), "floods") / "out.log"));
    EXPECT_EQ(d.stop(), 0);
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "floods"), fmt::format("exit 0 out {} err 0", live)) << d.log();
}

TEST(ServeJobFiles, AHomeWithNoRoomLeftIsRefusedByTheFreeSpaceGateAsOneNearlyFullIs) {
  // The free-space gate reads the home's file system: 16 MiB left is refused before anything is
  // made, and so is none at all (not passed as "not measured yet" to fail at its start record).
  struct Case {
    const char* name;
    std::uint64_t left;  // bytes of room given back after the fill
  };
  const Case cases[] = {{"16 MiB left", 16u << 20}, {"none left", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir home;
    SmallDisk disk(home.path(), "48m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Daemon d(home.path(), short_heartbeats());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // Measured with room first: a 0 told before any reading would prove nothing.
    bool roomy = false;
    for (int beats = 0; beats < 200 && !roomy; ++beats) {
      auto hb = c.find<ctl::Heartbeat>(10s);
      if (!hb) break;
      roomy = hb->disk_free > k.left;
    }
    ASSERT_TRUE(roomy) << d.log();
    const fs::path filler = home.path() / "filler";
    ASSERT_TRUE(disk.fill(filler));
    if (k.left > 0) {
      ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(fs::file_size(filler) - k.left)),
                0);
    }
    // The gate reads what the daemon last measured: once its heartbeat tells this room.
    bool measured = false;
    for (int beats = 0; beats < 200 && !measured; ++beats) {
      auto hb = c.find<ctl::Heartbeat>(10s);
      if (!hb) break;
      measured = hb->disk_free <= k.left && (k.left == 0 || hb->disk_free > 0);
    }
    ASSERT_TRUE(measured) << d.log();
    ASSERT_TRUE(c.send(shell_job("roomless", "exit 0")));
    auto answer = c.find<ctl::JobRejected>(30s);
    ASSERT_TRUE(answer) << d.log();
    EXPECT_EQ(answer->code, proto::error::MachineCode::disk_full) << answer->reason;
    EXPECT_EQ(answer->reason.rfind("out of disk (0.0 GB free, 20 GB needed)", 0), 0u)
        << answer->reason;
  }
}

}  // namespace
}  // namespace merovane::testing
