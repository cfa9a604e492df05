// Links a job leaves in the place of the home's run and state folders: the next start refuses
// them with words naming the folder, follows neither, and changes no mode through them.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct LinkedFolder {
  const char* folder;  ///< the home's folder a job swaps for a link
  mode_t users_mode;   ///< the mode of the user's folder the link points at
};

class ServeHomeLinks : public ::testing::TestWithParam<LinkedFolder> {};

TEST_P(ServeHomeLinks, ALinkLeftAtTheFolderIsRefusedAtTheNextStartAndNothingChangesThrough) {
  const LinkedFolder& c = GetParam();
  TempDir home;
  TempDir outside;
  // The user's own folder: group-shared, say, with a file of theirs in it.
  const fs::path users = outside.path() / "users";
  write_text(users / "notes.txt", "the user's own\n");
  ASSERT_EQ(::chmod(users.c_str(), c.users_mode), 0);
  const fs::path folder = home.path() / c.folder;
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    // A job runs as the daemon's user: it can do this while the daemon serves.
    WireClient client = connect_ready(d);
    ASSERT_TRUE(client.send(shell_job(
        "swap", "cd \"$MEROVANE_HOME/../../../..\" && mv " + std::string(c.folder) + " moved && "
                "ln -s '" + users.string() + "' " + c.folder)));
    auto ended = client.find<ctl::JobExit>(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << d.log();
    ASSERT_TRUE(fs::is_symlink(folder));
    EXPECT_EQ(d.stop(), 0) << d.log();
  }

  Daemon next(home.path());
  EXPECT_FALSE(next.wait_ready());
  EXPECT_NE(next.exit_status(), 0);
  const std::string words = "create " + folder.string() +
                            ": not a directory of its own (a link or a file) - not followed";
  EXPECT_NE(next.log().find(words), std::string::npos) << next.log();
  EXPECT_EQ(mode_of(users), c.users_mode);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(users)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
}

INSTANTIATE_TEST_SUITE_P(Folders, ServeHomeLinks,
                         ::testing::Values(LinkedFolder{"run", 02775}, LinkedFolder{"state", 0755}),
                         [](const auto& info) { return std::string(info.param.folder); });

TEST(ServeHomeStart, TheStartSaysWhereTheStateFolderIs) {
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // The log is written apart from the start: it is waited for.
  const std::string line = "state folder state=" + (home.path() / "state").string();
  EXPECT_TRUE(eventually([&] { return d.log().find(line) != std::string::npos; })) << d.log();
}

}  // namespace
}  // namespace merovane::testing
