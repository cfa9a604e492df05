// The membership verbs on the real binary: roster's edits of members.toml, wall's edits of
// authorized_keys, and the ceremony lease, each against files the test reads back byte for byte.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/wall/lease.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real binary on a book, a key file and a lease kept in a temporary directory, then
// compares exit status, output and file contents. A test lays down the starting files, runs a verb
// to its end with mv() or several at once with start(), and reads the files back. The statuses
// follow one scheme: 0 for an answered request, 64 for a bad argument, 70 for state that cannot be
// used and 75 for a lease someone else holds. Writing replaces the whole file, creates parent
// directories, and is binary so that CRLF stays as given.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file gives nullopt and an empty one gives "", so the roster cases can tell a verb that
// made no book from one that left an empty book alone.
std::optional<std::string> file_bytes(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return slurp(p);
}

class MembersVerbs : public ::testing::Test {
 protected:
  // emplace keeps an entry that is already there, so a test's own override wins over these
  // defaults; the case without HOME relies on it. SSH_CONNECTION is removed so that tests started
  // from an ssh session run like tests started at the machine.
  RunResult mv(std::vector<std::string> args, EnvOverrides env = {}) {
    args.insert(args.begin(), MEROVANED_PATH);
    env.emplace("MEROVANE_HOME", home().string());
    env.emplace("HOME", user().string());
    env.emplace("SSH_CONNECTION", std::nullopt);
    return run(args, env);
  }
  /// Starts a verb without waiting; its pid.
  pid_t start(std::vector<std::string> args, const fs::path& out) {
    // Output goes to a file and stderr to the same name with .err, so runs going on together need
    // different paths. The caller has to collect the pid with wait_exit.
    args.insert(args.begin(), MEROVANED_PATH);
    return spawn(args,
                 make_env({{"MEROVANE_HOME", home().string()}, {"HOME", user().string()}}), out,
                 out.string() + ".err");
  }
  // The program's files sit directly under MEROVANE_HOME, here `h`, while authorized_keys is found
  // through HOME, here `u`. Keeping the two apart shows which variable a verb went by.
  fs::path home() const { return tmp_.path() / "h"; }
  fs::path user() const { return tmp_.path() / "u"; }
  fs::path keys() const { return user() / ".ssh" / "authorized_keys"; }
  fs::path book() const { return home() / "members.toml"; }
  fs::path run_dir() const { return home() / "run"; }

  TempDir tmp_;
};

// ---------------------------------------------------------------------------------------------
// roster

