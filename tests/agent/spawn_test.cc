/*
 * Checks how the command line of a job's wrapper is put together and that jobs really started that
 * way run as it says. The first kind of test compares whole argument vectors and starts nothing,
 * so its paths need not exist. The second starts small shell scripts through the built daemon,
 * reads their output to the end and then collects the exit status; the scripts print their own
 * mask, group, session and terminal, which are compared with what the spawn returned. The daemon's
 * program and the lean shim beside it must therefore be built before these tests run.
 */
#include "agent/jobs/spawn.h"

#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "agent/jobs/shim_core.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using merovane::testing::read_all;

// Returns the raw wait status, so a comparison with 0 means a normal exit with code 0 and no
// signal. A failed wait is recorded as a failure and gives -1, which cannot pass for success.
int wait_status(core::sys::Child& child) {
  auto status = core::sys::wait_child(child);
  EXPECT_TRUE(status.has_value());
  return status.value_or(-1);
}

// The first "--" ends the wrapper's own options. The job's own "--" comes after it and must be
// handed on untouched, and new options such as --prepare have to go in front of the first one.
TEST(Spawn, PipeCommandRunsUnderTheShim) {
  SpawnSpec spec{"/opt/mv/merovaned", {"cargo", "test", "--", "-x"}, "/w", {}, "c", std::nullopt};
  EXPECT_EQ(pipe_command(spec), (std::vector<std::string>{"/opt/mv/merovaned", "exec-shim", "--",
                                                          "cargo", "test", "--", "-x"}));
  spec.prepare_path = "/j/prepare.json";
  EXPECT_EQ(pipe_command(spec),
            (std::vector<std::string>{"/opt/mv/merovaned", "exec-shim", "--prepare",
                                      "/j/prepare.json", "--", "cargo", "test", "--", "-x"}));
}

TEST(Spawn, PlainPipeJobsStartTheLeanShimWhenItIsThere) {
  SpawnSpec spec{"/opt/mv/merovaned", {"cargo", "test"}, "/w", {}, "c", std::nullopt};
  EXPECT_EQ(shim_command(spec, "/opt/mv/merovane-shim"),
            (std::vector<std::string>{"/opt/mv/merovane-shim", "exec-shim", "--", "cargo", "test"}));
  // An empty path stands for no lean shim; the daemon's own verb then does the work.
  EXPECT_EQ(shim_command(spec, ""), pipe_command(spec));
  // Preparers need the daemon's own verb.
  spec.prepare_path = "/j/prepare.json";
  EXPECT_EQ(shim_command(spec, "/opt/mv/merovane-shim"), pipe_command(spec));

  // A shim that is not there gives an empty path, which is the value shim_command falls back on.
  EXPECT_EQ(lean_shim_beside("/no/such/dir/merovaned"), std::filesystem::path());
  const std::filesystem::path built = lean_shim_beside(MEROVANED_PATH);
  EXPECT_EQ(built, std::filesystem::path(MEROVANED_PATH).parent_path() / "merovane-shim");
}

TEST(Spawn, AJobUmaskIsHandedToEveryWrapperAndATerminalJobsWrapperBecomesTheJob) {
  SpawnSpec spec{"/opt/mv/merovaned", {"make", "--", "-k"}, "/w", {}, "c", std::nullopt};
  // Octal 022 is written as four octal digits, "0022", the form the wrapper reads back.
  spec.umask = 022;
  EXPECT_EQ(pipe_command(spec),
            (std::vector<std::string>{"/opt/mv/merovaned", "exec-shim", "--umask", "0022", "--",
                                      "make", "--", "-k"}));
  EXPECT_EQ(shim_command(spec, "/opt/mv/merovane-shim"),
            (std::vector<std::string>{"/opt/mv/merovane-shim", "exec-shim", "--umask", "0022",
                                      "--", "make", "--", "-k"}));
  // --replace makes the wrapper turn into the job instead of staying as its parent, so the
  // terminal's session is led by the job itself.
  EXPECT_EQ(pty_command(spec, "/opt/mv/merovane-shim"),
            (std::vector<std::string>{"/opt/mv/merovane-shim", "exec-shim", "--umask", "0022",
                                      "--replace", "--", "make", "--", "-k"}));
  EXPECT_EQ(pty_command(spec, ""),
            (std::vector<std::string>{"/opt/mv/merovaned", "exec-shim", "--umask", "0022",
                                      "--replace", "--", "make", "--", "-k"}));
  // Zero is a mask to be set, not the lack of one. Index 3 is the word after the program, the verb
  // and --umask.
  spec.umask = 0;
  EXPECT_EQ(pty_command(spec, "")[3], "0000");
  spec.prepare_path = "/j/prepare.json";
  EXPECT_EQ(pipe_command(spec),
            (std::vector<std::string>{"/opt/mv/merovaned", "exec-shim", "--umask", "0000",
                                      "--prepare", "/j/prepare.json", "--", "make", "--", "-k"}));
  // With a preparer a terminal job gets the same line as a pipe job: the daemon's own program,
  // without --replace and without the lean shim.
  EXPECT_EQ(pty_command(spec, "/opt/mv/merovane-shim"), pipe_command(spec));
  // Without a mask to set a terminal job starts as it is.
  spec.umask.reset();
  spec.prepare_path.reset();
  EXPECT_EQ(pty_command(spec, "/opt/mv/merovane-shim"), spec.argv);
}

