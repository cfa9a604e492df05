/*
 * Checks how the on, off and pause switch is loaded from and saved to state.json in a home
 * directory. A missing file reads as on, while one that cannot be parsed reads as off: load moves
 * it aside under a timestamped name and stores the off state in its place, so the next load
 * agrees. Two child bodies load and corrupt the file from separate processes to test races between
 * them. The tests without the fixture work on values in memory: which pause is in force when fleet
 * holds stand beside the machine's own, the mode words, and the clock in seconds.
 */
#include "core/state/switch_state.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sys/process.h"
#include "tests/core/state/state_test_util.h"

namespace merovane::core::state {
namespace {

using SwitchStateFile = testing::HomeFixture;

TEST_F(SwitchStateFile, MissingFileReadsOnAndCreatesNothing) {
  auto [s, moved] = load(paths_);
  // The fields are checked one by one as well, because comparing with no_file_state() alone would
  // still pass if that default itself changed.
  EXPECT_EQ(s, no_file_state());
  EXPECT_EQ(s.mode, Mode::kOn);
  EXPECT_EQ(s.epoch, 0u);
  EXPECT_EQ(s.set_at_ts, 0u);
  EXPECT_FALSE(s.reason);
  EXPECT_FALSE(s.until_ts);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(names().empty());
}

// Key order is free, an absent optional key equals a null one, and whitespace around the value is
// allowed. The array form gives the six values by position: [1,2,"pause",null,10,3] is schema 1,
// epoch 2, pause, no reason, until 10, set at 3. A mode may also be an object with the word as its
// key and null as its value.
TEST_F(SwitchStateFile, ValidFormsReadUnchangedAndStayInPlace) {
  struct Case {
    const char* text;
    SwitchState want;
  };
  const Case cases[] = {
      {R"({"schema":1,"epoch":7,"mode":"pause","reason":"lunch","until_ts":99,"set_at_ts":5})",
       {1, 7, Mode::kPause, "lunch", 99, 5}},
      {R"({"set_at_ts":5,"mode":"off","epoch":0,"schema":1})", {1, 0, Mode::kOff, {}, {}, 5}},
      {R"({"schema":1,"epoch":1,"mode":"on","reason":null,"until_ts":null,"set_at_ts":2})",
       {1, 1, Mode::kOn, {}, {}, 2}},
      {R"([1,2,"pause",null,10,3])", {1, 2, Mode::kPause, {}, 10, 3}},
      {R"({"schema":1,"epoch":1,"mode":{"pause":null},"set_at_ts":2})",
       {1, 1, Mode::kPause, {}, {}, 2}},
      // An expired pause is returned as it is; readers decide it counts as on.
      {" \n{\"schema\":1,\"epoch\":18446744073709551615,\"mode\":\"pause\",\"until_ts\":1,"
       "\"set_at_ts\":0}\r\n ",
       {1, UINT64_MAX, Mode::kPause, {}, 1, 0}},
      // The holder of a pause set through the fleet, in a field of its own.
      {R"j({"schema":1,"epoch":3,"mode":"off","reason":"merovane-panic: x (from a as b)",)j"
       R"j("until_ts":null,"set_at_ts":2,"holder":"laptop as member bob"})j",
       {1, 3, Mode::kOff, "merovane-panic: x (from a as b)", {}, 2, "laptop as member bob"}},
  };
  for (const auto& c : cases) {
    put("state.json", c.text);
    auto [s, moved] = load(paths_);
    EXPECT_EQ(s, c.want) << c.text;
    EXPECT_FALSE(moved) << c.text;
    // A valid file must not leave a moved-aside copy or any other new name beside it.
    EXPECT_EQ(names(), std::vector<std::string>{"state.json"}) << c.text;
  }
}

TEST_F(SwitchStateFile, CorruptInputsAreMovedAsideAndStayOff) {
  // Starts with a comma, so it completes an object whose first key the case has already written.
  const std::string good_tail = R"(,"epoch":1,"mode":"on","set_at_ts":2})";
  struct Case {
    const char* name;
    std::string bytes;  // empty name of a directory case below
  };
  // Each row breaks one rule of the format. "schema past u32" is 2^32 + 1, which would wrap to a
  // valid 1 if it were narrowed to 32 bits before the check. The array rows hold three and seven
  // elements, on either side of the accepted six.
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not json at all"},
      {"extra key", R"({"schema":1,"epoch":1,"mode":"on","set_at_ts":2,"x":1})"},
      {"duplicate key", R"({"schema":1,"schema":1)" + good_tail},
      {"schema 2", R"({"schema":2)" + good_tail},
      {"fraction", R"({"schema":1,"epoch":1.0,"mode":"on","set_at_ts":2})"},
      {"quoted number", R"({"schema":1,"epoch":"1","mode":"on","set_at_ts":2})"},
      {"sign", R"({"schema":1,"epoch":-1,"mode":"on","set_at_ts":2})"},
      {"exponent", R"({"schema":1,"epoch":1e2,"mode":"on","set_at_ts":2})"},
      {"schema past u32", R"({"schema":4294967297)" + good_tail},
      {"trailing junk", R"({"schema":1)" + good_tail + "x"},
      {"capital mode", R"({"schema":1,"epoch":1,"mode":"On","set_at_ts":2})"},
      {"other mode", R"({"schema":1,"epoch":1,"mode":"paused","set_at_ts":2})"},
      {"missing set_at_ts", R"({"schema":1,"epoch":1,"mode":"on"})"},
      {"null epoch", R"({"schema":1,"epoch":null,"mode":"on","set_at_ts":2})"},
      {"not utf-8", "{\"schema\":1,\"epoch\":1,\"mode\":\"on\",\"reason\":\"\xff\",\"set_at_ts\":2}"},
      {"short array", R"([1,2,"on"])"},
      {"long array", R"([1,2,"on",null,null,3,4])"},
      {"a number", "1"},
      {"directory", ""},
  };
  for (const auto& c : cases) {
    // A fresh home for each case: the copy's name carries only the second, so a copy left by the
    // previous case could take the name and force a numbered suffix, failing the exact name check
    // below.
    std::filesystem::remove_all(paths_.home);
    std::filesystem::create_directory(paths_.home);
    // The string_view makes this compare characters; two plain char pointers would compare
    // addresses.
    const bool directory = std::string_view(c.name) == "directory";
    if (directory) {
      std::filesystem::create_directory(file("state.json"));
    } else {
      put("state.json", c.bytes);
    }
    // The off state is stamped with the time of the load, so clock readings on both sides bound
    // set_at_ts without fixing it.
    const std::uint64_t before = now_ts();
    auto [s, moved] = load(paths_);
    const std::uint64_t after = now_ts();
    EXPECT_EQ(s.mode, Mode::kOff) << c.name;
    EXPECT_EQ(s.reason, std::string(kCorruptReason)) << c.name;
    EXPECT_EQ(s.epoch, 0u) << c.name;
    EXPECT_FALSE(s.until_ts) << c.name;
    EXPECT_GE(s.set_at_ts, before) << c.name;
    EXPECT_LE(s.set_at_ts, after) << c.name;
    // Must stop the test here when nothing was moved, since the next lines dereference the path.
    ASSERT_TRUE(moved) << c.name;
    // The copy's suffix and the state's set_at_ts have to be the same second, which links a stored
    // off state to the file that caused it.
    EXPECT_EQ(*moved, fmt::format("{}.corrupt-{}", file("state.json").string(), s.set_at_ts))
        << c.name;
    if (directory) {
      EXPECT_TRUE(std::filesystem::is_directory(*moved)) << c.name;
    } else {
      EXPECT_EQ(*fs::read_file(*moved), c.bytes) << c.name;
    }

    // The next read finds the fail-safe state in the file's place, not "no file".
    auto [again, moved_again] = load(paths_);
    EXPECT_EQ(again, s) << c.name;
    EXPECT_FALSE(moved_again) << c.name;
    EXPECT_EQ(get("state.json"), switch_state_text(s)) << c.name;
  }
}

TEST_F(SwitchStateFile, EarlierMovedAsideCopiesAreNeverReplaced) {
  // Copies of this second and the next few exist already (a second may pass during the test).
  const std::uint64_t now = now_ts();
  // Takes both the plain name and ".1" for five seconds from now, so the first free name for a
  // copy made in that span ends in ".2".
  for (std::uint64_t t = now; t < now + 5; ++t) {
    put(fmt::format("state.json.corrupt-{}", t), "earlier");
    put(fmt::format("state.json.corrupt-{}.1", t), "earlier");
  }
  put("state.json", "junk one");
  auto first = load(paths_);
  put("state.json", "junk two");
  auto second = load(paths_);
  ASSERT_TRUE(first.moved_to);
  ASSERT_TRUE(second.moved_to);
  // Only a difference is required of the second copy: within the same second it needs another
  // suffix, while in the next second it may end in ".2" again.
  EXPECT_NE(*first.moved_to, *second.moved_to);
  EXPECT_TRUE(first.moved_to->ends_with(".2")) << *first.moved_to;
  EXPECT_EQ(*fs::read_file(*first.moved_to), "junk one");
  EXPECT_EQ(*fs::read_file(*second.moved_to), "junk two");
  for (std::uint64_t t = now; t < now + 5; ++t) {
    EXPECT_EQ(get(fmt::format("state.json.corrupt-{}", t)), "earlier");
    EXPECT_EQ(get(fmt::format("state.json.corrupt-{}.1", t)), "earlier");
  }
}

// corrupt_to_off does not judge the content: even a well-formed file that says on is moved aside
// whole and replaced by the off state.
TEST_F(SwitchStateFile, CorruptToOffMovesAnyFileAside) {
  SwitchState good{1, 3, Mode::kOn, {}, {}, 9};
  ASSERT_TRUE(save_switch_state(paths_, good));
  auto [s, moved] = corrupt_to_off(paths_);
  EXPECT_EQ(s.mode, Mode::kOff);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*fs::read_file(*moved), switch_state_text(good));
  EXPECT_EQ(load(paths_).state, s);
}

