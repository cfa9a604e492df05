/*
 * Checks how runtime.json is written, read and changed under its lock, and how restart intents and
 * rollouts are judged from the state. Text goes through runtime_text and parse_runtime, files
 * through load_runtime and save_runtime, and with_runtime_locked joins reading, changing and
 * saving into one step. An unreadable file loads as the empty state, so the tests compare with
 * that state's exact text. Work that needs another user, other processes or a sudden kill runs in
 * child bodies, whose exit code carries the verdict. Those that change user need to start as root.
 */
#include "core/state/runtime_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sys/process.h"
#include "tests/core/state/state_test_util.h"

namespace merovane::core::state {
namespace {

using RuntimeFile = testing::HomeFixture;

// The empty state still names its root keys, with null for the rollout. The tests below also use
// this text to recognise a file that was read as empty.
constexpr const char* kEmptyText =
    "{\n"
    "  \"breakers\": {},\n"
    "  \"sticky\": {},\n"
    "  \"leases\": {},\n"
    "  \"last_sync\": {},\n"
    "  \"restarting\": {},\n"
    "  \"updates\": {},\n"
    "  \"drains\": {},\n"
    "  \"offline_until\": 0,\n"
    "  \"reach\": {},\n"
    "  \"rollout\": null\n"
    "}";

// Puts one entry in each part of the state, so the layout test covers each kind of entry.
RuntimeState full_state() {
  RuntimeState s;
  s.breakers["w1"] = Breaker{2, 100, {}};
  s.sticky["repo"] = {{"job", "w1"}};
  // The lease has no repo, which is written as null and not left out.
  s.leases["l"] = Lease{"w2", std::nullopt, 7, 9, {}};
  s.last_sync["r"] = "abc";
  s.restarting["w1"] = RestartIntent{0, 1, 2, "me", "0.3.10+x", {}};
  s.updates["u"] = UpdateLease{1, "a", "s", "v", "b", 3, {}};
  s.drains["d"] = DrainOwner{4, "s", 5, {}};
  s.offline_until = 77;
  s.reach["w1"] = ReachMemory{"lan", 8, {{"wan", 9}}, {}};
  s.rollout = Rollout{"0.3.10+x", {"w1", "w2"}, "w3", 11, {}};
  return s;
}

TEST_F(RuntimeFile, ExactLayout) {
  EXPECT_EQ(runtime_text(RuntimeState{}), kEmptyText);
  EXPECT_EQ(runtime_text(full_state()),
            "{\n"
            "  \"breakers\": {\n"
            "    \"w1\": {\n"
            "      \"failures\": 2,\n"
            "      \"next_probe_ts\": 100\n"
            "    }\n"
            "  },\n"
            "  \"sticky\": {\n"
            "    \"repo\": {\n"
            "      \"job\": \"w1\"\n"
            "    }\n"
            "  },\n"
            "  \"leases\": {\n"
            "    \"l\": {\n"
            "      \"worker\": \"w2\",\n"
            "      \"repo\": null,\n"
            "      \"pid\": 7,\n"
            "      \"claimed_ts\": 9\n"
            "    }\n"
            "  },\n"
            "  \"last_sync\": {\n"
            "    \"r\": \"abc\"\n"
            "  },\n"
            "  \"restarting\": {\n"
            "    \"w1\": {\n"
            "      \"owner_pid\": 0,\n"
            "      \"since_ts\": 1,\n"
            "      \"deadline_ts\": 2,\n"
            "      \"by\": \"me\",\n"
            "      \"expect_build\": \"0.3.10+x\"\n"
            "    }\n"
            "  },\n"
            "  \"updates\": {\n"
            "    \"u\": {\n"
            "      \"pid\": 1,\n"
            "      \"actor\": \"a\",\n"
            "      \"session\": \"s\",\n"
            "      \"via\": \"v\",\n"
            "      \"build\": \"b\",\n"
            "      \"since_ts\": 3\n"
            "    }\n"
            "  },\n"
            "  \"drains\": {\n"
            "    \"d\": {\n"
            "      \"pid\": 4,\n"
            "      \"session\": \"s\",\n"
            "      \"since_ts\": 5\n"
            "    }\n"
            "  },\n"
            "  \"offline_until\": 77,\n"
            "  \"reach\": {\n"
            "    \"w1\": {\n"
            "      \"last_good\": \"lan\",\n"
            "      \"last_good_ts\": 8,\n"
            "      \"cool\": {\n"
            "        \"wan\": 9\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"rollout\": {\n"
            "    \"target\": \"0.3.10+x\",\n"
            "    \"done\": [\n"
            "      \"w1\",\n"
            "      \"w2\"\n"
            "    ],\n"
            "    \"halted\": \"w3\",\n"
            "    \"started_ts\": 11\n"
            "  }\n"
            "}");
  // The state is read back and written again; equal text shows that reading lost nothing that is
  // written.
  auto back = parse_runtime(runtime_text(full_state()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(runtime_text(*back), runtime_text(full_state()));
}

TEST_F(RuntimeFile, FirstLockedChangeWritesEveryRootKey) {
  EXPECT_EQ(runtime_text(load_runtime(paths_)), kEmptyText);
  // With the home itself gone, the locked change has to create the directory before it can lock or
  // write.
  std::filesystem::remove_all(paths_.home);
  // The callback's return value comes back through the result. It changes nothing, yet the file is
  // still written.
  auto r = with_runtime_locked(paths_, [](RuntimeState&) { return 5; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(get("runtime.json"), kEmptyText);
  // The lock file remains after the lock is released.
  EXPECT_EQ(names(), (std::vector<std::string>{"runtime.json", "runtime.json.lock"}));
}

TEST_F(RuntimeFile, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    bool empty;  // reads as the empty state
  };
  // Left open just before the value of failures; each case adds the value, next_probe_ts and the
  // three closing braces.
  const std::string breaker = R"({"breakers":{"w":{"failures":)";
  // One bad value anywhere makes the whole file read as empty, not just the entry that holds it.
  // 4294967296 is 2^32, one past what failures can hold. The two cases that do read set
  // offline_until to 3, so that their text differs from the empty state.
  const Case cases[] = {
      {"only braces", "{}", true},
      {"zero bytes", "", true},
      {"not utf-8", "{\"last_sync\":{\"a\":\"\xc3\"}}", true},
      {"breaker without next_probe_ts", R"({"breakers":{"w":{"failures":1}}})", true},
      {"update lease without via",
       R"({"updates":{"u":{"pid":1,"actor":"a","session":"s","build":"b","since_ts":1}}})", true},
      {"restart without by",
       R"({"restarting":{"w":{"since_ts":1,"deadline_ts":2,"expect_build":"b"}}})", true},
      {"breakers twice", R"({"breakers":{},"breakers":{}})", true},
      {"failures -1", breaker + R"(-1,"next_probe_ts":1}}})", true},
      {"failures 1.5", breaker + R"(1.5,"next_probe_ts":1}}})", true},
      {"failures 1e3", breaker + R"(1e3,"next_probe_ts":1}}})", true},
      {"failures past u32", breaker + R"(4294967296,"next_probe_ts":1}}})", true},
      {"failures twice", breaker + R"(1,"failures":1,"next_probe_ts":1}}})", true},
      {"trailing character", "{} x", true},
      {"null map", R"({"breakers":null})", true},
      {"null offline_until", R"({"offline_until":null})", true},
      {"trailing whitespace", "{\"offline_until\":3} \n\t", false},
      {"unknown keys", R"({"x":[1],"offline_until":3,"breakers":{"w":{"failures":1,"next_probe_ts":2,"y":{}}}})", false},
  };
  for (const auto& c : cases) {
    put("runtime.json", c.text);
    RuntimeState s = load_runtime(paths_);
    EXPECT_EQ(runtime_text(s) == kEmptyText, c.empty) << c.name;
  }
}

TEST_F(RuntimeFile, DefaultsNullsAndForms) {
  // Entries may also be arrays in field order: ["g", 3] gives last_good "g" and last_good_ts 3. A
  // worker id that occurs twice inside a map is allowed, unlike a repeated root key or a repeated
  // field within an entry, which spoils the file.
  put("runtime.json", R"({
    "leases": {"l": {"worker": "w", "repo": null, "pid": 1, "claimed_ts": 2}},
    "restarting": {"w": {"since_ts": 1, "deadline_ts": 2, "by": "b", "expect_build": "e"}},
    "reach": {"w": {}, "v": ["g", 3]},
    "breakers": {"w": {"failures": 1, "next_probe_ts": 2}, "w": [3, 4]},
    "rollout": {"target": "t"}
  })");
  RuntimeState s = load_runtime(paths_);
  EXPECT_FALSE(s.leases.at("l").repo);
  // An intent without owner_pid gets 0, which leaves its deadline as the only limit.
  EXPECT_EQ(s.restarting.at("w").owner_pid, 0u);
  EXPECT_FALSE(s.reach.at("w").last_good);
  EXPECT_EQ(s.reach.at("w").last_good_ts, 0u);
  EXPECT_TRUE(s.reach.at("w").cool.empty());
  EXPECT_EQ(s.reach.at("v").last_good, "g");
  EXPECT_EQ(s.reach.at("v").last_good_ts, 3u);
  EXPECT_EQ(s.breakers.size(), 1u);  // the same id twice keeps the second entry
  EXPECT_EQ(s.breakers.at("w").failures, 3u);
  ASSERT_TRUE(s.rollout);
  EXPECT_TRUE(s.rollout->done.empty());
  EXPECT_FALSE(s.rollout->halted);
  EXPECT_EQ(s.rollout->started_ts, 0u);

  // Null is a valid value for the rollout, although it is refused for the maps and for
  // offline_until.
  put("runtime.json", R"({"rollout": null, "offline_until": 4})");
  s = load_runtime(paths_);
  EXPECT_FALSE(s.rollout);
  EXPECT_EQ(s.offline_until, 4u);
}

TEST_F(RuntimeFile, UnknownKeysSurviveALockedChange) {
  // Unknown keys stand at the root, in a breaker and in the rollout. The number 2.50 shows that
  // its text is kept, since a floating-point value would lose the final zero.
  put("runtime.json", R"({"future":{"a":[1,2.50,-3,"x"]},"offline_until":1,
    "breakers":{"w":{"failures":1,"next_probe_ts":2,"why":"flaky"}},
    "rollout":{"target":"t","wave":3}})");
  auto r = with_runtime_locked(paths_, [](RuntimeState& s) {
    s.rollout->done.push_back("w1");
    s.offline_until = 2;
  });
  ASSERT_TRUE(r) << r.error().text();
  const std::string text = get("runtime.json");
  // The unknown root key comes after the known ones; the pattern runs to the closing brace of the
  // file.
  EXPECT_NE(text.find("  \"future\": {\n    \"a\": [\n      1,\n      2.50,\n      -3,\n"
                      "      \"x\"\n    ]\n  }\n}"),
            std::string::npos)
      << text;
  // Inside an entry, too, unknown keys follow the known fields.
  EXPECT_NE(text.find("\"next_probe_ts\": 2,\n      \"why\": \"flaky\"\n"), std::string::npos)
      << text;
  // The input had no started_ts, so its default of 0 is written out ahead of the unknown key.
  EXPECT_NE(text.find("\"started_ts\": 0,\n    \"wave\": 3\n"), std::string::npos) << text;
  RuntimeState s = load_runtime(paths_);
  EXPECT_EQ(s.offline_until, 2u);
  EXPECT_EQ(s.rollout->done, std::vector<std::string>{"w1"});
}

TEST_F(RuntimeFile, UnreadableFileIsMovedAsideBeforeALockedChange) {
  // A fraction is no valid offline_until, so the file is unreadable and the change starts from the
  // empty state. Saving over it would destroy the only copy, hence the move.
  put("runtime.json", "{\"offline_until\": 1.5}");
  auto r = with_runtime_locked(paths_, [](RuntimeState& s) { s.offline_until = 3; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(load_runtime(paths_).offline_until, 3u);
  int copies = 0;
  for (const auto& name : names()) {
    if (name.starts_with("runtime.json.corrupt-")) {
      ++copies;
      // The copy must hold the original bytes, so that nothing is lost for whoever looks into it.
      EXPECT_EQ(get(name), "{\"offline_until\": 1.5}");
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(RuntimeFile, ALockThatCannotBeTakenRunsNothing) {
  // A directory in the lock file's place stops root as well, whom permission bits would not.
  std::filesystem::create_directory(file("runtime.json.lock"));
  bool ran = false;
  auto r = with_runtime_locked(paths_, [&](RuntimeState&) {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  // The step tells the caller how far it got: at kLock neither the callback nor a write has
  // happened.
  EXPECT_EQ(r.error().step, RuntimeError::Step::kLock);
  EXPECT_TRUE(r.error().text().starts_with("cannot lock " + file("runtime.json.lock").string()))
      << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(file("runtime.json")));
}

// As nobody, in a home it may not write: the change is refused at the write step.
MEROVANE_CHILD_BODY(runtime_write_refused) {
  const auto home = testing::home_paths(args.at(0));
  // The group has to change first, because after giving up the root user the process may no longer
  // change it. Exit code 2 means that the setup failed, and 1 that the behaviour was wrong.
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
  bool ran = false;
  auto r = with_runtime_locked(home, [&](RuntimeState& s) {
    ran = true;
    s.offline_until = 9;
  });
  // The callback must have run: reading and locking work in this home, and only the save at the
  // end can fail.
  if (r || !ran || r.error().step != RuntimeError::Step::kWrite) return 1;
  if (!r.error().text().starts_with("cannot write " + (home.home / "runtime.json").string())) {
    return 1;
  }
  return 0;
}

// Bumps runtime.json's counter args[1] times, each under the lock, noting its pid.
MEROVANE_CHILD_BODY(runtime_bump) {
  const auto home = testing::home_paths(args.at(0));
  const int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i) {
    // Two changes under one lock: the counter shows lost updates, and the pid key shows that each
    // process's entries survive the others' saves.
    auto r = with_runtime_locked(home, [](RuntimeState& s) {
      ++s.offline_until;
      s.last_sync[fmt::format("p{}", ::getpid())] = "x";
    });
    if (!r) return 1;
  }
  return 0;
}

// Saves runtime.json under the lock until killed; writes one byte to its output once the first
// save is done, so the killer knows the saves are under way.
MEROVANE_CHILD_BODY(runtime_save_forever) {
  const auto home = testing::home_paths(args.at(0));
  // Ends by itself only when a save or the first write fails; otherwise the parent has to kill it.
  for (bool first = true;; first = false) {
    auto r = with_runtime_locked(home, [](RuntimeState& s) { ++s.offline_until; });
    if (!r) return 1;
    if (first && ::write(STDOUT_FILENO, "s", 1) != 1) return 1;
  }
}

// As nobody, who may not signal the intent's owner (pid 1, root's): the intent still holds.
MEROVANE_CHILD_BODY(announced_restart_as_nobody) {
  RuntimeState s;
  // The deadline of 100 lies ahead of the time 50 asked for below, so only the check of the owner
  // can end this intent.
  s.restarting["w"] = RestartIntent{1, 1, 100, "me", "b", {}};
  if (::setresuid(65534, 65534, 65534) != 0) return 2;
  return announced_restart(s, "w", 50) ? 0 : 1;
}

TEST_F(RuntimeFile, AFailedSaveIsAnError) {
  // Another user's read-only home: the lock file and runtime.json can be opened, but no
  // temporary file can be created beside them.
  put("runtime.json", R"({"offline_until":1})");
  // Created beforehand because the other user cannot create files here. The umask may narrow the
  // mode given to open, so fchmod sets it again.
  int fd = ::open(file("runtime.json.lock").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0666);
  ::close(fd);
  ::chmod(file("runtime.json").c_str(), 0644);
  ::chmod(paths_.home.c_str(), 0755);
  ::chmod(root_.c_str(), 0755);
  int ok = testing::run_children(1, "runtime_write_refused", {paths_.home.string()});
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(get("runtime.json"), R"({"offline_until":1})");
  // The refused save leaves the old text in place and no temporary file behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"runtime.json", "runtime.json.lock"}));
}

TEST_F(RuntimeFile, ConcurrentLockedChangesLoseNothing) {
  const int kProcesses = 6, kThreads = 3, kRounds = 15;
  auto bump = [&] {
    auto r = with_runtime_locked(paths_, [](RuntimeState& s) {
      ++s.offline_until;
      s.last_sync[fmt::format("p{}", ::getpid())] = "x";
    });
    return r.has_value();
  };
  // The children contend as separate processes, while the threads below share one. A lock owned by
  // the process as a whole, as POSIX record locks are, would not keep those threads apart.
  int ok = testing::run_children(kProcesses, "runtime_bump",
                                 {paths_.home.string(), std::to_string(kRounds)});
  std::vector<std::thread> threads;
  // Atomic because several threads may count a failure at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!bump()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kProcesses);
  EXPECT_EQ(failures, 0);
  RuntimeState s = load_runtime(paths_);
  // Nine workers of 15 rounds each give 135. Two changes that both started from the same old value
  // would leave the sum lower.
  EXPECT_EQ(s.offline_until, static_cast<std::uint64_t>((kProcesses + kThreads) * kRounds));
  // Six child pids and one for this process, whose three threads share a key.
  EXPECT_EQ(s.last_sync.size(), static_cast<std::size_t>(kProcesses + 1));
}

TEST_F(RuntimeFile, SigkillDuringSavesLeavesAReadableFile) {
  // Large states make each save take long enough to be cut in the middle.
  RuntimeState big;
  // The values alone come to 120,000 bytes.
  for (int i = 0; i < 3000; ++i) big.last_sync[fmt::format("repo-{:05}", i)] = std::string(40, 'x');
  ASSERT_TRUE(save_runtime(paths_, big));
  // The wait before the kill grows by 1.7 ms a round, from 2 ms to 13.9 ms, so that the kills fall
  // at different points of a save.
  for (int round = 0; round < 8; ++round) {
    int started[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the child gets
    // the write end only as its standard output.
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    merovane::testing::ChildBodyOptions options;
    options.out = sys::Stdio::given(started[1]);
    auto child = merovane::testing::start_child_body("runtime_save_forever",
                                                     {paths_.home.string()}, std::move(options));
    ::close(started[1]);
    char byte = 0;
    // Blocks until the first save is done. The parent has closed its write end by now, so a child
    // that dies early gives end of file here and not an endless wait.
    const bool saving = ::read(started[0], &byte, 1) == 1;
    ::close(started[0]);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(saving);
    ::usleep(static_cast<useconds_t>(2000 + round * 1700));
    ASSERT_TRUE(child->signal(SIGKILL).has_value());
    // Waiting for the child makes sure it is gone, and can write no more, before the file is read.
    ASSERT_TRUE(sys::wait_child(*child).has_value());
    auto text = fs::read_file(file("runtime.json"));
    ASSERT_TRUE(text);
    // Parsed directly, because load_runtime would turn a damaged file into an empty state and hide
    // the reason.
    auto parsed = parse_runtime(*text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
    // The file must be a complete save, with all the entries of the large state still there.
    EXPECT_EQ(parsed->last_sync.size(), 3000u);
  }
  // The lock died with its holder: the next change goes through.
  EXPECT_TRUE(with_runtime_locked(paths_, [](RuntimeState&) {}));
}

TEST(AnnouncedRestart, Table) {
  // Starts a program that ends at once and waits for it, which yields a pid that no longer belongs
  // to a running process.
  core::sys::LaunchOptions options;
  options.argv = {"true"};
  auto ended = core::sys::launch(options);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(core::sys::wait_child(*ended).has_value());
  const pid_t gone = ended->pid();

  RuntimeState s;
  // The intents differ only in their owner; the deadline is 100 for all of them.
  auto intent = [](std::uint32_t owner) { return RestartIntent{owner, 1, 100, "me", "b", {}}; };
  s.restarting["free"] = intent(0);
  s.restarting["self"] = intent(static_cast<std::uint32_t>(::getpid()));
  s.restarting["gone"] = intent(static_cast<std::uint32_t>(gone));
  s.restarting["max"] = intent(UINT32_MAX);  // as pid_t this is -1: every process
  // 2147483648 turns negative as a pid_t, and kill takes a negative number as a process group, so
  // it must not count as a living owner.
  s.restarting["big"] = intent(static_cast<std::uint32_t>(INT32_MAX) + 1);
  struct Case {
    const char* worker;
    std::uint64_t now;
    bool holds;
  };
  // The deadline itself is already too late: 99 holds and 100 does not. Owner 0 means that no
  // process is checked. An ended owner cancels the intent before its deadline, and worker names
  // are matched with their letter case.
  const Case cases[] = {
      {"free", 99, true},  {"free", 100, false}, {"free", 101, false}, {"FREE", 0, false},
      {"self", 99, true},  {"gone", 99, false},  {"max", 99, false},   {"big", 99, false},
      {"none", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announced_restart(s, c.worker, c.now).has_value(), c.holds) << c.worker << c.now;
  }
  EXPECT_EQ(announced_restart(s, "free", 5)->by, "me");
}

TEST(AnnouncedRestart, OwnerWeMayNotSignalStillHolds) {
  // The one child must report success, which it does only if the intent held.
  int ok = testing::run_children(1, "announced_restart_as_nobody", {});
  EXPECT_EQ(ok, 1);
}

TEST(RolloutRemaining, Table) {
  // The name "a" occurs twice on purpose: once it is done, both occurrences have to go, while the
  // order of the others stays.
  const std::vector<std::string> plan = {"c", "a", "b", "a"};
  Rollout same{"t", {"a"}, "b", 1, {}};
  // All three workers are done here, but for target "u", so for target "t" the whole plan remains.
  Rollout other{"u", {"a", "b", "c"}, std::nullopt, 1, {}};
  EXPECT_EQ(rollout_remaining(std::nullopt, "t", plan), plan);
  EXPECT_EQ(rollout_remaining(other, "t", plan), plan);
  // The halted worker "b" is not counted as done and stays in the list.
  EXPECT_EQ(rollout_remaining(same, "t", plan), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(rollout_remaining(same, "T", plan), plan);
}

}  // namespace
}  // namespace merovane::core::state
