// The home's name outside its tree: one per home path however it is spelt, held by one process
// at a time, gone with its holder.
#include "agent/serve/home_name.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace fs = std::filesystem;

TEST(HomeName, EverySpellingOfOnePathNamesOneHomeAndARemovedOneKeepsItsName) {
  testing::TempDir base;
  const fs::path home = base.path() / "h";
  fs::create_directories(home / "sub");
  const std::string name = home_name(home);
  EXPECT_EQ(name.front(), '\0');
  for (const fs::path& spelt : {fs::path(home.string() + "/"), fs::path(home.string() + "//"),
                                home / "sub" / "..", home / ".", fs::path(home.string() + "/./")}) {
    EXPECT_EQ(home_name(spelt), name) << spelt;
  }
  // A link in a parent leads to the same home.
  const fs::path linked =
      base.path().parent_path() / (base.path().filename().string() + ".link");
  fs::create_directory_symlink(base.path(), linked);
  EXPECT_EQ(home_name(linked / "h"), name);
  fs::remove(linked);
  EXPECT_NE(home_name(base.path() / "other"), name);
  // Removed: the path names the same home still, as the daemon that holds it took it.
  fs::remove_all(home);
  EXPECT_EQ(home_name(home), name);
}

TEST(HomeName, OneHolderAtATimeNamedToWhoAsksAndGoneWithIt) {
  testing::TempDir base;
  const fs::path home = base.path() / "h";
  EXPECT_FALSE(home_name_holder(home));
  auto first = take_home_name(home);
  ASSERT_TRUE(first) << first.error().error;
  const auto holder = home_name_holder(home);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->uid, ::getuid());
  auto second = take_home_name(home);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().error.empty());
  ASSERT_TRUE(second.error().holder);
  EXPECT_EQ(second.error().holder->pid, ::getpid());
  first->reset();
  EXPECT_FALSE(home_name_holder(home));
  EXPECT_TRUE(take_home_name(home));
}

}  // namespace
}  // namespace merovane::agent::serve
