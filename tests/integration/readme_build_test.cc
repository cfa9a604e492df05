// The README's "Running a build" as a new user follows it: its own commands, read from the
// README, run by bash against a real daemon on a throw-away home, with the repository's wire
// client, git and a real make project. The sync and the build run twice: with the example's
// .gitignore the second build compiles nothing; without it every sync removes the outputs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state/ledger_file.h"
#include "core/state/run_ledger.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/same_bytes.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

/// The ```sh blocks of the README section under `heading`, in order.
std::vector<std::string> readme_section_blocks(const std::string& readme,
                                               const std::string& heading) {
  std::vector<std::string> blocks;
  const auto start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return blocks;
  const auto end = readme.find("\n## ", start + 1);
  const std::string open = "\n```sh\n", close = "\n```\n";
  for (auto at = readme.find(open, start); at != std::string::npos && at < end;
       at = readme.find(open, at + 1)) {
    const auto body = at + open.size();
    const auto stop = readme.find(close, body);
    if (stop == std::string::npos) break;
    blocks.push_back(readme.substr(body, stop + 1 - body));
  }
  return blocks;
}

/// Runs one block as the README's reader would: bash, from the repository's root, in a home of
/// the test's own and the system's search path, with this build's programs on it as the package
/// puts them in /usr/bin. `timeout` ends the block's whole group (the wire client, git) when it
/// overstays.
RunResult run_readme_block(const std::string& block, const fs::path& home) {
  const std::string script =
      "set -euo pipefail\ncd '" + std::string(MEROVANE_SOURCE_DIR) + "'\n" + block;
  return run({"timeout", "-k", "5", "120", "/bin/bash", "-c", script},
             {{"HOME", home.string()},
              {"MEROVANE_HOME", (home / ".merovane").string()},
              {"PATH", fs::path(MEROVANED_PATH).parent_path().string() + ":/usr/bin:/bin"},
              {"XDG_STATE_HOME", {}}},
             "/dev/null", std::chrono::seconds(130));
}

TEST(ReadmeBuild, ItsCommandsBuildAMakeProjectAndTheSecondBuildCompilesNothing) {
  const auto blocks =
      readme_section_blocks(slurp(fs::path(MEROVANE_SOURCE_DIR) / "README.md"),
                            "## Running a build");
  ASSERT_EQ(blocks.size(), 3u)
      << "the section makes a project, syncs and builds it, then prints the fleet report";
  TempDir tmp;
  const fs::path home = tmp.path();
  Daemon daemon(home / ".merovane", {{"HOME", home.string()}});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

  const RunResult made = run_readme_block(blocks[0], home);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string compiled = "cc -o hello hello.o";
  const std::string up_to_date = "make: 'hello' is up to date.";
  const RunResult first = run_readme_block(blocks[1], home);
  ASSERT_EQ(first.status, 0) << first.out << first.err << daemon.log();
  EXPECT_NE(first.out.find(compiled), std::string::npos) << first.out;
  // The build's run is in the report: one run of the pool, served by this worker.
  const RunResult report = run_readme_block(blocks[2], home);
  ASSERT_EQ(report.status, 0) << report.out << report.err;
  for (const std::string said : {"1 run(s), 0 incident(s)", "receipts: ok 1", "placed by: pinned 1",
                                 "  hello ", "idle"}) {
    EXPECT_NE(report.out.find(said), std::string::npos) << said << " in:\n" << report.out;
  }
  const RunResult second = run_readme_block(blocks[1], home);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find(up_to_date), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("cc "), std::string::npos) << second.out;

  // Without the .gitignore, the sync removes the untracked outputs and make compiles again.
  const RunResult unignored = run(
      {"/bin/bash", "-c",
       "cd ~/hello && git rm -q .gitignore && "
       "git -c user.name=me -c user.email=me@localhost commit -qm unignored"},
      {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(unignored.status, 0) << unignored.err;
  for (int round = 0; round < 2; ++round) {
    const RunResult again = run_readme_block(blocks[1], home);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(compiled), std::string::npos) << round << ": " << again.out;
  }
}

/// The wire client, as the README runs it: `python3 scripts/demo_client.py ARGS...`.
std::vector<std::string> wire_client(std::vector<std::string> args) {
  args.insert(args.begin(),
              {"/usr/bin/python3", std::string(MEROVANE_SOURCE_DIR) + "/scripts/demo_client.py"});
  return args;
}

/// The wire client's environment: the system's search path, and a home of the test's own, where
/// it keeps its run ledger.
EnvOverrides client_env(const fs::path& home) {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()},
          {"MEROVANE_HOME", (home / ".merovane").string()}};
}