// The caller gets off, but nothing is stored, so a later load of this home would still find no
// file and read on.
TEST_F(SwitchStateFile, CorruptToOffWithNothingToMoveWritesNothing) {
  auto [s, moved] = corrupt_to_off(paths_);
  EXPECT_EQ(s.mode, Mode::kOff);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(names().empty());
}

// Loads state.json args[1] times: 0 when every load reads off.
MEROVANE_CHILD_BODY(switch_reads_off) {
  // Arguments are the home path and the number of loads; the child's index follows them and is not
  // used here.
  const auto home = testing::home_paths(args.at(0));
  const int times = std::stoi(args.at(1));
  for (int i = 0; i < times; ++i) {
    // A single load that is not off ends the child with status 1, which keeps it out of the count
    // run_children returns.
    if (load(home).state.mode != Mode::kOff) return 1;
  }
  return 0;
}

// Writes a corrupt state.json a hundred times.
MEROVANE_CHILD_BODY(switch_writes_corrupt) {
  const auto home = testing::home_paths(args.at(0));
  for (int i = 0; i < 100; ++i) {
    if (!fs::write_file_atomic(home.home / "state.json", "{broken")) return 1;
  }
  return 0;
}

TEST_F(SwitchStateFile, ConcurrentReadersOfOneCorruptFileAllReadOff) {
  put("state.json", "{broken");
  const int kReaders = 6;
  int ok = testing::run_children(kReaders, "switch_reads_off", {paths_.home.string(), "1"});
  EXPECT_EQ(ok, kReaders);
  int copies = 0;
  for (const auto& name : names()) copies += name.starts_with("state.json.corrupt-") ? 1 : 0;
  // One reader moves the broken file; the others must find the off state or settle on it without
  // moving that replacement aside too, which would make a second copy.
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(load(paths_).state.mode, Mode::kOff);
}

