#include "core/fs/own_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sys/unique_fd.h"
#include "tests/support/child_body.h"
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

// A take-back only ever removes our own bytes: once another appender's line follows our fragment,
// the file no longer ends with it, and cutting that many bytes would eat their line instead.
TEST(AppendFile, AShortAppendIsTakenBackOnlyWhileTheFileStillEndsWithIt) {
  const std::string text = "ours-1234\n";
  struct Case {
    const char* name;
    std::string file;  ///< what the file holds when the take-back looks
    std::size_t n;     ///< how many bytes of `text` the short write put there
    std::string after;
  };
  const Case cases[] = {
      {"our fragment at the end", "earlier\nours-", 5, "earlier\n"},
      {"another line after our fragment", "earlier\nours-their\n", 5, "earlier\nours-their\n"},
      {"a file shorter than the fragment", "ours", 5, "ours"},
      {"nothing was written", "earlier\n", 0, "earlier\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path file = dir.path() / "ledger.jsonl";
    testing::write_text(file, c.file);
    sys::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(take_back_short_append(fd.get(), text, c.n), c.after != c.file);
    EXPECT_EQ(testing::slurp(file), c.after);
  }
}

// Appends args[1] to the file args[0] under a file size limit of args[2] bytes, as a full disk
// would cut it: the write lands in part. 0 when append_lines reported the cut and its take-back.
MEROVANE_CHILD_BODY(append_under_a_size_limit) {
  struct stat st {};
  if (::stat(args[0].c_str(), &st) != 0) return 2;
  const rlim_t limit = std::stoull(args[2]);
  const rlimit cap{limit, limit};
  // Past the limit the kernel signals the writer; ignored, the write returns what fitted.
  if (::setrlimit(RLIMIT_FSIZE, &cap) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
  auto appended = append_lines(args[0], 0600, args[1]);
  if (appended) return 3;
  const std::string cut =
      fmt::format("{} of ", limit - static_cast<rlim_t>(st.st_size));
  const std::string text = appended.error().text();
  return text.find(cut) != std::string::npos && text.find("taken back") != std::string::npos ? 0
                                                                                              : 4;
}

// A write cut short (here by a file size limit, which needs no small file system of its own) is
// taken back, and the next append lands on a clean line, also after an earlier torn tail.
TEST(AppendFile, AnAppendCutShortBySizeIsTakenBackAndTheNextLandsWhole) {
  const std::string line = "{\"cut\":\"" + std::string(3000, 'c') + "\"}\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  ///< once "next\n" was appended without a limit
  };
  const Case cases[] = {
      {"whole lines before", "first\n", "first\nnext\n"},
      {"a torn tail before", "first\ntor", "first\ntor\nnext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path file = dir.path() / "audit.log";
    testing::write_text(file, c.before);
    const std::string limit = std::to_string(c.before.size() + 40);
    ASSERT_EQ(testing::run_child_body("append_under_a_size_limit", {file.string(), line, limit}),
              0);
    EXPECT_EQ(testing::slurp(file), c.before) << "the cut line was not taken back";
    ASSERT_TRUE(append_lines(file, 0600, "next\n"));
    EXPECT_EQ(testing::slurp(file), c.after);
  }
}

}  // namespace
}  // namespace merovane::core::fs