TEST_F(MembersVerbs, RosterEdgeCases) {
  // These are the exact bytes the verb writes, spacing included, so a change to how the book is
  // laid out must change them too.
  const std::string alice = "[[member]]\nname = \"alice\"\nair_ids = [\"0123abcd\"]\n";
  const std::string alice2 = "[[member]]\nname = \"alice\"\nair_ids = [\"0123abcd\", \"89abcdef\"]\n";
  const std::string name_msg =
      "is not a member name (lowercase letters, digits, . _ -; 1 to 32 characters, starting with "
      "a letter or digit)\n";
  // The book holds air ids; a client id (name@host) is the other name a hello carries.
  const std::string air_msg =
      "is not an air id (8 to 64 lowercase hexadecimal digits, as a client's hello carries it; "
      "not its client id)\n";
  // This is the longest name allowed; the 33-character case adds one more z to it.
  const std::string n32(32, 'z');
  // `before` and `after` describe the whole book. A refused request must have the same value in
  // both, and a bare roster reads without writing, even when the book is missing or empty.
  struct Case {
    const char* what;
    std::optional<std::string> before;  ///< members.toml before; none: no file
    std::optional<std::string> arg;
    int status;
    std::string out;
    std::string err;
    std::optional<std::string> after;  ///< members.toml after; none: no file
  };
  // Some rows show more than their label. `add=a:0123:abcd` splits at the first colon, so the id
  // complained of is `0123:abcd`. Dropping 89abcdef from a book that also holds the id-less member
  // e writes back alice alone, so e goes in the same edit. Forgetting alice removes both of her
  // tables and leaves bob's. Dropping the last id leaves `member = []`, and forgetting an unknown
  // name without a book creates that same text. Naming an unknown id or member is still status 0.
  const Case cases[] = {
      {"bare, no book", {}, {}, 0, "empty\n", "", {}},
      {"first client", {}, "add=alice:0123abcd", 0,
       "alice: first client 0123abcd\nmember=alice air_ids=0123abcd\n", "", alice},
      {"joined", alice, "add=alice:89abcdef", 0,
       "alice: client 89abcdef joined\nmember=alice air_ids=0123abcd,89abcdef\n", "", alice2},
      {"already", alice, "add=alice:0123abcd", 0,
       "alice: already holds 0123abcd\nmember=alice air_ids=0123abcd\n", "", alice},
      {"held by other", alice, "add=bob:0123abcd", 64, "",
       "merovaned roster: that client already belongs to alice - drop it from alice first\n", alice},
      {"upper-case name", {}, "add=Alice:0123abcd", 64, "", "merovaned roster: 'Alice' " + name_msg, {}},
      {"dash first", {}, "add=-a:0123abcd", 64, "", "merovaned roster: '-a' " + name_msg, {}},
      {"dot first", {}, "add=.a:0123abcd", 64, "", "merovaned roster: '.a' " + name_msg, {}},
      {"underscore first", {}, "add=_a:0123abcd", 64, "", "merovaned roster: '_a' " + name_msg, {}},
      {"empty name", {}, "add=:0123abcd", 64, "", "merovaned roster: '' " + name_msg, {}},
      {"33 characters", {}, "add=" + n32 + "z:0123abcd", 64, "",
       "merovaned roster: '" + n32 + "z' " + name_msg, {}},
      {"32 characters", {}, "add=" + n32 + ":0123abcd", 0,
       n32 + ": first client 0123abcd\nmember=" + n32 + " air_ids=0123abcd\n", "",
       "[[member]]\nname = \"" + n32 + "\"\nair_ids = [\"0123abcd\"]\n"},
      {"mixed name", {}, "add=a.b_c-d:0123abcd", 0,
       "a.b_c-d: first client 0123abcd\nmember=a.b_c-d air_ids=0123abcd\n", "",
       "[[member]]\nname = \"a.b_c-d\"\nair_ids = [\"0123abcd\"]\n"},
      {"7 hex digits", {}, "add=a:0123abc", 64, "",
       "merovaned roster: '0123abc' " + air_msg, {}},
      {"65 hex digits", {}, "add=a:" + std::string(65, 'a'), 64, "",
       "merovaned roster: '" + std::string(65, 'a') + "' " + air_msg, {}},
      {"upper hex", {}, "add=a:0123ABCD", 64, "",
       "merovaned roster: '0123ABCD' " + air_msg, {}},
      {"a g", {}, "add=a:0123abcg", 64, "",
       "merovaned roster: '0123abcg' " + air_msg, {}},
      {"colon in id", {}, "add=a:0123:abcd", 64, "",
       "merovaned roster: '0123:abcd' " + air_msg, {}},
      {"empty id", {}, "add=a:", 64, "", "merovaned roster: '' " + air_msg, {}},
      {"64 hex digits", {}, "add=a:" + std::string(64, 'f'), 0,
       "a: first client " + std::string(64, 'f') + "\nmember=a air_ids=" + std::string(64, 'f') + "\n",
       "", "[[member]]\nname = \"a\"\nair_ids = [\"" + std::string(64, 'f') + "\"]\n"},
      {"add without colon", {}, "add=alice", 64, "",
       "merovaned roster: add expects <name>:<air_id> - got 'alice'\n", {}},
      {"drop last id", alice, "drop=0123abcd", 0, "alice: client 0123abcd dropped\nempty\n", "",
       "member = []\n"},
      {"drop unknown", alice, "drop=ffffffff", 0,
       "no member holds ffffffff\nmember=alice air_ids=0123abcd\n", "", alice},
      {"drop sweeps empty members", "[[member]]\nname = \"e\"\n\n" + alice2, "drop=89abcdef", 0,
       "alice: client 89abcdef dropped\nmember=alice air_ids=0123abcd\n", "", alice},
      {"forget both tables", alice + "\n[[member]]\nname = \"bob\"\nair_ids = [\"00000000\"]\n\n" + alice,
       "forget=alice", 0, "alice: forgotten, with every client\nmember=bob air_ids=00000000\n", "",
       "[[member]]\nname = \"bob\"\nair_ids = [\"00000000\"]\n"},
      {"forget unknown", {}, "forget=zed", 0, "no member named zed\nempty\n", "", "member = []\n"},
      {"list word", alice, "list", 64, "",
       "merovaned roster: expects add=<name>:<air_id>, drop=<air_id> or forget=<name> - got 'list'\n",
       alice},
      {"upper-case verb", alice, "ADD=a:0123abcd", 64, "",
       "merovaned roster: unknown verb 'ADD' (add, drop, forget)\n", alice},
      {"empty array", "member = []\n", {}, 0, "empty\n", "", "member = []\n"},
      {"empty file", "", {}, 0, "empty\n", "", ""},
      {"extra top-level key", "owner = 1\n" + alice, {}, 0, "member=alice air_ids=0123abcd\n", "",
       "owner = 1\n" + alice},
  };
  for (const auto& c : cases) {
    // Each case starts without a book or any other file left by the case before.
    fs::remove_all(home());
    if (c.before) put_file(book(), *c.before);
    std::vector<std::string> args{"roster"};
    if (c.arg) args.push_back(*c.arg);
    RunResult r = mv(args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // Comparing optionals checks the file's existence and its bytes in one step.
    EXPECT_EQ(file_bytes(book()), c.after) << c.what;
  }

  // A table without a name: the verb refuses before it looks at its argument.
  fs::remove_all(home());
  put_file(book(), "[[member]]\nair_ids = [\"0123abcd\"]\n");
  // The second argument is well formed and would succeed on a readable book, so the 70 can only
  // come from the book.
  for (auto args : {std::vector<std::string>{"roster"}, {"roster", "add=a:0123abcd"}}) {
    RunResult r = mv(args);
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err.rfind("merovaned roster: the book is unreadable, fix it first: " +
                              book().string() + ": ",
                          0),
              0u)
        << r.err;
    // The parser's own reason has to reach the owner, since it says what is wrong in the table.
    EXPECT_NE(r.err.find("missing field `name`"), std::string::npos) << r.err;
  }
  // A book that cannot be written.
  fs::remove_all(home());
  // A directory where the book should be stops the verb even when the tests run as root, for whom
  // permission bits would be no obstacle.
  fs::create_directories(book());
  RunResult unwritable = mv({"roster", "add=a:0123abcd"});
  EXPECT_EQ(unwritable.status, 70);
}

