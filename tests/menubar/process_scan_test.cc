#include "menubar/process_scan.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

/// Copies `sleep` to `path` and starts it there, ended when the test ends.
merovane::testing::OwnedChild start_copy(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path);
  return merovane::testing::OwnedChild(merovane::testing::start_process({path.string(), "60"}));
}

const ProcessEntry* find(const std::vector<ProcessEntry>& list, pid_t pid) {
  for (const auto& e : list) {
    if (e.pid == pid) return &e;
  }
  return nullptr;
}

TEST(ProcessScanTest, CopiesInTwoBundleTreesAreBothFound) {
  TempDir dir;
  fs::path one = dir / "a/MerovaneAgent.app/Contents/MacOS/MerovaneAgent";
  // A folder name that is not UTF-8 still matches by its ending.
  fs::path two = dir / "b\xff/MerovaneAgent.app/Contents/MacOS/MerovaneAgent";
  fs::path stranger = dir / "c/Other.app/Contents/MacOS/MerovaneAgent";
  // An installed copy (in a bin/) is found as well; a program of that name elsewhere is not.
  fs::path installed = dir / "usr/bin/MerovaneAgent";
  fs::path loose = dir / "usr/lib/MerovaneAgent";
  merovane::testing::OwnedChild copies[] = {start_copy(one), start_copy(two), start_copy(stranger),
                                            start_copy(installed), start_copy(loose)};
  for (const auto& copy : copies) ASSERT_TRUE(copy);
  const pid_t p1 = copies[0].pid(), p2 = copies[1].pid(), p3 = copies[2].pid();
  const pid_t p4 = copies[3].pid(), p5 = copies[4].pid();
  // The second copy's file is removed while it runs: the kernel's " (deleted)" mark is dropped.
  fs::remove(two);

  auto agents = scan_agents();
  const ProcessEntry* e1 = find(agents, p1);
  const ProcessEntry* e2 = find(agents, p2);
  ASSERT_TRUE(e1);
  ASSERT_TRUE(e2);
  EXPECT_FALSE(find(agents, p3));
  ASSERT_TRUE(find(agents, p4));
  EXPECT_EQ(find(agents, p4)->path, installed.string());
  EXPECT_FALSE(find(agents, p5));
  EXPECT_EQ(e1->path, one.string());
  EXPECT_EQ(e2->path, (dir / "b\xEF\xBF\xBD/MerovaneAgent.app/Contents/MacOS/MerovaneAgent").string());
  ASSERT_TRUE(e1->started);
  auto age = std::chrono::system_clock::now() - *e1->started;
  EXPECT_GT(age, -5s);
  EXPECT_LT(age, 300s);

  for (auto& copy : copies) EXPECT_GE(copy.stop(), 0);
}

}  // namespace
}  // namespace merovane::menubar