/// A git repository at `repo` with one commit of one file, made with `tmp` as its home.
void make_one_commit_repo(const fs::path& tmp, const fs::path& repo) {
  const RunResult made = run(
      {"/bin/bash", "-c",
       "mkdir -p '" + repo.string() + "' && cd '" + repo.string() +
           "' && git init -q && echo x > x && git add x && "
           "git -c user.name=me -c user.email=me@localhost commit -qm x"},
      {{"HOME", tmp.string()}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(made.status, 0) << made.err;
}

/// A pool `pool` on the daemon at `socket` holding one commit of a repository made in `tmp`.
void make_pool(const fs::path& tmp, const fs::path& socket, const std::string& pool) {
  const fs::path repo = tmp / "src";
  ASSERT_NO_FATAL_FAILURE(make_one_commit_repo(tmp, repo));
  write_text(repo / "untracked", "y\n");
  const RunResult init = run(wire_client({socket.string(), "init", pool}), client_env(tmp),
                             "/dev/null", std::chrono::seconds(60));
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  std::string bare = init.out;
  while (!bare.empty() && bare.back() == '\n') bare.pop_back();
  const RunResult pushed = run(
      {"/bin/bash", "-c",
       "git -C '" + repo.string() + "' push -q -f '" + bare +
           "' \"HEAD:refs/merovane/incoming/$(git -C '" + repo.string() + "' rev-parse HEAD)\""},
      {{"HOME", tmp.string()}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const RunResult applied =
      run(wire_client({socket.string(), "apply", pool, repo.string()}), client_env(tmp),
          "/dev/null", std::chrono::seconds(60));
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  // What is not committed stays behind, and the client says so.
  EXPECT_NE(applied.err.find("untracked files in " + repo.string() + " are not sent"),
            std::string::npos)
      << applied.err;
}

// A pool runs one job at a time: a second `run` from another terminal waits its turn, is told
// when it comes (`job_dequeued`), submits again and ends with its own job's code, as the first
// does with its own.
TEST(ReadmeBuild, TwoRunsInOnePoolFromTwoProcessesBothEndWithTheirJobsCodes) {
  TempDir tmp;
  Daemon daemon(tmp.path() / "h");
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  ASSERT_NO_FATAL_FAILURE(make_pool(tmp.path(), daemon.socket(), "hello"));

  const fs::path started = tmp.path() / "started", go = tmp.path() / "go";
  const auto env = make_env(client_env(tmp.path()));
  // The run ledger's name is the ledger's own: a link put there is replaced, never written
  // through.
  const fs::path ledger = tmp.path() / ".merovane" / "jobs.jsonl";
  const fs::path victim = tmp.path() / "victim";
  write_text(victim, "mine\n");
  fs::create_directories(ledger.parent_path());
  fs::create_symlink(victim, ledger);
  OwnedChild first(spawn(
      wire_client({daemon.socket().string(), "run", "@ws:hello:", "--", "/bin/sh", "-c",
                   "touch " + started.string() + "; while [ ! -e " + go.string() +
                       " ]; do sleep 0.05; done; exit 3"}),
      env, tmp.path() / "first.out", tmp.path() / "first.err"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)))
      << slurp(tmp.path() / "first.err") << daemon.log();
  OwnedChild second(
      spawn(wire_client({daemon.socket().string(), "run", "@ws:hello:", "--", "/bin/sh", "-c",
                         "exit 4"}),
            env, tmp.path() / "second.out", tmp.path() / "second.err"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually(
      [&] {
        return slurp(tmp.path() / "second.err").find("queued at position 1") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << slurp(tmp.path() / "second.err");
  write_text(go, "");
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), 3) << slurp(tmp.path() / "first.err");
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 4)
      << slurp(tmp.path() / "second.err") << daemon.log();

  // Each run it completed is one record of the ledger, as the coordinator's report reads it.
  EXPECT_EQ(slurp(victim), "mine\n");
  ASSERT_FALSE(fs::is_symlink(ledger));
  std::map<int, core::incident::RunRecord> by_exit;
  const std::string records = slurp(ledger);
  for (const auto line : core::incident::ledger::split_lines(records)) {
    auto record = core::incident::parse_run(line);
    ASSERT_TRUE(record) << line << ": " << record.error();
    by_exit[record->exit.value_or(255)] = *record;
  }
  ASSERT_EQ(by_exit.size(), 2u) << slurp(ledger);
  for (const int code : {3, 4}) {
    const auto& r = by_exit[code];
    EXPECT_EQ(r.repo, "hello");
    EXPECT_EQ(r.argv0, "/bin/sh");
    EXPECT_EQ(r.receipt, proto::jobs::Receipt::from_name("ok"));
    EXPECT_TRUE(r.child_ms && r.connect_ms && r.admit_ms) << code;
    EXPECT_GE(r.wall_ms, *r.child_ms) << code;
  }
  EXPECT_FALSE(by_exit[3].queue_ms);
  EXPECT_TRUE(by_exit[4].queue_ms) << "the second waited its turn";
}

// As the section says: a job on a terminal gets nothing of what the client is given, so one that
// reads waits; Ctrl-C in `run` interrupts it (SIGINT to its group), and `run` exits as it ended.
TEST(ReadmeBuild, CtrlCInRunInterruptsATerminalJobThatWaitsForInput) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home, {{"MEROVANE_EXIT_GRACE_S", "2"}});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  const fs::path leader = tmp.path() / "leader";
  const std::string script = "echo $$ > " + leader.string() + ".tmp && mv " + leader.string() +
                             ".tmp " + leader.string() +
                             "; read line; echo \"read returned $?\"; exit 5";
  const fs::path out = tmp.path() / "out", err = tmp.path() / "err", typed = tmp.path() / "typed";
  // What the client is given to read must not reach the job.
  write_text(typed, "typed\n");
  pid_t client = spawn({"/usr/bin/python3", std::string(MEROVANE_SOURCE_DIR) +
                                                "/scripts/demo_client.py",
                        daemon.socket().string(), "run", "/tmp", "--terminal", "--", "/bin/sh",
                        "-c", script},
                       make_env(client_env(tmp.path())), out, err, typed.string());
  ASSERT_GT(client, 0);
  struct Ender {
    pid_t client;
    fs::path leader;
    ~Ender() {
      if (::kill(client, SIGKILL) == 0) ::waitpid(client, nullptr, 0);
      const std::string pid = slurp(leader);
      if (!pid.empty()) end_group(static_cast<pid_t>(std::stol(pid)));
    }
  } ender{client, leader};
  ASSERT_TRUE(eventually([&] { return fs::exists(leader); }, std::chrono::seconds(30)))
      << slurp(err) << daemon.log();
  ASSERT_EQ(::kill(client, SIGINT), 0);
  const int status = wait_exit(client, std::chrono::seconds(30));
  EXPECT_EQ(status, 128 + SIGINT) << slurp(out) << slurp(err);
  EXPECT_EQ(slurp(out).find("read returned"), std::string::npos) << slurp(out);
}

/// The run records of the wire client's ledger in `home`, in file order.
std::vector<core::incident::RunRecord> client_runs(const fs::path& home) {
  std::vector<core::incident::RunRecord> records;
  const std::string text = slurp(home / ".merovane" / "jobs.jsonl");
  for (const auto line : core::incident::ledger::split_lines(text)) {
    auto record = core::incident::parse_run(line);
    EXPECT_TRUE(record) << line << ": " << record.error();
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

/// Whether the files `got` and `want` hold the same bytes, read a MiB at a time (outputs here
/// run to tens of megabytes: neither is held whole); a failure names the first offset where
/// they part.
::testing::AssertionResult same_file_bytes(const fs::path& got, const fs::path& want) {
  std::ifstream a(got, std::ios::binary), b(want, std::ios::binary);
  if (!a || !b) return ::testing::AssertionFailure() << "cannot read " << got << " or " << want;
  constexpr std::size_t kChunk = 1 << 20;
  std::string x(kChunk, '\0'), y(kChunk, '\0');
  for (std::uint64_t offset = 0;; offset += kChunk) {
    a.read(x.data(), kChunk);
    b.read(y.data(), kChunk);
    const auto n = static_cast<std::size_t>(a.gcount()), m = static_cast<std::size_t>(b.gcount());
    const std::string_view xs(x.data(), n), ys(y.data(), m);
    if (xs != ys) {
      return ::testing::AssertionFailure()
             << "from offset " << offset << " (" << fs::file_size(got) << " bytes against "
             << fs::file_size(want) << "): " << same_bytes(xs, ys).message();
    }
    if (n < kChunk) return ::testing::AssertionSuccess();
  }
}

/// `bytes` random bytes in `file`, written a MiB at a time.
void write_random_file(const fs::path& file, std::size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::ofstream out(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    random.read(chunk.data(), static_cast<std::streamsize>(n));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  ASSERT_TRUE(random && out) << file;
}

/// The job the wire client of pid `client` submitted has ended: its exit is in the daemon's
/// audit log (written once the job's outcome is out, as the job_exit is queued).
bool client_job_ended(const fs::path& daemon_home, pid_t client) {
  return slurp(daemon_home / "state" / "audit.log")
             .find(R"("event":"exit","job":"run-)" + std::to_string(client) + "-") !=
         std::string::npos;
}

// The worker may send a job's exit ahead of the last chunks of its output (control messages
// overtake data): `run` prints every byte the exit counts before it ends, whether the output
// comes from a fast or a slow producer, and also when the client read nothing until the job had
// ended (then the exit surely overtook megabytes).
TEST(ReadmeBuild, RunPrintsEveryByteOfALargeOutputThatItsExitOvertakes) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  // Made here, not by a program under a time limit: the cases' own jobs are what is timed.
  const fs::path src = tmp.path() / "src";
  constexpr std::size_t kSrcBytes = 40000000;
  ASSERT_NO_FATAL_FAILURE(write_random_file(src, kSrcBytes));
  const fs::path started = tmp.path() / "started", go = tmp.path() / "go";
  const std::string held = "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                           "' ]; do sleep 0.05; done; ";
  struct Case {
    const char* name;
    std::string script;
    bool gzipped;  // the output is the source gzipped: it must unpack to the source
    bool read_after_the_end;
  };
  const std::string in = "'" + src.string() + "'";
  const std::vector<Case> cases = {
      {"cat", "exec cat " + in, false, false},
      {"gzip -9", "exec gzip -9 -n < " + in, true, false},
      {"a slow producer, a megabyte at a time",
       "for i in $(seq 0 39); do dd if=" + in + " bs=1000000 skip=$i count=1 status=none; done",
       false, false},
      {"cat, read only once the job had ended", held + "exec cat " + in, false, true},
  };
  const auto env = make_env(client_env(tmp.path()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path out = tmp.path() / "out", err = tmp.path() / "err";
    OwnedChild client(spawn(wire_client({daemon.socket().string(), "run", "/tmp", "--",
                                         "/bin/sh", "-c", c.script}),
                            env, out, err));
    ASSERT_TRUE(client);
    if (c.read_after_the_end) {
      ASSERT_TRUE(eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)))
          << slurp(err) << daemon.log();
      ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
      write_text(go, "");
      const bool ended = eventually([&] { return client_job_ended(home, client.pid()); },
                                    std::chrono::seconds(60));
      ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
      ASSERT_TRUE(ended) << daemon.log();
    }
    ASSERT_EQ(client.wait(std::chrono::seconds(120)), 0) << slurp(err);
    const std::uint64_t printed = fs::file_size(out);
    fs::path unpacked = out;
    if (c.gzipped) {
      // gzip's own check (its CRC and length) holds too: every byte of the stream arrived.
      unpacked = tmp.path() / "unpacked";
      const RunResult gunzip =
          run({"/bin/sh", "-c", "gzip -dc < '" + out.string() + "' > '" + unpacked.string() + "'"},
              {}, "/dev/null", std::chrono::seconds(120));
      EXPECT_EQ(gunzip.status, 0) << gunzip.err;
    }
    EXPECT_TRUE(same_file_bytes(unpacked, src));
    const auto runs = client_runs(tmp.path());
    ASSERT_EQ(runs.size(), i + 1);
    EXPECT_EQ(runs.back().receipt, proto::jobs::Receipt::from_name("ok"));
    EXPECT_EQ(runs.back().out_bytes, printed);
    EXPECT_EQ(slurp(err), "");
    fs::remove(out);
    if (c.gzipped) fs::remove(unpacked);
  }
}

// A job's output that stops short of what its exit counts (here the job empties its own spool
// before the client has read it) is told, ends `run` non-zero, and its record says so: the
// bytes that arrived and a receipt that is not "ok".
TEST(ReadmeBuild, RunTellsAnOutputThatStopsShortAndRecordsTheRunSo) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  const fs::path started = tmp.path() / "started", go = tmp.path() / "go";
  const std::string script = "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.05; done; head -c 8000000 /dev/zero; "
                             ": > \"$MEROVANE_HOME/../out.log\"";
  EnvOverrides env = client_env(tmp.path());
  env["MEROVANE_CLIENT_TAIL_IDLE_MS"] = "1000";
  const fs::path out = tmp.path() / "out", err = tmp.path() / "err";
  OwnedChild client(spawn(
      wire_client({daemon.socket().string(), "run", "/tmp", "--", "/bin/sh", "-c", script}),
      make_env(env), out, err));
  ASSERT_TRUE(client);
  // Held until the job has ended: most of the output is still in the spool when it is emptied.
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)))
      << slurp(err) << daemon.log();
  ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
  write_text(go, "");
  const bool ended = eventually([&] { return client_job_ended(home, client.pid()); },
                                std::chrono::seconds(60));
  ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
  ASSERT_TRUE(ended) << daemon.log();
  EXPECT_EQ(client.wait(std::chrono::seconds(60)), 1) << slurp(err);
  const std::uint64_t arrived = fs::file_size(out);
  EXPECT_LT(arrived, 8000000u);
  EXPECT_NE(slurp(err).find("output incomplete: only " + std::to_string(arrived) +
                            " of the 8000000 bytes of its standard output arrived"),
            std::string::npos)
      << slurp(err);
  const auto runs = client_runs(tmp.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].receipt, proto::jobs::Receipt::from_name("infra"));
  EXPECT_EQ(runs[0].exit, 0);
  EXPECT_EQ(runs[0].out_bytes, arrived);
  ASSERT_EQ(runs[0].notes.size(), 1u);
  EXPECT_EQ(runs[0].notes[0].code, proto::error::MachineCode::output_incomplete);
}

