// A hardened member through a real OpenSSH server: a throw-away user whose authorized_keys holds
// the gate's key line, the built program at its ~/.merovane/bin/merovaned, `merovaned serve` run
// as that user, and the ssh client asking for commands the way a member (or an attacker holding
// the member's key) would.
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/wall/lease.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a throw-away account, an ssh server and a key file whose second line forces the
// gate, then asks for commands and checks exit codes, output and files on disk. Requests made with
// ssh() pass through that key line, while owner() runs the same installed binary directly as the
// user, so both sides of one machine can be compared. The relay test alone needs a running daemon;
// the other two work on the book, the key file, the lease and the pause state. The wall test needs
// its order: lease, open, close, release.
const std::string kAlice1 = "a1a1a1a1", kAlice2 = "a2a2a2a2";

class GatedMember : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(user_.ok()) << user_.error();
    const fs::path home = user_.home();
    bin_ = home / ".merovane" / "bin";
    fs::create_directories(bin_);
    // The key line names the program under the user's home, so the copy there is the one the gate
    // must run. The shim is taken from the build directory that holds the program.
    fs::copy_file(MEROVANED_PATH, bin_ / "merovaned");
    fs::copy_file(fs::path(MEROVANED_PATH).parent_path() / "merovane-shim", bin_ / "merovane-shim");
    fs::create_directories(home / "markers");
    // A program of the same name first on the session's PATH, and another elsewhere.
    for (const fs::path& dir : {home / "fakebin", home / "elsewhere"}) {
      // Running either fake leaves markers/fake behind, which is how a test learns that the wrong
      // program was picked.
      write_text(dir / "merovaned", "#!/bin/sh\ntouch " + (home / "markers" / "fake").string() + "\n");
      fs::permissions(dir / "merovaned", fs::perms::owner_all | fs::perms::group_exec |
                                             fs::perms::others_exec);
    }
    // Alice holds two ids and bob one, so a test can tell a member's own principal from another
    // member's.
    write_text(home / ".merovane" / "members.toml",
               "[[member]]\nname = \"alice\"\nair_ids = [\"" + kAlice1 + "\", \"" + kAlice2 +
                   "\"]\n\n[[member]]\nname = \"bob\"\nair_ids = [\"b0b0b0b0\"]\n");
    SshdOptions o;
    // sshd replaces %h with the home of the user logging in, which makes this the same file that
    // keys() returns.
    o.authorized_keys_file = "%h/.ssh/authorized_keys";
    o.own_session_home = false;
    // With fakebin in front, a bare `merovaned` looked up by a shell would find the fake before
    // anything else.
    o.session_env = {"PATH=" + (home / "fakebin").string() + ":/usr/local/bin:/usr/bin:/bin"};
    sshd_ = std::make_unique<SshdFixture>(o);
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    // $HOME goes into the file unexpanded; the user's shell expands it when sshd runs the forced
    // command. With command= present, sshd runs that instead of the request, and hands the request
    // over in SSH_ORIGINAL_COMMAND.
    hardened_ = "command=\"$HOME/.merovane/bin/merovaned gate --member alice\" " +
                sshd_->client_public_key();
    // The owner's line carries no forced command. It is there so that the wall test can see an
    // unrelated line survive opening and closing.
    write_text(keys(), "ssh-ed25519 AAAAOWNERKEY owner@desk\n" + hardened_ + "\n");
    // This runs after the last file is written, so that what the test's own account made under the
    // home ends up belonging to the user.
    user_.chown_tree(home);
  }
  // This also runs when an assertion ended SetUp early; daemon_ is then still -1 and nothing is
  // signalled.
  void TearDown() override { stop_daemon(); }

  fs::path keys() const { return user_.home() / ".ssh" / "authorized_keys"; }
  fs::path marker(const std::string& n) const { return user_.home() / "markers" / n; }
  fs::path socket() const { return user_.home() / ".merovane" / "run" / "merovaned.sock"; }
  fs::path state() const { return user_.home() / ".local" / "state" / "merovane"; }

  // `-F /dev/null` keeps the tester's own ssh settings out, BatchMode turns a prompt into a
  // failure instead of a hang, and LogLevel=ERROR keeps ssh's notices out of the stderr that tests
  // match from its first byte. The command is one argument, so its quotes and newlines reach the
  // server as written.
  std::vector<std::string> ssh_argv(const std::string& command) const {
    return {"ssh", "-F", "/dev/null", "-i", sshd_->client_key().string(), "-p",
            std::to_string(sshd_->port()), "-o", "BatchMode=yes", "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
            "LogLevel=ERROR", user_.name() + "@127.0.0.1", command};
  }
  // ssh passes on the remote command's exit status and uses 255 for its own failures, so a 77 here
  // comes from the far side.
  RunResult ssh(const std::string& command) { return run(ssh_argv(command)); }
  /// A verb run by the machine's owner (the user, at the machine).
  RunResult owner(std::vector<std::string> args) {
    args.insert(args.begin(), (bin_ / "merovaned").string());
    return run(user_.as_user(args), owner_env());
  }
  // A nullopt entry removes the variable. Without that, a MEROVANE_HOME or XDG_STATE_HOME set in
  // the tester's shell could move files away from where socket() and state() look.
  EnvOverrides owner_env() const {
    return {{"HOME", user_.home().string()}, {"MEROVANE_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
            {"USER", user_.name()}, {"MEROVANE_GATE_MEMBER", std::nullopt}};
  }
  void start_daemon() {
    EnvOverrides env = owner_env();
    env["MEROVANE_ALLOW_SIMULATE"] = "1";
    env["MEROVANE_SIM_SIGNALS"] = "";
    env["MEROVANE_EXIT_GRACE_S"] = "2";
    env["NO_COLOR"] = "1";
    daemon_log_ = sshd_->dir() / "daemon.log";
    daemon_ = spawn(user_.as_user({(bin_ / "merovaned").string(), "serve"}), make_env(env),
                    daemon_log_, daemon_log_.string() + ".err");
    ASSERT_GT(daemon_, 0);
    // The socket file appearing is taken as the sign that the daemon can be reached; clients must
    // not connect before it.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()); })) << daemon_text();
  }
  // SIGTERM comes first so the daemon can end by itself; a negative wait_exit leads to SIGKILL and
  // a blocking waitpid, which leaves no zombie. Setting daemon_ to -1 makes a second call do
  // nothing.
  void stop_daemon() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    if (wait_exit(daemon_) < 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    daemon_ = -1;
  }
  std::string daemon_text() const {
    return slurp(daemon_log_) + slurp(daemon_log_.string() + ".err");
  }
  // The wire protocol runs over the ssh process itself, so it takes the tester's environment and
  // not owner_env(), which is for programs run as the user.
  WireClient through_gate() {
    return WireClient::through_command(ssh_argv("merovaned relay-stdio"), make_env());
  }

  TestUser user_;
  fs::path bin_;
  std::unique_ptr<SshdFixture> sshd_;
  std::string hardened_;
  pid_t daemon_ = -1;
  fs::path daemon_log_;
};