TEST_F(SwitchStateFile, ReadersNeverSeeOnWhileCorruptFilesKeepArriving) {
  put("state.json", "{broken");
  // Started before the readers and not waited for yet, so its writes can overlap their loads.
  auto writer = merovane::testing::start_child_body("switch_writes_corrupt", {paths_.home.string()});
  ASSERT_TRUE(writer.has_value());
  int ok = testing::run_children(4, "switch_reads_off", {paths_.home.string(), "100"});
  // The writer has to be finished before the copies are counted, or more corrupt files could still
  // arrive. A failed wait becomes -1 below and fails the test.
  auto status = sys::wait_child(*writer);
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(status.value_or(-1), 0);
  // Every corrupt file went to a copy of its own; none was lost to a later one.
  int copies = 0;
  for (const auto& name : names()) {
    if (!name.starts_with("state.json.corrupt-")) continue;
    ++copies;
    EXPECT_EQ(get(name), "{broken");
  }
  // One file from the put above plus a hundred from the writer. Fewer is fine, because a write may
  // replace a corrupt file that no reader has moved yet.
  EXPECT_LE(copies, 101);
  // Deals with a last corrupt file that may have arrived after the readers' final loads, so
  // state.json must hold the off state afterwards.
  auto last = load(paths_);
  EXPECT_EQ(last.state.mode, Mode::kOff);
  EXPECT_EQ(get("state.json"), switch_state_text(last.state));
  // No name with this prefix may remain in the home once all loads are over.
  for (const auto& name : names()) EXPECT_FALSE(name.starts_with("state.json.off-")) << name;
}