// ---------------------------------------------------------------------------------------------
// wall

const std::string kPre = "command=\"$HOME/.merovane/bin/merovaned gate --member m\"";

TEST_F(MembersVerbs, WallOpensAndClosesByteForByte) {
  // A further option follows the command, so opening has to take out the comma as well and leave a
  // line that starts with `no-port-forwarding`.
  const std::string hard = kPre + ",no-port-forwarding ssh-ed25519 AAAAM m@mac";
  // CRLF endings and a last line without a newline are both here on purpose. The first rewrite
  // turns them into plain LF with a final newline, and closing does not bring the old endings
  // back.
  const std::string original = "ssh-rsa OWNER owner@desk\r\n" + hard + "\r\nssh-ed25519 OTHER";
  put_file(keys(), original);
  RunResult open = mv({"wall", "open", "--member", "m"});
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, "verdict=opened member=m\n");
  EXPECT_EQ(slurp(keys()),
            "ssh-rsa OWNER owner@desk\nno-port-forwarding ssh-ed25519 AAAAM m@mac\nssh-ed25519 OTHER\n");
  // The record is what closing works from: the member, the key's encoded field to find the opened
  // line by, and the full hardened line to put back. The carriage return is not part of the saved
  // line.
  EXPECT_EQ(slurp(run_dir() / "wall.m"),
            "{\"member\":\"m\",\"blob\":\"AAAAM\",\"line\":\"command=\\\"$HOME/.merovane/bin/"
            "merovaned gate --member m\\\",no-port-forwarding ssh-ed25519 AAAAM m@mac\"}");
  struct stat st {};
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison. The rewritten file must
  // be 0600 whatever mode put_file gave the original.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string audit = slurp(home() / "state" / "audit.log");
  EXPECT_NE(audit.find("\"event\":\"wall-open\""), std::string::npos) << audit;

  // Opened, the member has no hardened line left: the second opening touches nothing.
  RunResult twice = mv({"wall", "open", "--member", "m"});
  EXPECT_EQ(twice.out, "verdict=not-gated member=m\n");
  // The record has to outlive the second opening, as the hardened line is no longer in the key
  // file and closing needs it from here.
  EXPECT_TRUE(fs::exists(run_dir() / "wall.m"));

  RunResult close = mv({"wall", "close", "--member", "m"});
  ASSERT_EQ(close.status, 0) << close.err;
  EXPECT_EQ(close.out, "verdict=closed member=m\n");
  // The hardened line returns to its old place between its neighbours, with its extra option
  // intact.
  EXPECT_EQ(slurp(keys()), "ssh-rsa OWNER owner@desk\n" + hard + "\nssh-ed25519 OTHER\n");
  EXPECT_FALSE(fs::exists(run_dir() / "wall.m"));
  EXPECT_NE(slurp(home() / "state" / "audit.log").find("\"event\":\"wall-close\""),
            std::string::npos);
  // A rewrite must leave no temporary or backup copy beside the key file.
  for (const auto& f : fs::directory_iterator(keys().parent_path())) {
    EXPECT_EQ(f.path().filename(), "authorized_keys");
  }

  RunResult again = mv({"wall", "close", "--member", "m"});
  EXPECT_EQ(again.status, 0);
  // Closing twice is not an error: without a record there is nothing to put back, and the status
  // stays 0.
  EXPECT_EQ(again.out, "verdict=not-open member=m\n");
}