// A word is one to four octal digits with a value of at most 0777, and nothing else. "1000" has
// the right length but is too large; "00022" is small enough but too long.
TEST(Spawn, UmaskWordsAreOctalUpTo0777) {
  struct Case {
    std::string word;
    std::optional<mode_t> want;
  };
  // Signs, blanks and 0x are here because common number parsers let them through. The last word
  // holds a zero byte after the 2, which a parser working on C strings would miss and read as 2.
  const Case cases[] = {
      {"0", 0},         {"22", 022},      {"022", 022},     {"0027", 027},
      {"777", 0777},    {"0777", 0777},   {"", std::nullopt}, {"8", std::nullopt},
      {"0800", std::nullopt}, {"1000", std::nullopt}, {"00022", std::nullopt},
      {"-22", std::nullopt},  {"+22", std::nullopt},  {" 22", std::nullopt},
      {"22 ", std::nullopt},  {"0x1f", std::nullopt}, {std::string("2\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_umask_word(c.word), c.want) << c.word;
}

TEST(Spawn, JobsStartUnderTheirUmaskWhateverTheDaemonsOwn) {
  // The daemon's own mask is narrower than any job's here.
  const mode_t own = ::umask(077);
  // Every mask here leaves open some bits that 077 closes, so a job that kept the daemon's mask
  // would print 0077 and create its file with mode 600.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    merovane::testing::TempDir tmp;
    const std::string script = "umask; touch f; stat -c %a f";
    SpawnSpec spec{MEROVANED_PATH,
                   {"sh", "-c", script},
                   tmp.path(),
                   {},
                   "c",
                   std::nullopt};
    spec.umask = mask;
    const std::string mask_text = fmt::format("{:04o}", mask);
    // touch asks for 0666 and the mask takes bits away: 022 gives 644, 027 gives 640, 0 gives 666.
    const std::string mode_text = fmt::format("{:o}", 0666 & ~mask);

    auto pipe = spawn_pipe_job(spec);
    ASSERT_TRUE(pipe.has_value()) << pipe.error().text();
    EXPECT_EQ(read_all(pipe->out.get()), mask_text + "\n" + mode_text + "\n")
        << read_all(pipe->err.get());
    EXPECT_EQ(wait_status(*pipe->child), 0);

    // On a terminal the wrapper becomes the job: it keeps its pid and leads its session.
    std::filesystem::remove(tmp.path() / "f");
    // The file is removed first because touch leaves the mode of an existing file alone. Fields 5
    // and 6 of the stat line are the process group and the session.
    spec.argv.back() = script + "; cut -d' ' -f5,6 /proc/$$/stat";
    auto pty = spawn_pty_job(spec, 80, 24);
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    const std::string pid = std::to_string(pty->pid);
    // The terminal turns each newline into a carriage return and a newline, hence the \r\n that
    // the pipe run does not have.
    EXPECT_EQ(read_all(pty->pty->get()),
              mask_text + "\r\n" + mode_text + "\r\n" + pid + " " + pid + "\r\n");
    EXPECT_EQ(wait_status(*pty->child), 0);
  }
  // umask returns the mask it replaces, so this one call restores the old mask and also shows that
  // no spawn changed 077 in the caller.
  EXPECT_EQ(::umask(own), 077u) << "the caller's own mask is left as it was";
}

TEST(Spawn, AFrozenJobIsHeldStoppedBeforeItsCommandInEveryWrapper) {
  SpawnSpec spec{"/opt/mv/merovaned", {"make"}, "/w", {}, "c", std::nullopt};
  spec.frozen = true;
  EXPECT_EQ(shim_command(spec, "/opt/mv/merovane-shim"),
            (std::vector<std::string>{"/opt/mv/merovane-shim", "exec-shim", "--frozen", "--",
                                      "make"}));
  // A terminal job without a mask to set still needs the wrapper to hold it.
  EXPECT_EQ(pty_command(spec, "/opt/mv/merovane-shim"),
            (std::vector<std::string>{"/opt/mv/merovane-shim", "exec-shim", "--replace",
                                      "--frozen", "--", "make"}));

  // The lean wrapper and the daemon's own verb (no lean wrapper beside the program), in a pipe
  // and on a terminal: the spawn returns with the wrapper stopped and nothing of the job run;
  // a continue lets it run to its end.
  struct Case {
    const char* name;
    bool lean;
    bool pty;
  };
  const Case cases[] = {{"lean pipe", true, false}, {"verb pipe", false, false},
                        {"lean terminal", true, true}, {"verb terminal", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    merovane::testing::TempDir tmp;
    std::filesystem::path exe = MEROVANED_PATH;
    // The link puts the daemon's program in a directory with no shim next to it, which forces the
    // fallback to the daemon's own verb. This relies on the search using the path as given and not
    // the link's target.
    if (!c.lean) {
      exe = tmp.path() / "bin" / "merovaned";
      std::filesystem::create_directories(exe.parent_path());
      std::filesystem::create_symlink(MEROVANED_PATH, exe);
    }
    SpawnSpec held{exe, {"sh", "-c", "touch ran; echo ran"}, tmp.path(), {}, "c", std::nullopt};
    held.frozen = true;
    auto p = c.pty ? spawn_pty_job(held, 80, 24) : spawn_pipe_job(held);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // The state is read once, without waiting for it: the spawn may return only after the wrapper
    // has stopped. T is the kernel's letter for stopped by a signal.
    const auto leader = merovane::testing::proc_stat(p->pid);
    ASSERT_TRUE(leader.has_value());
    EXPECT_EQ(leader->state, 'T');
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "ran"));
    // The continue has to come before the read below, since a stopped job writes nothing and keeps
    // its output open, and the read would not end.
    ASSERT_TRUE(p->child->signal_group(SIGCONT).has_value());
    EXPECT_EQ(read_all(c.pty ? p->pty->get() : p->out.get()), c.pty ? "ran\r\n" : "ran\n");
    EXPECT_EQ(wait_status(*p->child), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "ran"));
  }
}