TEST_F(SwitchStateFile, SaveWritesTheExactLayout) {
  SwitchState s{1, 42, Mode::kPause, "human at \"box\"\n", 1700000000, 1699999000};
  // With the home gone, the save has to create the directory itself.
  std::filesystem::remove_all(paths_.home);
  // A umask of 022 would leave a file created with 0666 readable by all (0644), so 0600 below must
  // come from the save itself. The umask belongs to the whole process and is put back before any
  // assertion can leave the test.
  mode_t old = ::umask(022);
  auto saved = save_switch_state(paths_, s);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(get("state.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"epoch\": 42,\n"
            "  \"mode\": \"pause\",\n"
            "  \"reason\": \"human at \\\"box\\\"\\n\",\n"
            "  \"until_ts\": 1700000000,\n"
            "  \"set_at_ts\": 1699999000\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file("state.json").c_str(), &st), 0);
  // The switch is its owner's alone, whatever the umask would let others read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load(paths_).state, s);

  // Absent reason and until_ts are written as null, whereas an absent holder leaves its key out.
  SwitchState bare{1, 1, Mode::kOn, {}, {}, 0};
  ASSERT_TRUE(save_switch_state(paths_, bare));
  EXPECT_EQ(get("state.json"),
            "{\n  \"schema\": 1,\n  \"epoch\": 1,\n  \"mode\": \"on\",\n  \"reason\": null,\n"
            "  \"until_ts\": null,\n  \"set_at_ts\": 0\n}");
  // Two saves later only the file itself is there, with no temporary left behind.
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // A holder goes last, and only where one is set.
  SwitchState held{1, 2, Mode::kOff, "merovane-panic: x (from box) as box)", {}, 0, "box)"};
  ASSERT_TRUE(save_switch_state(paths_, held));
  EXPECT_EQ(get("state.json"),
            "{\n  \"schema\": 1,\n  \"epoch\": 2,\n  \"mode\": \"off\",\n"
            "  \"reason\": \"merovane-panic: x (from box) as box)\",\n  \"until_ts\": null,\n"
            "  \"set_at_ts\": 0,\n  \"holder\": \"box)\"\n}");
  // The holder ends in the same parenthesis that closes the reason's text, and must still come
  // back whole.
  EXPECT_EQ(load(paths_).state, held);

  // The fleet's holds go after it, only while there are some; each reads back as written.
  held.holds = {Hold{"box)", "merovane-panic: x (from box) as box)", std::nullopt, 0},
                Hold{"member bob", "member bob at the gate", 99, 5}};
  ASSERT_TRUE(save_switch_state(paths_, held));
  EXPECT_TRUE(get("state.json")
                  .ends_with("  \"holder\": \"box)\",\n  \"holds\": [\n    {\n"
                             "      \"holder\": \"box)\",\n"
                             "      \"reason\": \"merovane-panic: x (from box) as box)\",\n"
                             "      \"until_ts\": null,\n      \"set_at_ts\": 0\n    },\n    {\n"
                             "      \"holder\": \"member bob\",\n"
                             "      \"reason\": \"member bob at the gate\",\n"
                             "      \"until_ts\": 99,\n      \"set_at_ts\": 5\n    }\n  ]\n}"))
      << get("state.json");
  EXPECT_EQ(load(paths_).state, held);
}

// Times are passed in as plain numbers, so each expiry is exact. The machine's own pause and the
// fleet's holds are asked about separately: refuses_work covers both, machine_refuses only the
// former.
TEST(SwitchHolds, EachHoldStandsBesideTheMachinesPause) {
  // A file from before "holds" with a fleet pause in its six keys: that one pause, its holder
  // read from the field, else from the reason.
  SwitchState older{1, 3, Mode::kOff, "merovane-panic: x (from c as member alice)", {}, 7};
  ASSERT_EQ(holds_in_force(older, 10).size(), 1u);
  EXPECT_EQ(holds_in_force(older, 10)[0].holder, "member alice");
  EXPECT_FALSE(machine_refuses(older, 10));
  EXPECT_TRUE(refuses_work(older, 10));
  older.holder = "member bob";
  EXPECT_EQ(holds_in_force(older, 10)[0].holder, "member bob");
  // The machine's pause with fleet holds beside it: storing holds keeps it shown; lifting the
  // last leaves it standing.
  SwitchState machine{1, 5, Mode::kPause, "human at vm", 100, 7};
  // Stored at time 9, while the machine's pause runs until 100, so that pause stays the one shown,
  // without a holder; the epoch still goes from 5 to 6.
  store_holds(machine, {Hold{"member alice", "a", std::nullopt, 8}}, "member alice", 9);
  EXPECT_EQ(machine.epoch, 6u);
  EXPECT_EQ(machine.mode, Mode::kPause);
  EXPECT_EQ(machine.reason, "human at vm");
  EXPECT_FALSE(machine.holder);
  EXPECT_TRUE(machine_refuses(machine, 50));
  store_holds(machine, {}, "member alice", 10);
  EXPECT_EQ(machine.reason, "human at vm");
  EXPECT_TRUE(refuses_work(machine, 50));
  // Once the machine's pause ended, a fleet hold is shown; with none left, on under the writer.
  store_holds(machine, {Hold{"member bob", "b", 200, 150}}, "member bob", 150);
  EXPECT_EQ(machine.mode, Mode::kPause);
  EXPECT_EQ(machine.until_ts, 200u);
  EXPECT_EQ(machine.holder, "member bob");
  EXPECT_TRUE(refuses_work(machine, 199));
  // The end is exclusive: work is refused at 199 and allowed at 200.
  EXPECT_FALSE(refuses_work(machine, 200));
  EXPECT_TRUE(holds_in_force(machine, 200).empty());
  store_holds(machine, {}, "member bob", 201);
  EXPECT_EQ(machine.mode, Mode::kOn);
  EXPECT_FALSE(machine.reason);
  // The writer's name stays as holder even when the switch is on, and this state still counts as
  // set by the fleet.
  EXPECT_EQ(machine.holder, "member bob");
  EXPECT_TRUE(set_by_fleet(machine));
}

TEST_F(SwitchStateFile, SaveFailureNamesTheFile) {
  // A directory in the file's place: the rename over it fails.
  std::filesystem::create_directories(file("state.json") / "x");
  auto saved = save_switch_state(paths_, SwitchState{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().path, file("state.json").string());
  EXPECT_TRUE(saved.error().text().starts_with("cannot write " + file("state.json").string() + ": "))
      << saved.error().text();
  // The failed save must leave what stood in the file's place untouched, including its contents.
  EXPECT_TRUE(std::filesystem::is_directory(file("state.json") / "x"));
}

TEST(SwitchMode, WordsRoundTrip) {
  for (Mode m : {Mode::kOn, Mode::kOff, Mode::kPause}) {
    EXPECT_EQ(mode_from_name(mode_name(m)), m);
  }
  EXPECT_EQ(mode_name(Mode::kPause), "pause");
  // Matching is case-sensitive, and an unknown or empty word gives no mode instead of a default.
  EXPECT_FALSE(mode_from_name("Off"));
  EXPECT_FALSE(mode_from_name(""));
}

TEST(Clock, BeforeTheEpochIsZero) {
  using namespace std::chrono;
  // Clamped to zero, since -5 converted to an unsigned count would become a huge time far in the
  // future.
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
  // Part seconds are dropped, not rounded: 1999 ms gives 1.
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_GT(now_ts(), 1600000000u);
  const std::uint64_t a = now_ts();
  // Read after a, so the difference may be 0 or 1. If the incident clock were behind, the unsigned
  // subtraction would wrap to a huge value and fail too.
  EXPECT_LE(incident::now_ts() - a, 1u);
}

}  // namespace
}  // namespace merovane::core::state