TEST_F(GatedMember, HostileRequestsAreRefusedAndRunNothing) {
  // The owner's files as they stand; no refused request may change them.
  ASSERT_EQ(owner({"pause", "2h"}).status, 0);
  // The owner's pause makes sure there is a state file to compare, and it is what the resume and
  // status checks further down expect to find still in force.
  const std::string state_json = slurp(user_.home() / ".merovane" / "state.json");
  ASSERT_FALSE(state_json.empty());
  const std::string book = slurp(user_.home() / ".merovane" / "members.toml");
  const std::string key_text = slurp(keys());

  struct Case {
    std::string command;
    std::string marker;  ///< a file the hostile part would make; empty: none
  };
  auto m = [&](const std::string& n) { return marker(n).string(); };
  // Where a marker is named, a shell given the request would create that file. For `merovaned
  // status; touch .../semi` the shell would run two commands and leave markers/semi; the gate must
  // answer 77 and leave nothing. The rows without a marker are refused for what they ask, such as
  // another member's pause, a roster change or a wall opened with no lease held.
  const Case cases[] = {
      {"merovaned status '; touch " + m("q1") + "'", "q1"},
      {"merovaned status \"; touch " + m("q2") + "\"", "q2"},
      {"merovaned status $(touch " + m("sub") + ")", "sub"},
      {"merovaned status; touch " + m("semi"), "semi"},
      {"merovaned status | touch " + m("pipe"), "pipe"},
      {"merovaned status & touch " + m("amp"), "amp"},
      {"merovaned status `touch " + m("tick") + "`", "tick"},
      {"merovaned status\ntouch " + m("nl"), "nl"},
      {"merovaned status > " + m("redir"), "redir"},
      {"merovaned status < /etc/passwd", ""},
      {"touch " + m("plain"), "plain"},
      {"sh -c 'touch " + m("sh") + "'", "sh"},
      {"", ""},
      {"merovaned resume --member bob", ""},
      {"merovaned pause --now", ""},
      {"merovaned roster add=alice:ffff0000", ""},
      {"merovaned roster drop=b0b0b0b0", ""},
      {"merovaned capacity slots=64", ""},
      {"merovaned wall open", ""},
      {"merovaned ceremony take --principal b0b0b0b0", ""},
      {"merovaned ceremony release --principal ffff0000", ""},
      {"merovaned serve", ""},
  };
  for (const auto& c : cases) {
    RunResult r = ssh(c.command);
    EXPECT_EQ(r.status, 77) << c.command << "\n" << r.out << r.err;
    // The prefix shows that the gate itself refused, and under the name in the key line, not that
    // ssh or a shell failed.
    EXPECT_EQ(r.err.rfind("merovaned gate: alice: ", 0), 0u) << c.command << ": " << r.err;
    if (!c.marker.empty()) {
      EXPECT_FALSE(fs::exists(marker(c.marker))) << c.command;
    }
  }
  // Her resume lifts her own pauses only: the owner's stays, and she is told whose it is.
  RunResult resumed = ssh("merovaned resume");
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out.rfind("merovaned: you hold no pause on this machine - nothing to lift; "
                              "this machine still refuses new merovane work: worker-local "
                              "switch: pause (",
                              0),
            0u)
      << resumed.out;
  // Compared after the refused requests and her resume, so a single changed byte from any of them
  // shows here.
  EXPECT_EQ(slurp(user_.home() / ".merovane" / "state.json"), state_json);
  EXPECT_EQ(slurp(user_.home() / ".merovane" / "members.toml"), book);
  EXPECT_EQ(slurp(keys()), key_text);
  EXPECT_FALSE(fs::exists(user_.home() / ".merovane" / "run" / "ceremony.lease"));

  // A `merovaned` first on PATH, or named by its path elsewhere: the gate runs its own program.
  RunResult on_path = ssh("merovaned status --porcelain");
  EXPECT_EQ(on_path.status, 0) << on_path.err;
  EXPECT_EQ(on_path.out.rfind("mode=pause ", 0), 0u) << on_path.out;
  // The request names a fake by its full path. It is answered like a plain status, and the missing
  // marker shows the path was not executed.
  RunResult elsewhere = ssh((user_.home() / "elsewhere" / "merovaned").string() + " status");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_FALSE(fs::exists(marker("fake")));

  // Bare roster lists the book.
  RunResult roster = ssh("merovaned roster");
  EXPECT_EQ(roster.status, 0) << roster.err;
  EXPECT_EQ(roster.out, "member=alice air_ids=" + kAlice1 + "," + kAlice2 +
                            "\nmember=bob air_ids=b0b0b0b0\n");
}