TEST(Spawn, EnvironmentLaterSettingsWin) {
  ::setenv("MV_SPAWN_TEST_KEEP", "daemon", 1);
  ::setenv("MV_SPAWN_TEST_OVER", "daemon", 1);
  SpawnSpec spec;
  spec.cookie = "k1";
  // Later settings win at two levels: "b" beats "a" and the daemon's value, and a cookie set by
  // the job's environment beats the "k1" of the spec.
  spec.env = {{"MV_SPAWN_TEST_OVER", "a"}, {"MEROVANE_JOB_COOKIE", "x"}, {"MV_SPAWN_TEST_OVER", "b"}};
  auto env = job_environment(spec);
  auto count = [&](const std::string& kv) { return std::count(env.begin(), env.end(), kv); };
  EXPECT_EQ(count("MV_SPAWN_TEST_KEEP=daemon"), 1);
  EXPECT_EQ(count("MV_SPAWN_TEST_OVER=b"), 1);
  // The beaten values must be gone and not merely come later, because programs differ in which of
  // two equal names they take.
  EXPECT_EQ(count("MV_SPAWN_TEST_OVER=daemon") + count("MV_SPAWN_TEST_OVER=a"), 0);
  EXPECT_EQ(count("MEROVANE_JOB_COOKIE=x"), 1);
}