// The worker keeps the first bytes of each output up to its spool cap and counts the rest
// (job_exit's truncated_out and truncated_err): `run` says what was dropped, ends non-zero, and
// its record says so, so the report does not count the run as ok.
TEST(ReadmeBuild, RunTellsWhatTheSpoolCapDroppedAndRecordsTheRunSo) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home, {{"MEROVANE_SPOOL_CAP_BYTES", "100000"}});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  const RunResult ran =
      run(wire_client({daemon.socket().string(), "run", "/tmp", "--", "/bin/sh", "-c",
                       "head -c 300000 /dev/zero; head -c 150000 /dev/zero >&2"}),
          client_env(tmp.path()), "/dev/null", std::chrono::seconds(60));
  EXPECT_EQ(ran.status, 1) << ran.err.substr(std::min<std::size_t>(ran.err.size(), 100000));
  EXPECT_EQ(ran.out.size(), 100000u);
  const std::string told =
      "output cut: the worker dropped the last 200000 of the 300000 bytes of its standard output "
      "and the last 50000 of the 150000 bytes of its standard error";
  EXPECT_NE(ran.err.find(told), std::string::npos)
      << ran.err.substr(std::min<std::size_t>(ran.err.size(), 100000));
  const auto runs = client_runs(tmp.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].receipt, proto::jobs::Receipt::from_name("infra"));
  EXPECT_EQ(runs[0].exit, 0);
  ASSERT_EQ(runs[0].notes.size(), 1u);
  EXPECT_EQ(runs[0].notes[0].code, proto::error::MachineCode::output_incomplete);
  EXPECT_EQ(runs[0].notes[0].headline, told);
  const RunResult report =
      run({(fs::path(MEROVANED_PATH).parent_path() / "merovane-coordinator").string(), "report"},
          client_env(tmp.path()));
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("receipts: infra 1\n"), std::string::npos) << report.out;
}

