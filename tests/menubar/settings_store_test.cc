/*
 * Exercises the settings store, which keeps its values in one JSON file, and the functions that
 * name suites and signals. Tests that touch the disk each use their own temporary folder, so none
 * sees another's file. A store is built from a folder, a wanted suite name and a fallback name.
 * What reached the disk is checked from outside the store: in the file's text, through a second
 * store or after other processes have written. `set` gives back nothing on success and an error on
 * failure, so ASSERT_FALSE around it means the write worked.
 */
#include "menubar/settings_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "menubar/app_signals.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using merovane::testing::TempDir;
namespace fs = std::filesystem;

TEST(SharedSettingsTest, SuiteNames) {
  AppBundle agent;
  agent.identifier = "com.tarmund.merovane.menu.agent";
  AppBundle other;
  other.identifier = "org.example.tool";
  const std::string prefix(app_group_prefix());
  // An override is taken as it stands, even an empty one; only nullptr makes the name come from
  // the bundle. There a final ".agent" is dropped, an identifier without that ending stays whole,
  // and a default-made bundle gets the same name as the agent.
  EXPECT_EQ(suite_name_for(agent, "S"), "S");
  EXPECT_EQ(suite_name_for(agent, ""), "");
  EXPECT_EQ(suite_name_for(agent, nullptr), prefix + ".com.tarmund.merovane.menu");
  EXPECT_EQ(suite_name_for(other, nullptr), prefix + ".org.example.tool");
  EXPECT_EQ(suite_name_for(AppBundle{}, nullptr), prefix + ".com.tarmund.merovane.menu");
  EXPECT_EQ(signal_name("S", Signal::quitAgent), "S.quitAgent");
  EXPECT_EQ(signal_name("S", Signal::updateAvailableChanged), "S.updateAvailableChanged");
}

TEST(SharedSettingsTest, SuiteThatIsNoFileNameFallsBack) {
  TempDir dir;
  // A slash would put the file in some other folder, and "." and ".." are directories, so the
  // store must take the fallback name for these.
  for (const char* bad : {"", ".", "..", "a/b", "../etc"}) {
    SettingsStore store(dir.path(), bad, "own.suite");
    EXPECT_TRUE(store.fell_back()) << bad;
    EXPECT_EQ(store.file(), dir / "own.suite.json") << bad;
  }
  SettingsStore fine(dir.path(), "S.x", "own.suite");
  EXPECT_FALSE(fine.fell_back());
  EXPECT_EQ(fine.file(), dir / "S.x.json");
}

TEST(SharedSettingsTest, DefaultsAndPauseLengths) {
  TempDir dir;
  SettingsStore store(dir.path(), "S", "F");
  store.register_defaults(factory_defaults());
  EXPECT_EQ(store.get_bool("updates.canCheck"), false);
  EXPECT_EQ(store.get_bool("updates.keyPresent"), false);
  // The registered defaults hold no value for this key, so the true on the next line comes from
  // `updates_auto` itself.
  EXPECT_FALSE(store.get("updates.auto"));
  EXPECT_TRUE(updates_auto(store));
  EXPECT_FALSE(store.get_bool("updates.beta").value_or(false));
  EXPECT_FALSE(fs::exists(store.file()));  // registered defaults are never written
  ASSERT_FALSE(store.set("updates.auto", SettingValue(std::string("no"))));
  EXPECT_TRUE(updates_auto(store));  // not a flag
  ASSERT_FALSE(store.set("updates.auto", SettingValue(false)));
  EXPECT_FALSE(updates_auto(store));

  // Only an exact match with an allowed length is used; a wrong case ("2H"), an unlisted length
  // ("3h") or another type (true) gives "2h". An empty `stored` removes the key.
  struct Case {
    std::optional<SettingValue> stored;
    const char* want;
  } cases[] = {{std::nullopt, "2h"},       {std::string("30m"), "30m"}, {std::string("8h"), "8h"},
               {std::string("3h"), "2h"},  {std::string("--now"), "2h"},
               {std::string("2H"), "2h"},  {true, "2h"}};
  for (const auto& c : cases) {
    ASSERT_FALSE(store.set("defaultPauseDuration", c.stored));
    EXPECT_EQ(default_pause(store), c.want);
  }
}

