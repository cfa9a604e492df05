#include "core/fs/own_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

namespace stdfs = std::filesystem;

/// Appends `line` to `path` through open_append_file; false when it was refused.
bool append_through(const stdfs::path& path, const std::string& line) {
  auto fd = open_append_file(path, 0600);
  if (!fd) return false;
  return ::write(fd->get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

nlink_t links_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(AppendFile, AFileWithOtherNamesIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool linked;         // the name is a second hard link to someone's file
    std::string before;  // what the own file held under its one name
  };
  const Case cases[] = {
      {"own file keeps its lines", false, "earlier\n"},
      {"hard link to a user's file", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path own = dir.path() / "audit.log";
    const stdfs::path users = dir.path() / "users-notes";
    testing::write_text(users, "the user's own bytes\n");
    if (c.linked) {
      ASSERT_EQ(::link(users.c_str(), own.c_str()), 0);
    } else {
      testing::write_text(own, c.before);
    }
    ASSERT_TRUE(append_through(own, "line\n"));
    EXPECT_EQ(testing::slurp(users), "the user's own bytes\n");
    EXPECT_EQ(testing::slurp(own), c.before + "line\n");
    EXPECT_EQ(links_of(own), 1u);
    EXPECT_EQ(links_of(users), 1u);
  }
}

}  // namespace
}  // namespace merovane::core::fs