TEST_F(MembersVerbs, WallSecondLineAlreadyOpenDeletedKeyAndTamperedRecords) {
  // One member has two hardened lines here. An opening takes the first and leaves the second
  // gated.
  const std::string first = kPre + " ssh-ed25519 ONE";
  const std::string second = kPre + " ssh-ed25519 TWO";
  put_file(keys(), first + "\n" + second + "\n");
  ASSERT_EQ(mv({"wall", "open", "--member", "m"}).status, 0);
  // The leading space is the one that stood between the command option and the key type. sshd
  // skips blanks at the start of a line, so the key still works.
  const std::string opened = " ssh-ed25519 ONE\n" + second + "\n";
  EXPECT_EQ(slurp(keys()), opened);
  const std::string record = slurp(run_dir() / "wall.m");
  // Here a hardened line is still left, and the record with its opened key makes the answer
  // already-open. Key TWO must not be opened as well, and the record for ONE must not be
  // overwritten.
  RunResult already = mv({"wall", "open", "--member", "m"});
  EXPECT_EQ(already.status, 0);
  EXPECT_EQ(already.out, "verdict=already-open member=m\n");
  EXPECT_EQ(slurp(keys()), opened);
  EXPECT_EQ(slurp(run_dir() / "wall.m"), record);

  // Tampered records are never written back.
  const std::string tampered[] = {
      R"({"member":"m","blob":"ONE","line":"ssh-ed25519 ONE"})",
      R"({"member":"x","blob":"ONE","line":"command=\"$HOME/.merovane/bin/merovaned gate --member m\" ssh-ed25519 ONE"})",
      R"({"member":"m","blob":"TWO","line":"command=\"$HOME/.merovane/bin/merovaned gate --member m\" ssh-ed25519 ONE"})",
      R"({"member":"m","blob":"ONE","line":"command=\"$HOME/.merovane/bin/merovaned gate --member m\" ssh-ed25519 ONE\nssh-rsa EVIL"})",
      R"({"member":"m","blob":"ONE"})",
      "not json",
  };
  for (const auto& t : tampered) {
    put_file(run_dir() / "wall.m", t);
    RunResult r = mv({"wall", "close", "--member", "m"});
    EXPECT_EQ(r.status, 70) << t;
    EXPECT_EQ(r.err.rfind("merovaned wall: " + (run_dir() / "wall.m").string() + ": ", 0), 0u)
        << r.err;
    // A refused record changes neither the key file nor itself, so the key stays open until a
    // usable record is there.
    EXPECT_EQ(slurp(keys()), opened) << t;
    EXPECT_TRUE(fs::exists(run_dir() / "wall.m"));
  }
  // The genuine record goes back, so the next close is decided by the missing key alone.
  put_file(run_dir() / "wall.m", record);

  // The opened key deleted meanwhile stays deleted.
  put_file(keys(), second + "\n");
  RunResult gone = mv({"wall", "close", "--member", "m"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "verdict=closed member=m key=gone\n");
  EXPECT_EQ(slurp(keys()), second + "\n");
  EXPECT_FALSE(fs::exists(run_dir() / "wall.m"));
  // Likewise with the whole key file gone: none is made.
  ASSERT_EQ(mv({"wall", "open", "--member", "m"}).status, 0);
  // The opening just above took TWO, the one hardened line left, so there is again a record to
  // close.
  fs::remove(keys());
  EXPECT_EQ(mv({"wall", "close", "--member", "m"}).out, "verdict=closed member=m key=gone\n");
  EXPECT_FALSE(fs::exists(keys()));
}