// Run ids carry the client's pid and the second; pid 1 of two containers (here two pid
// namespaces, with this host's name or names of their own) starting in the same second must
// still be two runs: each prints its own job's output and ends with its own code.
TEST(ReadmeBuild, TwoRunsAsPid1OfTheirOwnNamespacesEachGetTheirOwnJob) {
  struct Case {
    const char* name;
    std::string names;  // the host names the two set, none: this host's
  };
  if (::geteuid() != 0) GTEST_SKIP() << "pid namespaces of its own need root here";
  for (const Case& c : {Case{"this host's name", ""}, Case{"names of their own", "ctr-"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Daemon daemon(tmp.path() / "h");
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    // Both start early in one second, so that their ids, by pid and second alone, are equal.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(1) -
                                (now % std::chrono::seconds(1)) + std::chrono::milliseconds(20));
    std::vector<OwnedChild> clients;
    for (const std::string which : {"a", "b"}) {
      const std::string client = "exec /usr/bin/python3 '" + std::string(MEROVANE_SOURCE_DIR) +
                                 "/scripts/demo_client.py' '" + daemon.socket().string() +
                                 "' run /tmp -- /bin/sh -c 'sleep 1; echo " + which +
                                 "; exit " + (which == "a" ? "3" : "4") + "'";
      const std::string named = c.names.empty() ? "" : "hostname " + c.names + which + "; ";
      clients.emplace_back(spawn({"unshare", "--pid", "--fork", "--mount-proc", "--uts",
                                  "/bin/sh", "-c", named + client},
                                 make_env(client_env(tmp.path())), tmp.path() / (which + ".out"),
                                 tmp.path() / (which + ".err")));
      ASSERT_TRUE(clients.back());
    }
    EXPECT_EQ(clients[0].wait(std::chrono::seconds(60)), 3) << slurp(tmp.path() / "a.err");
    EXPECT_EQ(clients[1].wait(std::chrono::seconds(60)), 4) << slurp(tmp.path() / "b.err");
    EXPECT_EQ(slurp(tmp.path() / "a.out"), "a\n");
    EXPECT_EQ(slurp(tmp.path() / "b.out"), "b\n");
    const auto runs = client_runs(tmp.path());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].job_id, runs[1].job_id);
    EXPECT_EQ(runs[0].job_id.rfind("run-1-", 0), 0u) << runs[0].job_id;
  }
}