TEST(SharedSettingsTest, RemovingAKeyTakesItOutOfTheFileAndBringsBackItsDefault) {
  TempDir dir;
  SettingsStore store(dir.path(), "S", "F");
  store.register_defaults(factory_defaults());
  ASSERT_FALSE(store.set("defaultPauseDuration", SettingValue(std::string("8h"))));
  ASSERT_FALSE(store.set("window.target", SettingValue(std::string("section:jobs"))));
  ASSERT_EQ(default_pause(store), "8h");

  ASSERT_FALSE(store.set("defaultPauseDuration", std::nullopt));
  EXPECT_EQ(default_pause(store), "2h");
  EXPECT_EQ(merovane::testing::slurp(store.file()).find("defaultPauseDuration"), std::string::npos);
  // No defaults are registered on this store, so it shows what the file alone holds.
  SettingsStore fresh(dir.path(), "S", "F");
  EXPECT_FALSE(fresh.get("defaultPauseDuration"));
  EXPECT_EQ(fresh.get_string("window.target"), "section:jobs") << "the other key stays";
}

TEST(SharedSettingsTest, ReadsAgainWhenTheFileChangesAndMovesAnUnreadableOneAside) {
  TempDir dir;
  SettingsStore store(dir.path(), "S", "F");
  dir.write("S.json", R"({"window.target": "section:jobs", "updates.beta": true})");
  EXPECT_EQ(store.get_string("window.target"), "section:jobs");
  dir.write("S.json", R"({"window.target": "machine:mini-2"})");
  // The new text replaces the old values as a whole: "updates.beta", absent from it, is gone
  // rather than kept from the first read.
  EXPECT_EQ(store.get_string("window.target"), "machine:mini-2");
  EXPECT_FALSE(store.get("updates.beta"));

  dir.write("S.json", "{not json");
  EXPECT_FALSE(store.get("window.target"));
  ASSERT_FALSE(store.set("defaultPauseDuration", SettingValue(std::string("4h"))));
  EXPECT_EQ(store.get_string("defaultPauseDuration"), "4h");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("S.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(merovane::testing::slurp(e.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(SharedSettingsTest, TheFolderItMakesIsTheOwnersAloneWhateverTheUmask) {
  // The settings name the window app's target and the user's pauses: like every other folder
  // of the programs, theirs is closed to other users, even under the usual umask of 022.
  TempDir dir;
  const fs::path config = dir / "config" / "merovane";
  // The umask belongs to the whole process, so it is put back before the first assertion, which
  // would leave the test on failure.
  const mode_t before = ::umask(022);
  SettingsStore store(config, "S", "F");
  const auto failed = store.set("defaultPauseDuration", SettingValue(std::string("4h")));
  ::umask(before);
  ASSERT_FALSE(failed) << *failed;
  const struct {
    fs::path path;
    mode_t mode;
  } cases[] = {{config, 0700}, {store.file(), 0600}, {config / "S.json.lock", 0600}};
  for (const auto& c : cases) {
    struct stat st{};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // those fails too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

TEST(SharedSettingsTest, TwoProcessesWritingDifferentKeysLoseNeither) {
  TempDir dir;
  const int kCount = 40;
  // Both writers are started before either is waited for, so their writes can overlap. A writer
  // that saved a stale copy of the file would drop the other's keys, and one of the 80 lookups
  // below would fail.
  pid_t a = merovane::testing::start_process(
      {MENUBAR_PEER_PATH, "set", dir.path().string(), "S", "a", std::to_string(kCount)});
  pid_t b = merovane::testing::start_process(
      {MENUBAR_PEER_PATH, "set", dir.path().string(), "S", "b", std::to_string(kCount)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(merovane::testing::wait_exit(a), 0);
  EXPECT_EQ(merovane::testing::wait_exit(b), 0);
  SettingsStore store(dir.path(), "S", "F");
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(store.get_string("a." + std::to_string(i)), "v" + std::to_string(i));
    EXPECT_EQ(store.get_string("b." + std::to_string(i)), "v" + std::to_string(i));
  }
}

}  // namespace
}  // namespace merovane::menubar