TEST_F(MembersVerbs, WallRefusalsAndFailures) {
  put_file(keys(), kPre + " ssh-ed25519 ONE\n");
  // The member's name becomes part of the record's file name, wall.<member>, so `../x` would lead
  // out of the run directory. The same name rule as the roster's turns these down with 64.
  for (const char* bad : {"M", "-m", "a b", "../x", ""}) {
    RunResult r = mv({"wall", "open", "--member", bad});
    EXPECT_EQ(r.status, 64) << bad << r.err;
    EXPECT_NE(r.err.find("is not a member name"), std::string::npos) << r.err;
  }
  // The nullopt given here wins over the default in mv(), so the verb has no way to find the key
  // file and says so.
  RunResult nohome = mv({"wall", "open", "--member", "m"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(nohome.status, 70);
  EXPECT_EQ(nohome.err, "merovaned wall: HOME is not set\n");
  fs::remove(keys());
  RunResult nokeys = mv({"wall", "open", "--member", "m"});
  EXPECT_EQ(nokeys.status, 70);
  EXPECT_EQ(nokeys.err,
            "merovaned wall: " + keys().string() + ": No such file or directory\n");
  // The key file can be read but holds no gate line for m, which is an answer and not a failure.
  put_file(keys(), "ssh-ed25519 PLAIN\n");
  EXPECT_EQ(mv({"wall", "open", "--member", "m"}).out, "verdict=not-gated member=m\n");
}

// Every opening and closing rewrites the one shared key file. If two runs read the same text and
// both wrote, the later would wipe out the earlier edit, and the comparison with all twelve lines
// would show it.
TEST_F(MembersVerbs, WallRunsOfManyMembersAtOnceAllLand) {
  std::string original;
  const int n = 12;
  for (int i = 0; i < n; ++i) {
    original += "command=\"$HOME/.merovane/bin/merovaned gate --member m" + std::to_string(i) +
                "\" ssh-ed25519 KEY" + std::to_string(i) + "\n";
  }
  put_file(keys(), original);
  for (const char* action : {"open", "close"}) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      // Each member's run has its own output path. The closings reuse the paths of the openings,
      // which have all ended by then.
      pids.push_back(start({"wall", action, "--member", "m" + std::to_string(i)},
                           tmp_.path() / ("out" + std::to_string(i))));
    }
    // All openings must have finished before the closings start, because a close that came before
    // its record would find nothing to put back.
    for (pid_t p : pids) EXPECT_EQ(wait_exit(p), 0);
    if (std::string(action) == "open") {
      std::string expect;
      for (int i = 0; i < n; ++i) expect += " ssh-ed25519 KEY" + std::to_string(i) + "\n";
      EXPECT_EQ(slurp(keys()), expect);
    }
  }
  // Equality with the starting text also shows that the lines kept their order. It can be exact
  // here because the text already had LF endings and a final newline.
  EXPECT_EQ(slurp(keys()), original);
  for (int i = 0; i < n; ++i) EXPECT_FALSE(fs::exists(run_dir() / ("wall.m" + std::to_string(i))));
}

