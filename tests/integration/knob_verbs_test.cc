// capacity, presence and gc through the real binary: the exact bytes each edit leaves in
// config.toml, the failures that leave it byte-identical, the file replaced whole (mode and link
// kept, never seen half-written), and concurrent edits that all land.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/host/host_probe.h"
#include "core/config/config.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

Env home_env(const fs::path& home) { return {{"MEROVANE_HOME", home.string()}}; }

// `args` is taken by value so the binary's path can be put in front of it; callers pass just the
// verb and its arguments, as in {"gc", "off"}.
RunResult knob_verb(const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), MEROVANED_PATH);
  return run(args, home_env(home));
}

// The stream is a temporary that dies with the statement, so the text is flushed and the file
// closed before a test starts the binary on it. Binary mode leaves the CRLF case's bytes as
// written, and an existing file is truncated.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Expected output lines are built from this probe, so the test holds on a machine with any number
// of cores; an unknown count reads as "0".
std::string cores() { return std::to_string(agent::host::core_count().value_or(0)); }

TEST(KnobVerbs, EditsByTheRealBinary) {
  struct Case {
    const char* name;
    // nullopt is not the same as "": it leaves the home without the file, while an empty string
    // would create an empty one.
    std::optional<std::string> before;  // none: no config.toml
    std::vector<std::string> args;
    int status;
    std::string after;
    std::string out;
    std::string err;  // "{P}" stands for the file's path; without a final newline a prefix
  };
  const std::string C = cores();
  // Status 64 answers a bad argument, 70 a config that cannot be used. The order of the checks
  // differs by verb: schema 2 with slots=99 gives 70, as capacity reads the config first, while
  // presence Share on a broken file gives 64, as the policy word is checked first. A new key goes
  // after its section's last value, before trailing blanks and comments, and numbers are rewritten
  // plainly: +4 and 04 both become 4.
  const Case cases[] = {
      {"missing file", std::nullopt, {"capacity", "slots=4"}, 0,
       "schema = 1\n\n[capacity]\nslots = 4\n",
       "slots=4 cores=" + C + " source=config restart_required=true\n", ""},
      {"present value with a comment", "schema = 1\n[capacity]\nslots = 2 #x\n",
       {"capacity", "slots=+4"}, 0, "schema = 1\n[capacity]\nslots = 4 #x\n",
       "slots=4 cores=" + C + " source=config restart_required=true\n", ""},
      {"absent key after the last value", "schema = 1\n[gc]\nenabled = true\n\n#x\n",
       {"gc", "floor=30"}, 0, "schema = 1\n[gc]\nenabled = true\ndisk_floor_gb = 30\n\n#x\n",
       "enabled=true disk_floor_gb=30 disk_target_gb=50 self_cap_gb=60\n", ""},
      {"gc under the key's own name", "schema = 1\n[gc]\ndisk_floor_gb = 30\n",
       {"gc", "disk_target_gb=80"}, 0,
       "schema = 1\n[gc]\ndisk_floor_gb = 30\ndisk_target_gb = 80\n",
       "enabled=true disk_floor_gb=30 disk_target_gb=80 self_cap_gb=60\n", ""},
      {"inline policy, CRLF", "schema = 1\r\n[presence]\r\npolicy = { auto = {} }\r\n",
       {"presence", "strict"}, 0, "schema = 1\r\n[presence]\r\npolicy = \"strict\"\r\n",
       "presence policy = strict (was auto)\n", ""},
      {"dotted table", "schema = 1\ngc.enabled = true\n[run]\ndetach_on_death = true\n",
       {"gc", "self_cap=99"}, 0,
       "schema = 1\ngc.enabled = true\ngc.self_cap_gb = 99\n[run]\ndetach_on_death = true\n",
       "enabled=true disk_floor_gb=40 disk_target_gb=50 self_cap_gb=99\n", ""},
      {"gc off, numbers written plainly", "schema = 1\n[gc]\ndisk_target_gb = 60\n",
       {"gc", "off"}, 0, "schema = 1\n[gc]\ndisk_target_gb = 60\nenabled = false\n",
       "enabled=false disk_floor_gb=40 disk_target_gb=60 self_cap_gb=60\n", ""},
      {"slots=04", "schema = 1\n", {"capacity", "slots=04"}, 0,
       "schema = 1\n\n[capacity]\nslots = 4\n",
       "slots=4 cores=" + C + " source=config restart_required=true\n", ""},
      // Failures: the file stays byte-identical.
      {"inline section", "schema = 1\ncapacity = { slots = 2 }\n", {"capacity", "slots=4"}, 70,
       "schema = 1\ncapacity = { slots = 2 }\n", "",
       "merovaned capacity: [capacity] is not a table in {P}\n"},
      {"plain value in the section's place", "schema = 1\ncapacity = 4\n",
       {"capacity", "slots=4"}, 70, "schema = 1\ncapacity = 4\n", "",
       "merovaned capacity: config unreadable, fix it first: cannot parse {P}"},
      {"unsupported schema", "schema = 2\n", {"gc", "on"}, 70, "schema = 2\n", "",
       "merovaned gc: config unreadable, fix it first: {P}: schema 2 is not supported (this build "
       "speaks 1)\n"},
      {"config checked before the argument", "schema = 2\n", {"capacity", "slots=99"}, 70,
       "schema = 2\n", "", "merovaned capacity: config unreadable, fix it first: "},
      {"slots out of range", "schema = 1\n", {"capacity", "slots=17"}, 64, "schema = 1\n", "",
       "merovaned capacity: expected slots=N with N from 1 to 16, got 'slots=17'\n"},
      {"capacity as a bare number", "schema = 1\n", {"capacity", "2"}, 64, "schema = 1\n", "",
       "merovaned capacity: expected slots=N with N from 1 to 16, got '2' - did you mean "
       "slots=2?\n"},
      {"slots with a blank", "schema = 1\n", {"capacity", "slots =4"}, 64, "schema = 1\n", "",
       "merovaned capacity: expected slots=N with N from 1 to 16, got 'slots =4'\n"},
      {"gc size=", "schema = 1\n", {"gc", "size=100"}, 64, "schema = 1\n", "",
       "merovaned gc: expected on, off, disk_floor_gb=N, disk_target_gb=N or self_cap_gb=N with N "
       "from 25 to 5000 (GB), got 'size=100'\n"},
      {"policy checked before a broken file", "schema = [\n", {"presence", "Share"}, 64,
       "schema = [\n", "", "merovaned presence: unknown policy 'Share' (auto|share|strict|ignore)\n"},
      {"presence on a broken file", "schema = [\n", {"presence", "share"}, 70, "schema = [\n", "",
       "merovaned presence: config unreadable, fix it first: cannot parse {P}"},
      {"reading a broken file", "schema = [\n", {"presence"}, 70, "schema = [\n", "",
       "merovaned presence: cannot parse {P}"},
      // Reading.
      {"capacity from the cores", std::nullopt, {"capacity"}, 0, "",
       "slots=" +
           std::to_string(core::config::effective_slots(std::nullopt, std::stoull(C))) +
           " cores=" + C + " source=cores\n",
       ""},
      {"gc defaults", std::nullopt, {"gc"}, 0, "",
       "enabled=true disk_floor_gb=40 disk_target_gb=50 self_cap_gb=60\n", ""},
      {"policy", "schema = 1\n[presence]\npolicy = \"share\"\n", {"presence"}, 0,
       "schema = 1\n[presence]\npolicy = \"share\"\n", "share\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so no config.toml of an earlier row can be read by a later one.
    TempDir home;
    const fs::path cfg = home.path() / "config.toml";
    if (c.before) put(cfg, *c.before);
    RunResult r = knob_verb(home.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    std::string err = c.err;
    // The path is known only once this case's TempDir exists, hence the placeholder. 3 is the
    // length of "{P}", and just its first occurrence is replaced.
    if (auto p = err.find("{P}"); p != std::string::npos) err.replace(p, 3, cfg.string());
    // An empty expectation takes the exact comparison too: it demands a silent stderr, where a
    // prefix test would let any text pass.
    if (err.empty() || err.back() == '\n') {
      EXPECT_EQ(r.err, err) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, so 0 means that stderr
      // begins with the expected text. This serves messages such as "cannot parse {P}", whose tail
      // the table leaves open.
      EXPECT_EQ(r.err.rfind(err, 0), 0u) << c.name << ": " << r.err;
    }
    // A missing file counts as empty text, so the reading verbs run in an empty home must leave no
    // bytes in config.toml.
    if (c.before || c.status == 0) {
      EXPECT_EQ(fs::exists(cfg) ? slurp(cfg) : "", c.after) << c.name;
    }
  }
}

// What `gc` prints is config.toml's own words: each printed pair, written into [gc] by hand,
// is read by every knob verb and the daemon's reader, and sets what `gc` then prints.
TEST(KnobVerbs, WhatGcPrintsIsWhatConfigTomlTakes) {
  TempDir home;
  const fs::path cfg = home.path() / "config.toml";
  RunResult shown = knob_verb(home.path(), {"gc"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::string section = "schema = 1\n[gc]\n";
  std::string expected;
  std::istringstream words(shown.out);
  // Extraction splits at whitespace, which also drops the final newline; the comparison below adds
  // it again. From the defaults, enabled=true becomes "enabled = false" in the section and
  // "enabled=false" in the expected line, and disk_floor_gb=40 becomes 77 in both. 77 lies inside
  // the accepted 25 to 5000 and equals none of the defaults 40, 50 and 60.
  for (std::string pair; words >> pair;) {
    const auto eq = pair.find('=');
    ASSERT_NE(eq, std::string::npos) << shown.out;
    // A value other than the default, so the reading shows it came from the file.
    const std::string value = pair.substr(eq + 1) == "true" ? "false" : "77";
    section += pair.substr(0, eq) + " = " + value + "\n";
    expected += (expected.empty() ? "" : " ") + pair.substr(0, eq) + "=" + value;
  }
  put(cfg, section);
  ASSERT_TRUE(core::config::parse_config(section, cfg.string())) << section;
  RunResult again = knob_verb(home.path(), {"gc"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, expected + "\n");
  // The gc edit rewrites the file, so these verbs run after the printed values have been compared.
  const std::vector<std::vector<std::string>> verbs = {{"capacity"}, {"presence"},
                                                      {"gc", "self_cap=70"}};
  for (const auto& verb : verbs) {
    RunResult r = knob_verb(home.path(), verb);
    EXPECT_EQ(r.status, 0) << verb.front() << ": " << r.err;
  }
}

TEST(KnobVerbs, HomeUnresolved) {
  for (const char* v : {"capacity", "presence", "gc"}) {
    // An empty optional stands for an unset variable. Both must be gone, as the expected message
    // is about neither being there.
    auto r = run({MEROVANED_PATH, v}, {{"MEROVANE_HOME", {}}, {"HOME", {}}});
    EXPECT_EQ(r.status, 70) << v;
    EXPECT_EQ(r.err, fmt::format("merovaned {}: neither MEROVANE_HOME nor HOME is set in the "
                                 "environment\n", v));
  }
}

TEST(KnobVerbs, ModeAndLinkKept) {
  TempDir home;
  fs::create_directories(home.path() / "etc");
  const fs::path target = home.path() / "etc" / "real.toml";
  put(target, "schema = 1\n");
  ::chmod(target.c_str(), 0640);
  // The link is relative and resolves from the home directory. Its text is compared below, so an
  // edit that turned it into an absolute path would fail even though it led to the same file.
  fs::create_symlink("etc/real.toml", home.path() / "config.toml");
  auto r = knob_verb(home.path(), {"capacity", "slots=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(home.path() / "config.toml"));
  EXPECT_EQ(fs::read_symlink(home.path() / "config.toml"), "etc/real.toml");
  EXPECT_EQ(slurp(target), "schema = 1\n\n[capacity]\nslots = 3\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and set-id bits. 0640 was chosen apart
  // from 0644, which a newly created file gets under the common umask 022.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside the file.
  std::size_t entries = 0;
  // A temporary or lock file left in etc would raise the count to 2.
  for (const auto& e : fs::directory_iterator(home.path() / "etc")) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

TEST(KnobVerbs, AFileThatCannotBeReplacedStaysAsItWas) {
  // A home whose directory nobody but root may write, holding a config.toml anyone may write:
  // writing in place would work, the replacement beside it must not be made.
  TempDir home;
  ::chmod(home.path().c_str(), 0755);
  // Open to everyone, so that the refusal comes from the directory holding config.toml and not
  // from this one.
  fs::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0777);
  const fs::path cfg = home.path() / "config.toml";
  put(cfg, "schema = 1\n[gc]\nenabled = true\n");
  ::chmod(cfg.c_str(), 0666);
  // setpriv can change the user only with the privilege to do so, so this test needs to run as
  // root. Root itself would pass the directory's permission check, which is why the edit runs as
  // nobody, without supplementary groups.
  auto r = run({"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                MEROVANED_PATH, "gc", "off"},
               home_env(home.path()));
  EXPECT_EQ(r.status, 70) << r.err;
  EXPECT_EQ(r.err.rfind("merovaned gc: cannot write " + cfg.string() + ": Permission denied", 0),
            0u)
      << r.err;
  EXPECT_EQ(slurp(cfg), "schema = 1\n[gc]\nenabled = true\n");
}

// Each home gets two processes that edit different sections of one config.toml, which does not
// exist at the start, so they also race to create it. If one worked from a stale copy, its write
// would drop the other's section.
TEST(KnobVerbs, ConcurrentEditsAllLand) {
  constexpr int kPairs = 50;
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<pid_t> pids;
  TempDir logs;
  for (int i = 0; i < kPairs; ++i) {
    homes.push_back(std::make_unique<TempDir>());
    const auto env = make_env(home_env(homes.back()->path()));
    const std::string n = std::to_string(i);
    // The values stay within 1 to 16: i = 15 gives 16 and i = 16 starts again at 1. The floors
    // below run from 25 to 74, also within their range.
    pids.push_back(spawn({MEROVANED_PATH, "capacity", "slots=" + std::to_string(i % 16 + 1)}, env,
                         logs.path() / ("c" + n), logs.path() / ("ce" + n)));
    pids.push_back(spawn({MEROVANED_PATH, "gc", "floor=" + std::to_string(25 + i)}, env,
                         logs.path() / ("g" + n), logs.path() / ("ge" + n)));
  }
  // Waiting begins only after every process has been spawned; waiting inside the loop above would
  // take away the overlap being tested.
  for (pid_t pid : pids) EXPECT_EQ(wait_exit(pid, std::chrono::seconds(120)), 0);
  for (int i = 0; i < kPairs; ++i) {
    // The fields are filled by position. Loading through the library checks that the result parses
    // as a config, beyond holding the right text.
    core::paths::Paths p{homes[i]->path(), homes[i]->path() / "state", homes[i]->path() / "logs",
                         homes[i]->path() / "run"};
    auto cfg = core::config::load(p);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->capacity.slots, std::optional<std::uint64_t>(i % 16 + 1)) << i;
    EXPECT_EQ(cfg->gc.disk_floor_gb, static_cast<std::uint64_t>(25 + i)) << i;
  }
}

TEST(KnobVerbs, AReaderNeverSeesHalfAFile) {
  TempDir home;
  const fs::path cfg = home.path() / "config.toml";
  // Large enough that a write in place would be seen half done.
  std::string padding;
  // 46 bytes times 1500 lines is 69000 bytes.
  for (int i = 0; i < 1500; ++i) padding += "# keep this comment line as it is, every byte\n";
  // [gc] comes last so that a new floor line lands at the very end, which leaves `head` an
  // unbroken prefix of every edited file.
  const std::string head = "schema = 1\n" + padding + "[gc]\nenabled = true\n";
  put(cfg, head);
  // Every whole file is the head, then at most one floor line.
  auto whole = [&](const std::string& text) {
    if (text == head) return true;
    if (text.rfind(head + "disk_floor_gb = ", 0) != 0 || !text.ends_with("\n")) return false;
    // 16 is the length of "disk_floor_gb = " and 17 adds the newline. For a file ending in
    // "disk_floor_gb = 30\n" the text is 19 bytes longer than the head, so 2 characters remain:
    // "30". The checks above guarantee at least 17 extra bytes, so the subtraction cannot wrap.
    std::string n = text.substr(head.size() + 16, text.size() - head.size() - 17);
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  // Written by the reader thread alone and read after its join, so it needs no lock.
  std::string first_bad;
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = slurp(cfg);
      // fetch_add returns the count before adding, so only the first bad text is kept, cut to its
      // last 80 bytes, where the edits happen.
      if (!whole(text) && bad.fetch_add(1) == 0) first_bad = text.substr(text.size() > 80 ? text.size() - 80 : 0);
      reads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Four writers at once: their edits queue on the lock while their processes start. An edit
  // written in place shows torn to this reader about once in every edit or two, so a few dozen
  // edits each catch it many times over; more only cost their fsyncs.
  constexpr int kWriters = 4, kEditsEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while threads run; what is captured by
    // reference outlives them through the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEditsEach; ++i) {
        // The 160 floors are all different, from 25 up to 25 + 3 * 40 + 39 = 184, so each edit
        // asks for a new value.
        auto r = knob_verb(home.path(), {"gc", "floor=" + std::to_string(25 + w * kEditsEach + i)});
        failed += r.status != 0;
      }
    });
  }
  // Writers are joined before `done` is set, so the reader keeps reading through the last edit.
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  // Without a single read, a bad count of 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0) << first_bad;
  EXPECT_TRUE(whole(slurp(cfg)));
  // Shows that an edit did land; otherwise the reader could have seen only the untouched head.
  EXPECT_NE(slurp(cfg), head);
}

}  // namespace
}  // namespace merovane::testing
