/*
 * Builds real files, links, a FIFO, a socket and directories in a temporary directory, then reads
 * them by name under a 16-byte limit. The first test goes through read_untrusted_file with links
 * followed or not, and compares the bytes or the error's kind and code. The second goes through
 * read_untrusted for the stat and the wording of a refusal, then gives untrusted_refusal a bare
 * lstat of the same name and expects the same words.
 */
#include "core/fs/untrusted_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/planted.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

// Returns void because the ASSERT macros need it; a failed one leaves only this helper, and the
// calling test runs on.
void untrusted_fixture_bytes(const std::filesystem::path &p,
                             const std::string &bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(UntrustedRead, OnlyARegularFileWithinTheLimitIsRead) {
  merovane::testing::TempDir tmp;
  const std::filesystem::path d = tmp.path();
  untrusted_fixture_bytes(d / "plain", "A=1\n");
  untrusted_fixture_bytes(d / "exact", std::string(16, 'x'));
  // One byte past the limit of 16, while "exact" sits right on it: together they pin the limit as
  // inclusive.
  untrusted_fixture_bytes(d / "over", std::string(17, 'x'));
  // Sparse: 2 GiB claimed, nothing of it stored, nothing of it read.
  {
    int fd = ::open((d / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The off_t operand keeps the shift out of int, where 2 << 30 would overflow.
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test,
  // which has no deadline of its own.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(d / "plain", d / "to-plain");
  // Reading /dev/zero never meets an end of file, so it has to be refused by its type.
  std::filesystem::create_symlink("/dev/zero", d / "to-zero");
  std::filesystem::create_symlink(d / "fifo", d / "to-fifo");
  std::filesystem::create_directory(d / "dir");

  struct Case {
    std::string name;
    bool follow;
    std::optional<std::string> bytes; ///< none: refused as `kind`
    UntrustedReadError::Kind kind = UntrustedReadError::Kind::io;
    // Stays 0 for refusals by type or size; the io rows carry the errno.
    int code = 0;
  };
  using Kind = UntrustedReadError::Kind;
  // A followed link is judged by its target: "to-plain" gives the 4 bytes when followed and ELOOP
  // when not.
  const std::vector<Case> cases = {
      {"plain", false, "A=1\n"},
      {"exact", false, std::string(16, 'x')},
      {"over", false, std::nullopt, Kind::too_large},
      {"huge", false, std::nullopt, Kind::too_large},
      {"fifo", false, std::nullopt, Kind::not_regular},
      {"dir", false, std::nullopt, Kind::directory},
      {"missing", false, std::nullopt, Kind::io, ENOENT},
      {"to-plain", true, "A=1\n"},
      {"to-plain", false, std::nullopt, Kind::io, ELOOP},
      {"to-zero", true, std::nullopt, Kind::not_regular},
      {"to-zero", false, std::nullopt, Kind::io, ELOOP},
      {"to-fifo", true, std::nullopt, Kind::not_regular},
      {"to-fifo", false, std::nullopt, Kind::io, ELOOP},
  };
  for (const auto &c : cases) {
    UntrustedReadOptions options;
    options.max_bytes = 16;
    options.follow_last_link = c.follow;
    auto got = read_untrusted_file(d / c.name, options);
    const std::string what =
        c.name + (c.follow ? " followed" : " not followed");
    if (c.bytes) {
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(*got, *c.bytes) << what;
      continue;
    }
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().kind, c.kind) << what;
    EXPECT_EQ(got.error().code, c.code) << what;
  }
}

TEST(UntrustedRead, GivesTheStatItTookAndItsRefusalInWords) {
  merovane::testing::TempDir tmp;
  const std::filesystem::path d = tmp.path();
  untrusted_fixture_bytes(d / "plain", "A=1\n");
  untrusted_fixture_bytes(d / "over", std::string(17, 'x'));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(d / "plain", d / "link");
  std::filesystem::create_directory(d / "dir");
  merovane::testing::plant_socket(d / "sock");
  UntrustedReadOptions options;
  options.max_bytes = 16;
  options.follow_last_link = false;

  auto read = read_untrusted(d / "plain", options);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "A=1\n");
  struct stat plain {};
  ASSERT_EQ(::stat((d / "plain").c_str(), &plain), 0);
  // The same inode shows that the returned stat describes the file that was read.
  EXPECT_EQ(read->stat.st_ino, plain.st_ino);
  EXPECT_EQ(read->stat.st_size, 4);

  struct Case {
    const char *name;
    std::string reason;
    bool stat_taken; ///< the object was opened before it was refused
  };
  const Case cases[] = {
      {"over", "larger than 16 bytes", true},
      {"fifo", "not a regular file (a FIFO, socket or device)", true},
      {"sock", "a socket", true},
      {"dir", "a directory", true},
      {"link", "a symbolic link, not followed", false},
      {"missing", "No such file or directory", false},
  };
  for (const Case &c : cases) {
    auto got = read_untrusted(d / c.name, options);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().reason, c.reason) << c.name;
    EXPECT_EQ(got.error().stat.has_value(), c.stat_taken) << c.name;
    // Looked at without opening, the name is judged the same way.
    struct stat st {};
    // With lstat a link is judged as itself; stat would report its 4-byte target, which is
    // acceptable. "missing" has nothing to judge and is skipped.
    if (::lstat((d / c.name).c_str(), &st) != 0)
      continue;
    auto judged = untrusted_refusal(st, options);
    ASSERT_TRUE(judged) << c.name;
    EXPECT_EQ(judged->reason, c.reason) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((d / "plain").c_str(), &st), 0);
  // An empty result means no refusal: a regular file of 4 bytes is within the 16.
  EXPECT_FALSE(untrusted_refusal(st, options));
}

} // namespace
} // namespace merovane::core::fs
