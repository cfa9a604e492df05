// Files read once and again only when they change: what counts as a change, and the switch and
// configuration as requests see them.
#include "core/fs/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/serve/admission.h"
#include "core/state/home_files.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace fs = std::filesystem;
using core::fs::FileCache;
using core::state::HomeFiles;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

/// Dates the file's modification time back, so that its value may be kept.
void age(const fs::path& p, int seconds_ago = 60) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(FileCache, ReadsAgainOnlyWhenTheFileChanged) {
  testing::TempDir tree;
  const fs::path file = tree.path() / "settings";
  FileCache<std::string> cache(file, [file] { return testing::slurp(file); });

  EXPECT_EQ(*cache.get(), "");  // no file yet
  write(file, "one");
  age(file);
  EXPECT_EQ(cache.peek(), nullptr);  // changed since the last read
  EXPECT_EQ(*cache.get(), "one");
  EXPECT_EQ(*cache.get(), "one");
  ASSERT_NE(cache.peek(), nullptr);
  EXPECT_EQ(*cache.peek(), "one");
  EXPECT_EQ(cache.loads(), 2u);

  // Rewritten in place with the same size, its modification time put back where it was: the
  // change time still tells.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write(file, "two");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(*cache.get(), "two");

  // Replaced by a rename, as the switch and most editors write.
  const fs::path tmp = tree.path() / "settings.tmp";
  write(tmp, "three");
  age(tmp);
  fs::rename(tmp, file);
  EXPECT_EQ(*cache.get(), "three");

  // A file written just now is read again at every look: a write in the same clock tick could
  // not be told apart.
  write(file, "four!");
  const std::uint64_t before_fresh = cache.loads();
  EXPECT_EQ(*cache.get(), "four!");
  EXPECT_EQ(*cache.get(), "four!");
  EXPECT_EQ(cache.loads(), before_fresh + 2);
  EXPECT_EQ(cache.peek(), nullptr);

  fs::remove(file);
  EXPECT_EQ(*cache.get(), "");
}

TEST(HomeFiles, TheSwitchAndTheConfigurationAsRequestsSeeThem) {
  testing::TempDir tree;
  const fs::path home = tree.path();
  core::paths::Paths paths{home, home / "state", home / "logs", home / "run"};
  HomeFiles files(paths);
  EXPECT_EQ(veto_text(*files.switch_state.get(), core::state::now_ts()), std::nullopt);
  ASSERT_TRUE(files.config.get()->has_value());  // no file: every default

  core::state::SwitchState off;
  off.mode = core::state::Mode::kOff;
  off.reason = "desk";
  ASSERT_TRUE(core::state::save_switch_state(paths, off));
  // The very next look sees the pause set at the machine.
  EXPECT_EQ(veto_text(*files.switch_state.get(), core::state::now_ts()),
            "worker-local switch: off (desk) - set at this machine, and no client can lift it: "
            "`merovaned resume` at the worker does");

  write(paths.config_toml(), "schema = 1\n[contract]\nallow_probes = false\n");
  ASSERT_TRUE(files.config.get()->has_value());
  EXPECT_FALSE((*files.config.get())->contract.allow_probes);
  // A broken edit keeps the configuration last loaded (probes stay refused); only a file that
  // never loaded leaves the callers to their defaults.
  write(paths.config_toml(), "this is not toml");
  ASSERT_TRUE(files.config.get()->has_value());
  EXPECT_FALSE((*files.config.get())->contract.allow_probes);
  HomeFiles fresh(paths);
  EXPECT_FALSE(fresh.config.get()->has_value());
}

TEST(HomeFiles, TheMembersBookIsReadAgainOnlyWhenItChanges) {
  testing::TempDir tree;
  const fs::path home = tree.path();
  core::paths::Paths paths{home, home / "state", home / "logs", home / "run"};
  HomeFiles files(paths);
  EXPECT_TRUE(files.book.get()->members_in_order.empty());
  write(home / "members.toml", "[[member]]\nname = \"alice\"\nair_ids = [\"0123abcd\"]\n");
  EXPECT_EQ(files.book.get()->member_for_air("0123abcd"), "alice");
  // Settled (written over a second before the read), the file is looked at, not read.
  const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  fs::last_write_time(home / "members.toml", past);
  files.book.get();
  const std::uint64_t loads = files.book.loads();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(files.book.get()->member_for_air("0123abcd"), "alice");
  EXPECT_NE(files.book.peek(), nullptr);
  EXPECT_EQ(files.book.loads(), loads);
  // A broken book names nobody until it is mended.
  write(home / "members.toml", "[[member]]\nair_ids = [\"0123abcd\"]\n");
  EXPECT_EQ(files.book.get()->member_for_air("0123abcd"), std::nullopt);
  EXPECT_GT(files.book.loads(), loads);
}

}  // namespace
}  // namespace merovane::agent::serve