// `run ... | head -c 100`: once the reader goes, the client stops the job (it would run on
// unread), records the run and ends as a pipeline's writer does, by SIGPIPE (141 in bash), with
// no traceback.
TEST(ReadmeBuild, RunIntoAPipeWhoseReaderGoesStopsTheJobAndIsRecorded) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  const std::string script =
      "set -o pipefail; /usr/bin/python3 '" + std::string(MEROVANE_SOURCE_DIR) +
      "/scripts/demo_client.py' '" + daemon.socket().string() +
      "' run /tmp -- /bin/sh -c 'while :; do echo 0123456789; done' | head -c 100; "
      "echo \" status ${PIPESTATUS[0]}\"";
  const RunResult ran = run({"/bin/bash", "-c", script}, client_env(tmp.path()), "/dev/null",
                            std::chrono::seconds(60));
  std::string lines;
  while (lines.size() < 100) lines += "0123456789\n";
  EXPECT_EQ(ran.out, lines.substr(0, 100) + " status 141\n");
  EXPECT_EQ(ran.err.find("Traceback"), std::string::npos) << ran.err;
  const auto runs = client_runs(tmp.path());
  ASSERT_EQ(runs.size(), 1u) << ran.err;
  EXPECT_EQ(runs[0].receipt, proto::jobs::Receipt::from_name("killed"));
  // The job ended: its exit record is written.
  EXPECT_TRUE(eventually([&] { return fs::exists(home / "state" / "jobs" / runs[0].job_id /
                                                 "exit.json"); },
                         std::chrono::seconds(30)))
      << daemon.log();
}