// ---------------------------------------------------------------------------------------------
// ceremony

struct Verdict {
  std::string word;
  std::map<std::string, std::string> fields;
};

// Splits at whitespace, then at the first `=`. From `verdict=held by=p@h since=100 left=150` come
// the word `held` and the fields by, since and left. This works because the verb refuses
// principals and hosts that hold spaces or `=`.
Verdict verdict_of(const std::string& line) {
  Verdict v;
  std::istringstream in(line);
  std::string pair;
  while (in >> pair) {
    auto eq = pair.find('=');
    if (pair.rfind("verdict=", 0) == 0) {
      v.word = pair.substr(8);
    } else {
      v.fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  return v;
}

// A number the verb computed from the clock, which may have ticked once since the test read it.
void expect_near(const std::string& got, std::uint64_t want, bool later_is_more,
                 const std::string& what) {
  // A field the verdict did not have reads as an empty string, on which stoull throws, and that
  // fails the test.
  const std::uint64_t g = std::stoull(got);
  // With want 100 counting up, 100 and 101 pass; with want 150 counting down, 150 and 149 pass. A
  // countdown needs a want above 0, since 0 - 1 wraps around in unsigned arithmetic.
  EXPECT_TRUE(g == want || g == (later_is_more ? want + 1 : want - 1)) << what << ": " << got;
}

TEST_F(MembersVerbs, CeremonyEdgeCases) {
  const fs::path lease = run_dir() / "ceremony.lease";
  // The values in braces are principal, host, start, refreshed and ttl. Writing the lease with
  // times in the past lets the test reach any age without sleeping.
  auto write_lease = [&](const core::wall::Lease& l) { put_file(lease, core::wall::lease_json(l)); };
  auto read_lease = [&] { return core::wall::parse_lease(slurp(lease)); };

  RunResult taken = mv({"ceremony", "take", "--principal", "p", "--host", "h"});
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.out, "verdict=taken holder=p@h ttl=180\n");
  auto l = read_lease();
  ASSERT_TRUE(l);
  // A fresh claim starts and is refreshed at the same moment; later refreshes move only the second
  // of the two.
  EXPECT_EQ(l->start, l->refreshed);
  EXPECT_EQ(l->ttl_secs, 180u);
  EXPECT_EQ(slurp(lease).back(), '}');
  fs::remove(lease);
  // Without --host the holder is shown with `?` in its place.
  EXPECT_EQ(mv({"ceremony", "take", "--principal", "p"}).out, "verdict=taken holder=p@? ttl=180\n");

  std::uint64_t now = core::wall::now_secs();
  // Taking a lease one already holds renews it: the full 180 seconds are left again, the start
  // stays 60 seconds back, and the host changes from h to h2.
  write_lease({"p", "h", now - 60, now - 60, 180});
  RunResult again = mv({"ceremony", "take", "--principal", "p", "--host", "h2"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "verdict=refreshed holder=p@h2 left=180\n");
  EXPECT_EQ(read_lease()->start, now - 60);
  EXPECT_EQ(read_lease()->host, "h2");

  now = core::wall::now_secs();
  // `since` counts from the start, 100 seconds ago, while the time left counts from the last
  // refresh: 180 - 30 = 150. The refused taker must leave p as the holder.
  write_lease({"p", "h", now - 100, now - 30, 180});
  RunResult held = mv({"ceremony", "take", "--principal", "q"});
  EXPECT_EQ(held.status, 75);
  Verdict hv = verdict_of(held.out);
  EXPECT_EQ(hv.word, "held");
  EXPECT_EQ(hv.fields["by"], "p@h");
  expect_near(hv.fields["since"], 100, true, "since");
  expect_near(hv.fields["left"], 150, false, "left");
  EXPECT_EQ(read_lease()->principal, "p");

  now = core::wall::now_secs();
  // The last refresh is exactly 180 seconds old, which already counts as expired. So q takes over
  // with expired=0, and no further second has to pass.
  write_lease({"p", "h", now - 500, now - 180, 180});
  RunResult over = mv({"ceremony", "take", "--principal", "q", "--host", "x"});
  EXPECT_EQ(over.status, 0);
  Verdict ov = verdict_of(over.out);
  EXPECT_EQ(ov.word, "took-over");
  EXPECT_EQ(ov.fields["from"], "p@h");
  expect_near(ov.fields["expired"], 0, true, "expired");
  EXPECT_EQ(read_lease()->principal, "q");

  now = core::wall::now_secs();
  // This lease ran out 620 seconds ago (800 - 180), yet its own holder may still refresh it, as
  // nobody took it meanwhile. Unlike take, refresh keeps the recorded host.
  write_lease({"p", "h", now - 900, now - 800, 180});
  RunResult own = mv({"ceremony", "refresh", "--principal", "p", "--host", "ignored"});
  EXPECT_EQ(own.status, 0);
  EXPECT_EQ(own.out, "verdict=refreshed holder=p@h left=180\n");
  // Refresh does not take over another's lease, even an expired one. The time left is reported as
  // 0 and not as a negative or wrapped number.
  write_lease({"p", "h", now - 900, now - 800, 180});
  RunResult theirs = mv({"ceremony", "refresh", "--principal", "q"});
  EXPECT_EQ(theirs.status, 75);
  EXPECT_EQ(verdict_of(theirs.out).fields["left"], "0");
  // Expiry does not let others release the lease either; q would have to take it first.
  RunResult foreign_release = mv({"ceremony", "release", "--principal", "q"});
  EXPECT_EQ(foreign_release.status, 75);
  EXPECT_TRUE(fs::exists(lease));
  RunResult released = mv({"ceremony", "release", "--principal", "p"});
  EXPECT_EQ(released.status, 0);
  EXPECT_EQ(released.out, "verdict=released\n");
  EXPECT_FALSE(fs::exists(lease));
  // Releasing when there is no lease gives the same answer, so a release can be repeated.
  EXPECT_EQ(mv({"ceremony", "release", "--principal", "p"}).out, "verdict=released\n");

  RunResult none = mv({"ceremony", "refresh", "--principal", "p"});
  EXPECT_EQ(none.status, 70);
  EXPECT_EQ(none.err, "merovaned ceremony: p holds no claim on this machine\n");

  // A lease without ttl_secs is read as having 180 seconds, so 180 - 10 = 170 are left and q is
  // refused.
  now = core::wall::now_secs();
  put_file(lease, "{\"principal\":\"p\",\"host\":\"h\",\"start\":" + std::to_string(now - 10) +
                 ",\"refreshed\":" + std::to_string(now - 10) + "}");
  RunResult nottl = mv({"ceremony", "take", "--principal", "q"});
  EXPECT_EQ(nottl.status, 75);
  expect_near(verdict_of(nottl.out).fields["left"], 170, false, "left");
  // Text that is not a lease counts as no lease: the verdict is `taken`, with no earlier holder to
  // name as there would be in `took-over`.
  put_file(lease, "[\"not a lease\"]");
  EXPECT_EQ(mv({"ceremony", "take", "--principal", "q"}).out, "verdict=taken holder=q@? ttl=180\n");

  // Texts that would forge fields of a verdict line.
  for (auto args : std::vector<std::vector<std::string>>{
           {"ceremony", "take", "--principal", "a b"},
           {"ceremony", "take", "--principal", "a=b"},
           {"ceremony", "take", "--principal", "a\nverdict=released"},
           {"ceremony", "take", "--principal", "p", "--host", "x verdict=released"},
           {"ceremony", "release", "--principal", "p", "--host", "\t"},
           // Texts that would turn or drive the terminal of the member told the verdict next.
           {"ceremony", "take", "--principal", "p", "--host", "desk\u202eevil"},
           {"ceremony", "take", "--principal", "p", "--host", "desk\u2066x"},
           {"ceremony", "take", "--principal", "p", "--host", "desk\xc2\x9b" "31m"},
           {"ceremony", "take", "--principal", "p", "--host", "desk\u061cx"},
           {"ceremony", "take", "--principal", "p", "--host", "de\u200bsk"},
           {"ceremony", "take", "--principal", "p\ufeff", "--host", "desk"},
           {"ceremony", "take", "--principal", "p", "--host", "desk\xff"}}) {
    // The lease is held by q at this point, so a 64 where a valid take by p would get 75 shows
    // that arguments are checked before the lease. One host literal above is written in two pieces
    // because a hex escape would otherwise swallow the digits of `31m`.
    RunResult r = mv(args);
    EXPECT_EQ(r.status, 64) << args[3] << " " << args.back();
    // Nothing may reach stdout, where a caller would read it as a verdict.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // A lease written before such hosts were refused is told written out.
  now = core::wall::now_secs();
  put_file(lease, "{\"principal\":\"p\",\"host\":\"desk\u202eevil\\u009b\",\"start\":" +
                 std::to_string(now) + ",\"refreshed\":" + std::to_string(now) +
                 ",\"ttl_secs\":180}");
  RunResult told = mv({"ceremony", "take", "--principal", "q"});
  EXPECT_EQ(told.status, 75);
  EXPECT_EQ(told.out.rfind("verdict=held by=p@desk\\u{202e}evil\\u{9b} since=", 0), 0u)
      << told.out;
}

// Two processes go for a free lease together, and which one wins is left open. Exactly one must
// get 0 and the other 75; two zeros would mean that both believe they hold the machine.
TEST_F(MembersVerbs, CeremonySimultaneousTakesGiveOneHolder) {
  const fs::path lease = run_dir() / "ceremony.lease";
  // Repeating the race gives the two processes a chance to meet at different points of their run.
  for (int pair = 0; pair < 20; ++pair) {
    // Without this the winner of the last round would still hold the lease and the race would be
    // decided beforehand.
    fs::remove(lease);
    pid_t a = start({"ceremony", "take", "--principal", "aaaaaaaa"}, tmp_.path() / "a");
    pid_t b = start({"ceremony", "take", "--principal", "bbbbbbbb"}, tmp_.path() / "b");
    const int sa = wait_exit(a), sb = wait_exit(b);
    EXPECT_TRUE((sa == 0 && sb == 75) || (sa == 75 && sb == 0)) << pair << ": " << sa << " " << sb;
    const std::string winner = sa == 0 ? "aaaaaaaa" : "bbbbbbbb";
    // The file must agree with the exit statuses: the process told it had won is the one written
    // down.
    EXPECT_EQ(core::wall::parse_lease(slurp(lease))->principal, winner);
    const std::string loser_out = slurp(tmp_.path() / (sa == 0 ? "b" : "a"));
    // The loser has to name the winner, so it must have read the finished lease and not an empty
    // or half-written file.
    EXPECT_EQ(loser_out.rfind("verdict=held by=" + winner + "@?", 0), 0u) << loser_out;
  }
}

}  // namespace
}  // namespace merovane::testing