TEST_F(GatedMember, RelayNamesTheMemberAndRefusesTheClientsOwnPreface) {
  start_daemon();
  WireClient c = through_gate();
  ASSERT_TRUE(c.ok());
  greet_ready(c, hello("alice@laptop", kAlice2));
  ASSERT_TRUE(c.send(job("gated-job", {"/bin/sh", "-c", "echo hi"})));
  ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_text();
  ASSERT_TRUE(c.find<ctl::JobExit>()) << daemon_text();
  // The job's record must carry the member name and the second of alice's ids, the one given in
  // the hello.
  auto meta = nlohmann::json::parse(slurp(state() / "jobs" / "gated-job" / "meta.json"));
  EXPECT_EQ(meta["member"], "alice");
  EXPECT_EQ(meta["air_id"], kAlice2);
  EXPECT_EQ(c.close(), 0);

  // The client's own gate frame comes behind the relay's preface: a second preface.
  WireClient forged = through_gate();
  ctl::Gate gate;
  gate.member = "bob";
  ASSERT_TRUE(forged.send(gate));
  // This hello carries an id that is in the book, so the extra gate frame ahead of it is what
  // costs the client its Welcome.
  ASSERT_TRUE(forged.send(hello("alice@laptop", kAlice1)));
  EXPECT_FALSE(forged.recv_as<ctl::Welcome>());
  // The daemon writes its log in another process, so the text may arrive after the failed receive
  // and has to be waited for.
  EXPECT_TRUE(eventually(
      [&] { return daemon_text().find("unexpected first message from peer") != std::string::npos; }))
      << daemon_text();
  forged.close();
}