/// This machine's name as the wire client records it: the host name up to its first dot, in
/// lower case.
std::string machine_name() {
  char name[256] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string text(name);
  text = text.substr(0, text.find('.'));
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The welcome's worker id changes with every start of the daemon; the run records name the
// worker by what stays: the fleet roster's name for the daemon when it has one, else the
// machine's. The report then counts one worker for one machine across a restart.
TEST(ReadmeBuild, TheReportCountsOneWorkerForOneMachineAcrossADaemonRestart) {
  enum class Row { none, with_home, without_home };
  struct Case {
    const char* name;
    Row row;
    std::string worker;
  };
  // The README's own row has no `home`: it names the daemon of ~/.merovane, as the coordinator
  // dials it, and so the same machine as a row that spells that home out.
  for (const Case& c : {Case{"no roster", Row::none, machine_name()},
                        Case{"a roster row for the daemon's home", Row::with_home, "mini"},
                        Case{"a roster row without home, the daemon's at ~/.merovane",
                             Row::without_home, "mini"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path home = c.row == Row::without_home ? tmp.path() / ".merovane" : tmp.path() / "h";
    if (c.row != Row::none) {
      fs::create_directories(tmp.path() / ".merovane");
      write_text(tmp.path() / ".merovane" / "workers.toml",
                 "schema = 1\n[[worker]]\nid = \"mini\"\ntransport = \"exec\"\nmerovaned = \"" +
                     std::string(MEROVANED_PATH) + "\"\n" +
                     (c.row == Row::with_home ? "home = \"" + home.string() + "\"\n" : ""));
    }
    std::set<std::string> welcomed_as;
    for (int round = 0; round < 2; ++round) {
      Daemon daemon(home);
      ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
      welcomed_as.insert("w-" + std::to_string(daemon.pid()));
      const RunResult ran =
          run(wire_client({daemon.socket().string(), "run", "/tmp", "--", "true"}),
              client_env(tmp.path()), "/dev/null", std::chrono::seconds(60));
      ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
      EXPECT_EQ(daemon.stop(), 0);
    }
    ASSERT_EQ(welcomed_as.size(), 2u);
    for (const auto& r : client_runs(tmp.path())) EXPECT_EQ(r.worker, c.worker);
    const RunResult report =
        run({(fs::path(MEROVANED_PATH).parent_path() / "merovane-coordinator").string(),
             "report", "--json"},
            client_env(tmp.path()));
    ASSERT_EQ(report.status, 0) << report.err;
    const auto parsed = nlohmann::json::parse(report.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << report.out;
    std::vector<std::string> workers;
    for (const auto& [worker, figures] : parsed["headline"].items()) workers.push_back(worker);
    EXPECT_EQ(workers, std::vector<std::string>{c.worker}) << report.out;
    EXPECT_EQ(parsed["runs"], 2) << report.out;
  }
}

/// `merovaned pause` at the daemon of `home`, and a wait until its sampler has seen the switch:
/// heartbeats say so from then on.
void pause_until_sampled(const Daemon& daemon, const fs::path& home) {
  const RunResult paused = run({MEROVANED_PATH, "pause"}, {{"MEROVANE_HOME", home.string()}});
  ASSERT_EQ(paused.status, 0) << paused.out << paused.err;
  ASSERT_TRUE(eventually([&] {
    return slurp(home / "worker_runtime.json").find(R"("veto":"worker-local switch)") !=
           std::string::npos;
  })) << daemon.log();
}

// Ctrl-C in `run` acts at once wherever the client waits (not at the next frame: heartbeats
// come once a minute here), ends it with the one status of an interrupt, 130, and prints no
// traceback: while it waits for a claimable worker, while its job is queued behind another in
// its pool, and while its job runs without a word.
TEST(ReadmeBuild, CtrlCInRunEndsItAtOnceWithStatus130WhereverItWaits) {
  enum class Where { claimable, queued, running };
  struct Case {
    const char* name;
    Where where;
  };
  for (const Case& c : {Case{"waiting for a claimable worker", Where::claimable},
                        Case{"queued behind another run in its pool", Where::queued},
                        Case{"running a job that prints nothing", Where::running}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path home = tmp.path() / "h";
    Daemon daemon(home, {{"MEROVANE_HEARTBEAT_MS", "60000"}});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    // Sampled and claimable before the client comes: its first heartbeats say so.
    ASSERT_TRUE(eventually([&] {
      return slurp(home / "worker_runtime.json").find(R"("claimable":true)") != std::string::npos;
    })) << daemon.log();
    const auto env = make_env(client_env(tmp.path()));
    const fs::path started = tmp.path() / "started", go = tmp.path() / "go";
    const fs::path err = tmp.path() / "err";
    std::string cwd = "/tmp";
    OwnedChild holder;
    std::function<bool()> waiting;
    switch (c.where) {
      case Where::claimable: {
        ASSERT_NO_FATAL_FAILURE(pause_until_sampled(daemon, home));
        waiting = [&] { return slurp(err).find("not claimable yet") != std::string::npos; };
        break;
      }
      case Where::queued: {
        ASSERT_NO_FATAL_FAILURE(make_pool(tmp.path(), daemon.socket(), "hello"));
        cwd = "@ws:hello:";
        holder = OwnedChild(spawn(
            wire_client({daemon.socket().string(), "run", cwd, "--", "/bin/sh", "-c",
                         "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.05; done"}),
            env, tmp.path() / "holder.out", tmp.path() / "holder.err"));
        ASSERT_TRUE(eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)))
            << slurp(tmp.path() / "holder.err") << daemon.log();
        waiting = [&] { return slurp(err).find("queued at position 1") != std::string::npos; };
        break;
      }
      case Where::running:
        waiting = [&] { return fs::exists(started); };
        break;
    }
    OwnedChild client(spawn(
        wire_client({daemon.socket().string(), "run", cwd, "--", "/bin/sh", "-c",
                     "touch '" + started.string() + "'; exec sleep 600"}),
        env, tmp.path() / "out", err));
    ASSERT_TRUE(client);
    if (!eventually(waiting, std::chrono::seconds(60))) {
      ADD_FAILURE() << "never waited there: " << slurp(err) << daemon.log();
      continue;
    }
    ASSERT_EQ(::kill(client.pid(), SIGINT), 0);
    EXPECT_EQ(client.wait(std::chrono::seconds(20)), 128 + SIGINT) << slurp(err);
    EXPECT_EQ(slurp(err).find("Traceback"), std::string::npos) << slurp(err);
    write_text(go, "");
    if (holder) {
      EXPECT_EQ(holder.wait(std::chrono::seconds(60)), 0);
    }
  }
}

// A python3 without the msgpack module first on PATH (a pyenv or venv interpreter): the README's
// commands end with a line that names the module and the Debian package, not a traceback.
TEST(ReadmeBuild, APython3WithoutMsgpackIsToldWhatToInstall) {
  const auto blocks =
      readme_section_blocks(slurp(fs::path(MEROVANE_SOURCE_DIR) / "README.md"),
                            "## Running a build");
  ASSERT_EQ(blocks.size(), 3u);
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // The system's interpreter without its site packages: no msgpack to import.
  write_text(bin / "python3", "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n");
  fs::permissions(bin / "python3", fs::perms::owner_all);
  const std::string script = "set -euo pipefail\ncd '" + std::string(MEROVANE_SOURCE_DIR) +
                             "'\n" + blocks[1];
  const RunResult r =
      run({"/bin/bash", "-c", script},
          {{"HOME", tmp.path().string()},
           {"MEROVANE_HOME", (tmp.path() / ".merovane").string()},
           {"PATH", bin.string() + ":" + fs::path(MEROVANED_PATH).parent_path().string() +
                        ":/usr/bin:/bin"}},
          "/dev/null", std::chrono::seconds(60));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("has no msgpack module"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("install the Debian package python3-msgpack"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
  // The python that failed is /usr/bin/python3 itself: the advice names no other run of it.
  EXPECT_EQ(r.err.find("run the client with /usr/bin/python3"), std::string::npos) << r.err;
}

/// A stand-in for a worker at `socket`: python that listens there, accepts one connection as
/// `c` and runs `then`; returned once it listens.
OwnedChild stand_in_listener(const fs::path& socket, const std::string& then) {
  fs::create_directories(socket.parent_path());
  OwnedChild listener(spawn({"/usr/bin/python3", "-c",
                             "import socket, sys\n"
                             "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
                             "open(sys.argv[1] + '.ready', 'w').close()\n"
                             "c, _ = s.accept()\n" + then,
                             socket.string()},
                            make_env({}), socket.string() + ".out", socket.string() + ".err"));
  EXPECT_TRUE(eventually([&] { return fs::exists(socket.string() + ".ready"); }))
      << slurp(socket.string() + ".err");
  return listener;
}

// What answers at the client's socket is not always a worker: a listener that speaks another
// protocol, one that sends a frame that is no message, one that never answers (no daemon holds
// the home's lock). Each is told in one line within seconds, never a traceback or a silent wait.
TEST(ReadmeBuild, TheClientTellsAListenerThatIsNoWorkerAtOnce) {
  struct Case {
    const char* name;
    std::string sent_hex;  // what the listener sends once it accepted the client
    std::string told;
  };
  const std::vector<Case> cases = {
      {"HTTP", "485454502f312e3120323030204f4b0d0a0d0a",
       "does not answer as a worker: b'HTTP/1.1 200 OK\\r' where a frame should begin"},
      {"a frame that is no message", "0000000300c1c1",
       "does not answer as a worker: a control frame that is no message"},
      {"silence", "", "answers as a worker: no merovaned holds its home's lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path socket = tmp.path() / "run" / "merovaned.sock";
    OwnedChild listener = stand_in_listener(
        socket, "import time\nc.sendall(bytes.fromhex('" + c.sent_hex + "')); time.sleep(120)\n");
    const RunResult r = run(wire_client({socket.string(), "run", "/tmp", "--", "true"}),
                            client_env(tmp.path()), "/dev/null", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
  }
}

// What the client cannot do is said before anything else, in one line: a python older than the
// one it needs (Ubuntu 22.04's python3 is 3.10), and a command or folder whose bytes are not
// UTF-8 text, which the worker's protocol cannot carry.
TEST(ReadmeBuild, TheClientSaysWhatItCannotDoInOneLine) {
  TempDir tmp;
  Daemon daemon(tmp.path() / "h");
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  const std::string client = std::string(MEROVANE_SOURCE_DIR) + "/scripts/demo_client.py";
  const std::string sock = daemon.socket().string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string told;
  };
  std::vector<Case> cases = {
      {"an argument that is not UTF-8",
       {"/usr/bin/python3", client, sock, "run", "/tmp", "--", "echo", "caf\xe9"},
       "run: argument 2 'caf\\xe9' is not UTF-8 text"},
      {"a folder that is not UTF-8",
       {"/usr/bin/python3", client, sock, "run", "/tmp/caf\xe9", "--", "true"},
       "run: the folder '/tmp/caf\\xe9' is not UTF-8 text"},
  };
  // An older python where one is at hand (pyenv's, as a developer's machine has it).
  const fs::path old_python = "/root/.pyenv/versions/3.10.13/bin/python3";
  if (fs::exists(old_python)) {
    cases.push_back({"python 3.10",
                     {old_python.string(), client, sock, "run", "/tmp", "--", "true"},
                     "is too old: the client needs Python 3.11 or later"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.argv, client_env(tmp.path()), "/dev/null", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A --since window longer than any record can reach back (ten years; 99999 days is before 1970)
// asks for every record: it starts at the oldest one, and the report says so. Shorter windows
// are taken as asked.
TEST(ReadmeBuild, AReportWindowPastTheRecordsStartsAtTheOldestOneAndSaysSo) {
  TempDir tmp;
  const fs::path ledger = tmp.path() / ".merovane" / "jobs.jsonl";
  fs::create_directories(ledger.parent_path());
  const std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
  // The oldest run ended 40 days ago, at 12:00 UTC; another an hour ago.
  const std::uint64_t oldest = (now / 86400 - 40) * 86400 + 43200;
  std::string lines;
  for (const std::uint64_t ts : {oldest, now - 3600}) {
    lines += R"({"schema":1,"ts":)" + std::to_string(ts) +
             R"(,"job_id":"j)" + std::to_string(ts) +
             R"(","repo":null,"project":null,"branch":null,"argv0":"true","connect_ms":1,)"
             R"("worker":"mini","wall_ms":20,"exit":0,"tree":null,"receipt":"ok","child_ms":10,)"
             R"("out_bytes":0,"err_bytes":0,"reason":null,"placed_by":"pinned","admit_ms":1})"
             "\n";
  }
  write_text(ledger, lines);
  const std::string coordinator =
      (fs::path(MEROVANED_PATH).parent_path() / "merovane-coordinator").string();
  const auto day_of = [](std::uint64_t ts) {
    const std::time_t t = static_cast<std::time_t>(ts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", std::gmtime(&t));
    return std::string(text);
  };
  struct Case {
    const char* since;
    std::size_t runs;
    std::string from;  // the window's start as the header gives it
    bool said;
  };
  for (const Case& c : {Case{"99999d", 2, day_of(oldest), true},
                        Case{"4000d", 2, day_of(oldest), true},
                        Case{"7d", 1, day_of(now + 1 - 7 * 86400), false}}) {
    SCOPED_TRACE(c.since);
    const RunResult report =
        run({coordinator, "report", "--since", c.since}, client_env(tmp.path()));
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out.rfind("fleet report " + c.from + " to ", 0), 0u) << report.out;
    EXPECT_NE(report.out.find(std::to_string(c.runs) + " run(s)"), std::string::npos)
        << report.out;
    EXPECT_EQ(report.out.find("1970-01-01"), std::string::npos) << report.out;
    if (c.said) {
      EXPECT_EQ(report.err, "merovane-coordinator report: --since " + std::string(c.since) +
                                " reaches back past the records: the window starts at the "
                                "oldest one (" + day_of(oldest) + " UTC)\n");
    } else {
      EXPECT_EQ(report.err, "");
    }
  }
}

// `apply` to a pool that was never made (no `init`, so nothing could be pushed for it) is
// refused with the way to make it, and makes nothing: no bare repository, no worktree.
TEST(ReadmeBuild, ApplyToAPoolNeverMadeIsRefusedAndMakesNothing) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  const fs::path repo = tmp.path() / "src";
  ASSERT_NO_FATAL_FAILURE(make_one_commit_repo(tmp.path(), repo));
  const RunResult applied =
      run(wire_client({daemon.socket().string(), "apply", "hello", repo.string()}),
          client_env(tmp.path()), "/dev/null", std::chrono::seconds(60));
  EXPECT_NE(applied.status, 0);
  EXPECT_NE(applied.err.find("workspace_refused internal: workspace 'hello' is not initialized "
                             "on this worker - make it first: workspace_init for 'hello'"),
            std::string::npos)
      << applied.err;
  for (const char* made_by_apply : {"hello", "hello.git"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "state" / "work" / made_by_apply)))
        << made_by_apply;
  }
}

// As the README says, `run` waits for a claimable worker: also right after a `pause`, while the
// heartbeats have not caught up with the switch yet. The refusal is the newer word; the run
// waits, says why, and runs its job once the pause is over.
TEST(ReadmeBuild, RunRightAfterAPauseWaitsForTheWorkerAndThenRuns) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  ASSERT_TRUE(eventually([&] {
    return slurp(home / "worker_runtime.json").find(R"("claimable":true)") != std::string::npos;
  })) << daemon.log();
  const RunResult paused =
      run({MEROVANED_PATH, "pause", "3s"}, {{"MEROVANE_HOME", home.string()}});
  ASSERT_EQ(paused.status, 0) << paused.out << paused.err;
  const RunResult ran =
      run(wire_client({daemon.socket().string(), "run", "/tmp", "--", "echo", "ran"}),
          client_env(tmp.path()), "/dev/null", std::chrono::seconds(60));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ran\n");
  EXPECT_NE(ran.err.find("not claimable yet: worker-local switch: pause ("), std::string::npos)
      << ran.err;
}

// Right after `merovaned resume` says "accepting work again", `run` takes work at once: the
// heartbeats it meets first may still carry the pause, but its submission is the worker's word
// of the moment.
TEST(ReadmeBuild, RunRightAfterAResumeStartsItsJobWithoutWaiting) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  ASSERT_NO_FATAL_FAILURE(pause_until_sampled(daemon, home));
  const RunResult resumed = run({MEROVANED_PATH, "resume"}, {{"MEROVANE_HOME", home.string()}});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  ASSERT_NE(resumed.out.find("accepting work again"), std::string::npos) << resumed.out;
  const RunResult ran =
      run(wire_client({daemon.socket().string(), "run", "/tmp", "--", "echo", "ran"}),
          client_env(tmp.path()), "/dev/null", std::chrono::seconds(60));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ran\n");
  EXPECT_EQ(ran.err, "");
}

// `apply` says "applied" only when the worktree's tree, as the worker recomputed it, is the tree
// of the commit it asked for. A stand-in worker answers with another tree here (a worker whose
// checkout changed files would).
TEST(ReadmeBuild, ApplyAnsweredWithAnotherTreeIsNoSuccess) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "src";
  ASSERT_NO_FATAL_FAILURE(make_one_commit_repo(tmp.path(), repo));
  const fs::path socket = tmp.path() / "run" / "merovaned.sock";
  OwnedChild worker = stand_in_listener(
      socket,
      "import msgpack, struct\n"
      "def send(c, m):\n"
      "    p = msgpack.packb(m, use_bin_type=True)\n"
      "    c.sendall(struct.pack('>I', len(p) + 1) + b'\\0' + p)\n"
      "send(c, {'t': 'welcome', 'worker_id': 'w-1', 'proto': 1})\n"
      "buf = b''\n"
      "while True:\n"
      "    got = c.recv(65536)\n"
      "    if not got: break\n"
      "    buf += got\n"
      "    while len(buf) >= 4 and len(buf) >= 4 + struct.unpack('>I', buf[:4])[0]:\n"
      "        n = struct.unpack('>I', buf[:4])[0]\n"
      "        m = msgpack.unpackb(buf[5:4 + n], raw=False)\n"
      "        buf = buf[4 + n:]\n"
      "        if m.get('t') == 'workspace_apply':\n"
      "            send(c, {'t': 'workspace_applied', 'repo': m['repo'], 'tree_id_recomputed': "
      "'0' * 40, 'head_oid': m['head_oid'], 'status_porcelain': '', 'parity': []})\n");
  const RunResult applied = run(wire_client({socket.string(), "apply", "hello", repo.string()}),
                                client_env(tmp.path()), "/dev/null", std::chrono::seconds(30));
  EXPECT_EQ(applied.status, 1) << applied.out << applied.err << slurp(socket.string() + ".err");
  EXPECT_EQ(applied.out.find("applied"), std::string::npos) << applied.out;
  EXPECT_NE(applied.err.find("its tree is 000000000000, not the commit's tree"),
            std::string::npos)
      << applied.err;
}

// `merovaned status` lists the runs that wait for their pool, with the job ahead of them.
TEST(ReadmeBuild, StatusListsTheRunsQueuedForTheirPools) {
  TempDir tmp;
  const fs::path home = tmp.path() / "h";
  Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  ASSERT_NO_FATAL_FAILURE(make_pool(tmp.path(), daemon.socket(), "hello"));
  const auto env = make_env(client_env(tmp.path()));
  const fs::path started = tmp.path() / "started", go = tmp.path() / "go";
  OwnedChild holder(spawn(
      wire_client({daemon.socket().string(), "run", "@ws:hello:", "--", "/bin/sh", "-c",
                   "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                       "' ]; do sleep 0.05; done"}),
      env, tmp.path() / "holder.out", tmp.path() / "holder.err"));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)))
      << slurp(tmp.path() / "holder.err") << daemon.log();
  OwnedChild waiter(spawn(wire_client({daemon.socket().string(), "run", "@ws:hello:", "--",
                                       "true"}),
                          env, tmp.path() / "waiter.out", tmp.path() / "waiter.err"));
  ASSERT_TRUE(eventually(
      [&] {
        return slurp(tmp.path() / "waiter.err").find("queued at position 1") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << slurp(tmp.path() / "waiter.err");
  // Each client's job id begins with its pid.
  const std::string holder_job = "run-" + std::to_string(holder.pid()) + "-";
  const std::string waiter_job = "run-" + std::to_string(waiter.pid()) + "-";
  const RunResult status = run({MEROVANED_PATH, "status"}, {{"MEROVANE_HOME", home.string()}});
  write_text(go, "");
  EXPECT_EQ(holder.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(waiter.wait(std::chrono::seconds(60)), 0);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("1 job(s) running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\n1 job(s) queued, waiting for their pools:\n  job " + waiter_job),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(" for pool hello, position 1 behind " + holder_job),
            std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace merovane::testing
