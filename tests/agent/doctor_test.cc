// doctor's lines and status: the severity words, the blanks around an empty detail, and the
// 20 GiB floor of disk-free.
#include <gtest/gtest.h>

#include "agent/verbs/doctor.h"

namespace merovane::agent::verbs {
namespace {

TEST(Doctor, Lines) {
  // An empty detail keeps the blanks on both sides of it, hence the trailing blank here and the
  // two blanks before the arrow in the failing cases. The last string shows up only when the check
  // failed.
  EXPECT_EQ(doctor_line({"git-present", true, true, "", "install git"}), "  ok git-present ");
  EXPECT_EQ(doctor_line({"git-present", false, true, "", "install git (apt install git)"}),
            "RED  git-present  -> install git (apt install git)");
  EXPECT_EQ(doctor_line({"cargo-present", false, false, "", "install rustup"}),
            "warn cargo-present  -> install rustup");
  EXPECT_EQ(doctor_line({"run-dir-writable", true, true, "/h/run", "x"}),
            "  ok run-dir-writable /h/run");
}

TEST(Doctor, AFoundNameShowsItsControlsWrittenOut) {
  // The escape character, the right-to-left override and the newline come out as visible text, so
  // a name found on disk can neither drive the terminal nor split the line.
  EXPECT_EQ(doctor_line({"run-dir-writable", false, true, "/h/\x1b[2J\u202erun\n", "x"}),
            "RED  run-dir-writable /h/\\u{1b}[2J\\u{202e}run\\n -> x");
}

TEST(Doctor, DiskFreeFloor) {
  struct Case {
    std::uint64_t kib;
    bool ok;
    const char* detail;
  };
  // The floor is 20 * 1024 * 1024 = 20971520 KiB and passes itself. The detail rounds down, so one
  // KiB less reads 19, and UINT64_MAX / 1048576 gives 17592186044415.
  const Case cases[] = {
      {20971520, true, "20 GB free"},
      {20971519, false, "19 GB free"},
      {0, false, "0 GB free"},
      {UINT64_MAX, true, "17592186044415 GB free"},
  };
  for (const auto& c : cases) {
    DoctorCheck d = disk_free_check(c.kib);
    EXPECT_EQ(d.ok, c.ok) << c.kib;
    EXPECT_EQ(d.detail, c.detail) << c.kib;
    // The red flag is the check's severity, not its result, so it is set on passing rows too.
    EXPECT_TRUE(d.red);
  }
}

TEST(Doctor, ASilentLoginShellIsNamedWithTheLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* detail;
  };
  // Whole seconds print without a decimal point, and a fraction drops its trailing zeros: 90500 ms
  // becomes 90.5.
  const Case cases[] = {
      {std::chrono::seconds(20), "the login shell did not answer within 20 s"},
      {std::chrono::milliseconds(500), "the login shell did not answer within 0.5 s"},
      {std::chrono::milliseconds(90500), "the login shell did not answer within 90.5 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_shell_silence(c.limit), c.detail);
}

TEST(Doctor, StatusIsOneOnlyForAFailedRedCheck) {
  DoctorCheck ok{"a", true, true, "", ""};
  DoctorCheck warn{"b", false, false, "", ""};
  DoctorCheck red{"c", false, true, "", ""};
  EXPECT_EQ(doctor_status({ok, ok}), 0);
  EXPECT_EQ(doctor_status({ok, warn}), 0);
  EXPECT_EQ(doctor_status({ok, warn, red}), 1);
}

}  // namespace
}  // namespace merovane::agent::verbs