TEST(Spawn, PipeJobLeadsASessionOfItsOwnWithoutATerminalWithNullInputAndSeparateOutputs) {
  merovane::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  SpawnSpec spec{MEROVANED_PATH,
                 {"sh", "-c",
                  "echo \"$MEROVANE_JOB_COOKIE $JOBVAR $(pwd)\"; readlink /proc/$$/fd/0; "
                  "cut -d' ' -f5-7 /proc/$$/stat; echo oops >&2"},
                 dir,
                 {{"JOBVAR", "v"}},
                 "cookie-1",
                 std::nullopt};
  auto p = spawn_pipe_job(spec);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->pgid, p->pid);
  EXPECT_FALSE(p->leader_start.empty());
  // Read before the child is waited for: until then the kernel keeps its pid and its stat entry,
  // even if the script has already ended. The "?" keeps a failed lookup from matching.
  EXPECT_EQ(p->leader_start, process_start_identity(p->pid).value_or("?"));
  // Reading one pipe to its end before the other works because the script writes only a few bytes
  // to the second, far less than a pipe holds, so it cannot block there.
  const std::string out = read_all(p->out.get());
  const std::string err = read_all(p->err.get());
  // Its group, its session, and no controlling terminal (0), whatever terminal the daemon has.
  const std::string pid = std::to_string(p->pid);
  EXPECT_EQ(out, "cookie-1 v " + std::string(dir) + "\n/dev/null\n" + pid + " " + pid + " 0\n");
  EXPECT_EQ(err, "oops\n");
  int status = wait_status(*p->child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Spawn, PtyJobRunsDirectlyAsSessionLeaderOnItsTerminal) {
  SpawnSpec spec{MEROVANED_PATH,
                 {"sh", "-c", "stty size; cut -d' ' -f5,6 /proc/$$/stat; echo to-err >&2"},
                 "/",
                 {},
                 "c",
                 std::nullopt};
  // The size is given as columns, then rows, while stty prints rows first: 100 and 30 come back as
  // "30 100".
  auto p = spawn_pty_job(spec, 100, 30);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_TRUE(p->pty && p->pty->valid());
  EXPECT_FALSE(p->out.valid());
  const std::string out = read_all(p->pty->get());
  const std::string pid = std::to_string(p->pid);
  // The error text arrives on the terminal too, as a terminal job has no separate outputs.
  EXPECT_EQ(out, "30 100\r\n" + pid + " " + pid + "\r\nto-err\r\n");
  int status = wait_status(*p->child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Spawn, FailuresLeaveNothingRunning) {
  SpawnSpec spec{MEROVANED_PATH, {}, "/", {}, "c", std::nullopt};
  auto empty = spawn_pty_job(spec, 80, 24);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().call, "empty argv");
  spec.argv = {"no-such-program-mv"};
  auto missing = spawn_pty_job(spec, 80, 24);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  // A wrapper that would become the job is not started for a program that cannot run.
  spec.umask = 022;
  // One name is searched for on the PATH, the other is a path of its own. The wrapper itself
  // exists and would start, so without a look at the job's program first the spawn would report
  // success and the job would fail only afterwards.
  for (const std::string program : {"no-such-program-mv", "/no/such/program-mv"}) {
    spec.argv = {program};
    auto wrapped = spawn_pty_job(spec, 80, 24);
    ASSERT_FALSE(wrapped.has_value()) << program;
    EXPECT_EQ(wrapped.error().code, ENOENT) << program;
  }
  spec.argv = {"no-such-program-mv"};
  spec.umask.reset();
  spec.exe = "/no/such/merovaned";
  auto no_exe = spawn_pipe_job(spec);
  ASSERT_FALSE(no_exe.has_value());
  EXPECT_EQ(no_exe.error().code, ENOENT);
  spec.exe = MEROVANED_PATH;
  spec.cwd = "/no/such/dir";
  EXPECT_FALSE(spawn_pipe_job(spec).has_value());
}

TEST(Spawn, StartIdentity) {
  // Counted after the name's closing bracket, S is field 3 and 1 to 18 are fields 4 to 21, so 4242
  // is field 22, the start time in clock ticks since boot.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20 21";
  struct Case {
    std::string stat;
    std::string boot;
    std::optional<std::string> want;
  };
  // A program name may contain blanks and brackets, so the fields are counted from the last ")".
  // The boot id is trimmed, and a blank one gives no identity: the start time only has meaning
  // together with the boot it was counted from.
  const Case cases[] = {
      {"12 (sh)" + tail, "abc-def\n", "4242@abc-def"},
      {"12 (a) b (c) d)" + tail, " id ", "4242@id"},
      {"12 (sh) S 1 2", "id", std::nullopt},
      {"12 sh" + tail, "id", std::nullopt},
      {"12 (\xff\xfe)" + tail, "id", std::nullopt},
      {"12 (sh)" + tail, "  \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(start_identity_from(c.stat, c.boot), c.want) << c.stat;

  auto self = process_start_identity(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self, process_start_identity(::getpid()));
  core::sys::LaunchOptions options;
  options.argv = {"true"};
  auto child = core::sys::launch(options);
  ASSERT_TRUE(child.has_value());
  wait_status(*child);
  // Once the child has been waited for its stat entry is gone, so there is no identity to read.
  EXPECT_FALSE(process_start_identity(child->pid()).has_value());
}

}  // namespace
}  // namespace merovane::agent::jobs