TEST_F(GatedMember, CeremonyOpensTheWallAndClosingRestoresTheGate) {
  // Without the lease the wall stays shut.
  EXPECT_EQ(ssh("merovaned wall open").status, 77);
  RunResult take = ssh("merovaned ceremony take --principal " + kAlice1 + " --host mac");
  ASSERT_EQ(take.status, 0) << take.err;
  // The lease is held by one of alice's own ids; the wall opening below depends on it, as the
  // refusal above shows.
  EXPECT_EQ(take.out, "verdict=taken holder=" + kAlice1 + "@mac ttl=180\n");
  // Another member's principal stays refused.
  EXPECT_EQ(ssh("merovaned ceremony take --principal b0b0b0b0").status, 77);

  // The request says bob, yet the verdict says alice: the member comes from the key line, not from
  // the request. The quoted $HOME path is another spelling of the program that the gate accepts.
  RunResult open = ssh("'$HOME/.merovane/bin/merovaned' wall open --member bob");
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, "verdict=opened member=alice\n");
  // Open, the key runs what it asks for.
  RunResult free_run = ssh("echo free");
  // Opening took the forced command off the key line, so sshd now runs the request itself.
  EXPECT_EQ(free_run.status, 0) << free_run.err;
  EXPECT_EQ(free_run.out, "free\n");
  RunResult close = ssh(".merovane/bin/merovaned wall close --member alice");
  ASSERT_EQ(close.status, 0) << close.err;
  EXPECT_EQ(close.out, "verdict=closed member=alice\n");
  // Closing must restore the exact text SetUp wrote, the owner's line included.
  EXPECT_EQ(slurp(keys()), "ssh-ed25519 AAAAOWNERKEY owner@desk\n" + hardened_ + "\n");
  EXPECT_EQ(ssh("echo free").status, 77);
  EXPECT_EQ(ssh("merovaned ceremony release --principal " + kAlice1).out, "verdict=released\n");

  // The owner opens at the machine; the member's close puts the gate back all the same.
  RunResult owner_open = owner({"wall", "open", "--member", "alice"});
  ASSERT_EQ(owner_open.status, 0) << owner_open.err;
  EXPECT_EQ(ssh("echo free").out, "free\n");
  ASSERT_EQ(ssh("$HOME/.merovane/bin/merovaned wall close --member alice").status, 0);
  EXPECT_EQ(ssh("echo free").status, 77);
  EXPECT_EQ(ssh("merovaned status").status, 0);
  EXPECT_FALSE(fs::exists(marker("fake")));
  const std::string audit = slurp(state() / "audit.log");
  EXPECT_NE(audit.find("\"event\":\"wall-open\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"event\":\"wall-close\""), std::string::npos) << audit;
}

}  // namespace
}  // namespace merovane::testing
