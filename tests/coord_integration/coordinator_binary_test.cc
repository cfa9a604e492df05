// The merovane-coordinator program: statuses and texts of its command line, and what `serve`
// does with its lock and its socket, run as a real process on a throw-away home.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/build.h"
#include "core/state/run_ledger.h"
#include "tests/support/process.h"
#include "tests/support/line_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace merovane::coord {
namespace {

using merovane::testing::EnvOverrides;
using merovane::testing::LineClient;
using merovane::testing::eventually;
using merovane::testing::run;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

TEST(CoordinatorBinaryTest, CommandLineStatuses) {
  // The two texts are searched for within the output, not compared with all of it, so the wording
  // around them may change.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_has;
    const char* err_has;
  };
  // Held in a variable for the whole test, because the table keeps a bare pointer into it.
  const std::string version = "merovane-coordinator " + std::string(core::build::build_id_static());
  const Case cases[] = {
      {{}, 64, "", "a subcommand is required but one was not provided"},
      {{"mirror"}, 64, "", "mirror"},
      {{"--frobnicate"}, 64, "", "--frobnicate"},
      {{"serve", "--frobnicate"}, 64, "", "--frobnicate"},
      {{"--help"}, 0, "Run the mirror (entry point of its systemd user unit)", ""},
      {{"--version"}, 0, version.c_str(), ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{COORDINATOR_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    // The case without arguments has no first word to name it by, so reading args[0] there would
    // be out of range.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << ": " << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << ": " << r.err;
  }
  // Here the whole output is compared: one line with nothing before or after it.
  EXPECT_EQ(run({COORDINATOR_PATH, "--version"}).out, version + "\n");
}

// Gives each test its own home and socket and runs the real program against them. Processes begun
// with start() stay up until the test ends; refused starts go through run(), which waits and
// returns status and texts.
class ServeBinaryTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the children are stopped while their home directory
  // still exists.
  ~ServeBinaryTest() override {
    for (pid_t p : pids_) merovane::testing::stop_child(p);
  }
  // Shared by background and foreground starts, so two processes in one test compete for the same
  // home. The fast timing keeps waits within a test's patience.
  EnvOverrides env() const {
    return {{"MEROVANE_HOME", home_.string()},
            {"MEROVANE_COORD_TEST_TIMING", "fast"},
            {"NO_COLOR", "1"}};
  }
  /// Starts `serve` in the background, after the words of `launcher` when given; its output goes
  /// to files beside the home.
  pid_t start(const std::string& name, std::vector<std::string> launcher = {}) {
    merovane::testing::StartOptions o;
    o.env = merovane::testing::make_env(env());
    o.stdout_path = tmp_ / (name + ".out");
    o.stderr_path = tmp_ / (name + ".err");
    // The program comes after the launcher's words, so a launcher that executes its arguments in
    // place keeps the pid that is returned here.
    launcher.push_back(COORDINATOR_PATH);
    launcher.push_back("serve");
    pid_t p = merovane::testing::start_process(launcher, o);
    // Recorded at once, so the process is stopped even when the test ends early at a failed
    // assertion.
    pids_.push_back(p);
    return p;
  }
  // Shows that something listens on the socket, no more: the connection is closed without waiting
  // for a frame.
  bool answers() const {
    int fd = merovane::testing::connect_unix(sock_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // Reads the file afresh on every call, so it can be polled while the process is still writing.
  std::string out(const std::string& name) const { return merovane::testing::slurp(tmp_ / (name + ".out")); }

  TempDir tmp_;
  // home_ is built from tmp_ and sock_ from home_, and members are initialised in the order they
  // are declared, so these three must keep their order.
  fs::path home_ = tmp_ / "h";
  fs::path sock_ = home_ / "run" / "coord.sock";
  std::vector<pid_t> pids_;
};

TEST_F(ServeBinaryTest, ASecondServeIsRefusedAndTheFirstStillAnswers) {
  start("first");
  // Waiting here settles who is first: once the socket answers, the second start finds the lock
  // taken.
  ASSERT_TRUE(eventually([&] { return answers(); })) << out("first");
  // Polled, because the socket can answer before the log line has reached the file.
  EXPECT_TRUE(eventually([&] { return out("first").find("mirror listening") != std::string::npos; }))
      << out("first");
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  // The file type bits are masked off; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = run({COORDINATOR_PATH, "serve"}, env());
  EXPECT_EQ(second.status, 70);
  EXPECT_EQ(second.err,
            "merovane-coordinator: another coordinator holds coord.lock - refusing to steal its "
            "socket (stop it first)\n");
  EXPECT_TRUE(answers());
}

TEST_F(ServeBinaryTest, ServeRaisesItsSoftDescriptorLimitToTheHardOneAndSaysSo) {
  // prlimit sets a soft limit of 256 and a hard one of 4096 and then executes the program in its
  // own process, so p is the coordinator's pid.
  const pid_t p = start("coord", {"/usr/bin/prlimit", "--nofile=256:4096"});
  ASSERT_TRUE(eventually([&] { return answers(); })) << out("coord");
  std::ifstream limits("/proc/" + std::to_string(p) + "/limits");
  std::string soft, hard;
  // The kernel's table has a label, then the soft and the hard value. The label itself contains
  // spaces, so it is cut off before the two words are read.
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream(line.substr(std::string_view("Max open files").size())) >> soft >> hard;
  }
  EXPECT_EQ(soft + " " + hard, "4096 4096");
  // The log must name both the new limit and the old one, which shows that the value was raised
  // and not just found at 4096.
  EXPECT_TRUE(eventually([&] {
    const std::string log = out("coord");
    return log.find("descriptor limit") != std::string::npos &&
           log.find("limit=4096") != std::string::npos && log.find("was=256") != std::string::npos;
  })) << out("coord");
}

TEST_F(ServeBinaryTest, AStaleSocketIsReplaced) {
  fs::create_directories(home_ / "run");
  // Closing a listening Unix socket does not remove its file, which is how a coordinator that died
  // leaves its path behind.
  int fd = merovane::testing::listen_unix(sock_);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the file stays, nobody listens
  ASSERT_TRUE(fs::exists(sock_));
  // Makes sure the starting point is right: a path that exists and refuses connections.
  ASSERT_FALSE(answers());
  start("coord");
  EXPECT_TRUE(eventually([&] { return answers(); })) << out("coord");
}

// The test itself is the listener and holds no coord.lock, so the refusal must come from trying
// the socket, not from the lock.
TEST_F(ServeBinaryTest, AnotherListenerKeepsItsSocket) {
  fs::create_directories(home_ / "run");
  int fd = merovane::testing::listen_unix(sock_);
  ASSERT_GE(fd, 0);
  auto r = run({COORDINATOR_PATH, "serve"}, env());
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err,
            "merovane-coordinator: a live listener is accepting on the coordinator socket - "
            "refusing to steal it\n");
  EXPECT_TRUE(fs::exists(sock_));
  // Nobody calls accept here; the kernel completes a connection to a listening socket by itself.
  // This shows that the path still leads to the test's listener.
  EXPECT_TRUE(answers());
  ::close(fd);
}

TEST_F(ServeBinaryTest, NoHomeIsAStartFailure) {
  // Both variables are taken out of the environment, since either one would be enough to find a
  // home.
  auto r = run({COORDINATOR_PATH, "serve"}, {{"MEROVANE_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err,
            "merovane-coordinator: neither MEROVANE_HOME nor HOME is set in the environment\n");
}

TEST_F(ServeBinaryTest, AnUnusableLockFileIsAStartFailureAtOnce) {
  // What a job or a user can leave where the lock file belongs: the start neither waits on it
  // nor makes a file through a link.
  const fs::path lock = home_ / "run" / "coord.lock";
  // Outside the home, so emptying the home between cases does not remove it and a file made
  // through the link would be noticed.
  const fs::path elsewhere = tmp_ / "made-through-a-link";
  struct Case {
    const char* name;
    // Called after the directories have been made anew, because it plants its object inside them.
    std::function<void()> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "a FIFO, not a regular file"},
      {"link loop", [&] { fs::create_symlink(lock.filename(), lock); },
       "a symbolic link, not followed"},
      {"link to elsewhere", [&] { fs::create_symlink(elsewhere, lock); },
       "a symbolic link, not followed"},
      {"directory", [&] { fs::create_directories(lock); }, "a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, as what the previous one planted would make the next
    // fail to create its own.
    fs::remove_all(home_);
    fs::create_directories(lock.parent_path());
    c.plant();
    // The time limit matters for the FIFO: opening one can block until another process opens its
    // other end, and the limit turns such a wait into a failed case.
    auto r = run({COORDINATOR_PATH, "serve"}, env(), "/dev/null", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 70) << "serve waited on its lock file or started\n" << r.out << r.err;
    EXPECT_EQ(r.err, std::string("merovane-coordinator: coord.lock: ") + c.reason + "\n");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(answers());
  }
}

TEST_F(ServeBinaryTest, ServeLinksTheRosterAndFollowsItsEdits) {
  const fs::path peer = tmp_ / "peer";
  // The peer is a separate program that the roster row below starts in place of a worker; it gets
  // its own directory beside the coordinator's home.
  merovane::testing::write_text(peer / "peer.mode", "beat\n");
  const std::string row = "schema = 1\n[[worker]]\nid = \"w1\"\ntransport = \"exec\"\nmerovaned = \"" +
                          std::string(COORD_PEER_PATH) + "\"\nhome = \"" + peer.string() + "\"\n";
  merovane::testing::write_text(home_ / "workers.toml", row);
  start("coord");
  pid_t pid = -1;
  // The peer's file holds a mode word and then its pid. Reading succeeds once both are there, so a
  // file that is absent or half written is simply tried again.
  ASSERT_TRUE(eventually([&] {
    std::istringstream starts(merovane::testing::slurp(peer / "peer.starts"));
    std::string mode;
    return static_cast<bool>(starts >> mode >> pid);
  })) << out("coord");
  // Disabled in the roster: within a pass (0.75 s in the fast timing) the link goes.
  merovane::testing::write_text(home_ / "workers.toml", row + "enabled = false\n");
  // The added key falls into the last table of the file, so the same worker becomes disabled while
  // its row stays in the roster.
  EXPECT_TRUE(eventually([&] {
    return out("coord").find("link pruned (removed, disabled, or a different machine)") !=
           std::string::npos;
  })) << out("coord");
  // Signal 0 delivers nothing and just asks whether the process exists. A process that has ended
  // but has not been reaped still exists, so this also waits for the reaping.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(ServeBinaryTest, ServeSealsFinishedDaysAndRecordsToolsThatBypassTheShim) {
  merovane::testing::Subreaper adopt;
  core::paths::Paths paths;
  // The test sets the home alone and uses these paths to write the ledger before the start and to
  // read it back afterwards.
  paths.home = home_;
  // A run three days ago: the days since then are finished and not sealed yet.
  core::incident::RunRecord run;
  run.ts = static_cast<std::uint64_t>(std::time(nullptr)) - 3 * 86400;
  run.job_id = "j1";
  run.argv0 = "cargo";
  run.worker = "w1";
  core::incident::append_run(paths, run);
  merovane::testing::write_text(home_ / "config.toml", "schema = 1\n[shim]\ntools = [\"mvtool\"]\n");

  // An agent (a shell under the agent's name) running the tool directly, not through the shim.
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  // A process takes its name from the path it was started by, so the links give an ordinary shell
  // and an ordinary sleep the names the census looks for.
  fs::create_symlink("/bin/sh", bin / "claude");
  fs::create_symlink("/bin/sleep", bin / "mvtool");
  merovane::testing::StartOptions agent_options;
  agent_options.env = merovane::testing::make_env({{"_MEROVANE_SAFEGUARD", std::nullopt}});
  // A group of its own lets the shell and the tool it starts be ended together.
  agent_options.new_group = true;
  // The shell runs the tool in the background and waits for it, so it stays alive as the tool's
  // parent. Running the tool as a plain last command could let the shell replace itself with it,
  // and no agent would be left above the tool.
  const pid_t agent = merovane::testing::start_process(
      {(bin / "claude").string(), "-c", "\"$@\" & wait", "claude", (bin / "mvtool").string(), "60"},
      agent_options);
  ASSERT_GT(agent, 0);
  // Ends the group on every way out, including a failed assertion further down. It is set up after
  // the pid is known to be positive.
  struct EndAgent {
    pid_t group;
    ~EndAgent() { merovane::testing::end_group(group); }
  } end_agent{agent};

  start("coord");
  EXPECT_TRUE(eventually([&] { return out("coord").find("daily verdict sealed") != std::string::npos; },
                         std::chrono::seconds(30)))
      << out("coord");
  EXPECT_FALSE(merovane::testing::slurp(home_ / "daily.jsonl").empty());
  // The census runs every 0.75 s in the fast timing.
  EXPECT_TRUE(eventually(
      [&] {
        // Reads from time 0, so the seeded run is in the list as well; the tool's name and the
        // receipt together pick out the census's record.
        for (const auto& r : core::incident::read_runs_since(paths, 0)) {
          if (r.argv0 == "mvtool" && r.receipt.name() == "bypass") return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << out("coord");
  // The warning follows the record's append.
  EXPECT_TRUE(eventually([&] {
    return out("coord").find("shim bypass: a real tool runs under an agent") != std::string::npos;
  })) << out("coord");
}

TEST_F(ServeBinaryTest, AConnectionGetsAFrameAtOnceAndThenEachTick) {
  start("coord");
  ASSERT_TRUE(eventually([&] { return answers(); })) << out("coord");
  LineClient c(merovane::testing::connect_unix(sock_));
  ASSERT_GE(c.fd(), 0);
  const std::string build = "\"mirror_build\":\"" + std::string(core::build::build_id_static()) + "\"";
  for (int seq = 1; seq <= 3; ++seq) {
    auto line = c.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(line) << out("coord");
    // Searching backwards from position 0 can match just at the start, so this tests a prefix. It
    // holds the sequence number, so a skipped or repeated frame fails.
    EXPECT_EQ(line->rfind("{\"t\":\"snapshot\",\"schema\":1,\"seq\":" + std::to_string(seq) + ",", 0),
              0u)
        << *line;
    EXPECT_NE(line->find(build), std::string::npos) << *line;
  }
  // Another user cannot even connect: the socket is the owner's alone (the directories above it
  // are opened up, so only the socket's own mode stands in the way).
  for (const fs::path& d : {tmp_.path(), home_, home_ / "run"}) {
    fs::permissions(d, fs::perms::all, fs::perm_options::add);
  }
  // Connecting to a Unix socket needs write permission on its file, which mode 0600 denies to
  // another user. Changing to that user takes privileges, so the test has to run with them.
  auto other = run({"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "--",
                    "/usr/bin/python3", "-c",
                    "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ntry:\n s.connect(sys.argv[1])\n"
                    " print('read', len(s.recv(100)))\nexcept OSError as e:\n print('refused', e.errno)\n",
                    sock_.string()});
  // 13 is EACCES. It shows that the permission stopped the connection and not, say, a missing
  // path.
  EXPECT_EQ(other.out, "refused 13\n") << other.err;
}

/// Whether the peer has closed `fd` (what is left unread does not matter).
bool hung_up(int fd) {
  // POLLHUP is reported without being asked for, and the zero timeout makes this a look at the
  // present state rather than a wait.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

TEST_F(ServeBinaryTest, AClientThatStopsReadingIsCutOffAndOthersKeepTheirCadence) {
  // Disabled rows are shown but never dialled: hundreds of them make frames larger than what the
  // socket buffers hold, so a client that does not read blocks the coordinator's write.
  std::string rows = "schema = 1\n";
  // Each row carries this text twice, in id and host, so padding alone adds 96,000 bytes to a
  // frame of 400 rows.
  const std::string pad(120, 'p');
  for (int i = 0; i < 400; ++i) {
    rows += "[[worker]]\nid = \"w" + std::to_string(i) + pad + "\"\ntransport = \"ssh\"\nhost = \"" + pad +
            "\"\nenabled = false\n";
  }
  merovane::testing::write_text(home_ / "workers.toml", rows);
  start("coord");
  ASSERT_TRUE(eventually([&] { return answers(); })) << out("coord");
  // Never read from in this test, so its socket buffer fills and the write to it stalls.
  LineClient stuck(merovane::testing::connect_unix(sock_));
  LineClient reader(merovane::testing::connect_unix(sock_));
  ASSERT_GE(stuck.fd(), 0);
  ASSERT_GE(reader.fd(), 0);
  auto first = reader.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  // Checks the premise of the test: with smaller frames the stalled client might not block the
  // write in time.
  ASSERT_GT(first->size(), 256u * 1024);
  // The fast timing's write limit is one second.
  EXPECT_TRUE(eventually(
      [&] {
        // The other client must keep reading during the wait, or it would fill up and be cut off
        // as well. Whether a frame arrives in a given 100 ms does not matter here.
        reader.read_line(std::chrono::milliseconds(100));
        return hung_up(stuck.fd());
      },
      std::chrono::seconds(20)));
  // Three further frames after the cut show that the reader's stream outlived the other's.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.read_line(std::chrono::seconds(10)));
  EXPECT_FALSE(reader.closed());
}

TEST_F(ServeBinaryTest, AClientLineLongerThanTheLimitClosesTheConnection) {
  start("coord");
  ASSERT_TRUE(eventually([&] { return answers(); })) << out("coord");
  LineClient c(merovane::testing::connect_unix(sock_));
  // The first frame shows that the connection is being served, so the close that follows is the
  // answer to the long line.
  ASSERT_TRUE(c.read_line(std::chrono::seconds(10)));
  // 71,680 bytes without a line end. The result is not checked, because the coordinator may close
  // before all of it has been written.
  c.send(std::string(70 * 1024, 'x'));
  // Frames may still arrive before the close, so they are read and dropped until the end of the
  // stream.
  EXPECT_TRUE(c.drain_until_closed(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace merovane::coord
