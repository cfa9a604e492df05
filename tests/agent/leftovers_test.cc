// What a job left under the name of one of its files goes aside at once and is removed apart:
// the name is free the moment the move returns, whatever the size of the tree, and the removal
// is found again after a stop interrupted it.
#include "agent/jobs/leftovers.h"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::shared_ptr<const core::sys::UniqueFd> held_dir(const fs::path& dir) {
  return std::make_shared<const core::sys::UniqueFd>(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> leftover_names(const fs::path& jobs) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(jobs)) {
    const std::string name = e.path().filename().string();
    if (is_leftover_name(name)) names.push_back(name);
  }
  return names;
}

/// A remover whose removals wait until the test lets them go.
struct HeldRemover {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  LeftoverRemover remover{[gate = opened] { gate.wait(); }};
};

TEST(Leftovers, ATreeGoesAsideAtOnceAndIsRemovedApart) {
  testing::TempDir tmp;
  const fs::path jobs = tmp.path() / "jobs";
  const fs::path job = jobs / "j";
  for (int i = 0; i < 50; ++i) fs::create_directories(job / "exit.json" / std::to_string(i) / "x");
  tmp.write("jobs/j/exit.json/0/file", "bytes");
  auto jobs_fd = held_dir(jobs);
  auto job_fd = held_dir(job);

  HeldRemover held;
  ASSERT_TRUE(held.remover.move_aside(job_fd->get(), "exit.json", jobs_fd));
  // The name is free while the removal still waits.
  EXPECT_FALSE(fs::exists(fs::symlink_status(job / "exit.json")));
  const std::vector<std::string> aside = leftover_names(jobs);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside.front().size(), kLeftoverNameBytes);
  EXPECT_EQ(held.remover.pending(), 1u);
  // Found again (as after a restart) it is not queued twice.
  EXPECT_EQ(held.remover.queue_found(jobs_fd), 0u);

  held.open.set_value();
  ASSERT_TRUE(held.remover.wait_idle(20s));
  EXPECT_TRUE(leftover_names(jobs).empty());
  EXPECT_TRUE(fs::is_directory(job));
}

TEST(Leftovers, OnlyMovedAsideNamesAreFoundAndRemoved) {
  testing::TempDir tmp;
  const fs::path jobs = tmp.path() / "jobs";
  const std::string prefix(kLeftoverPrefix);
  std::string interrupted = prefix + "from-an-earlier-daemon.";
  interrupted.resize(kLeftoverNameBytes, '~');
  std::string longer = interrupted + "~";
  std::string unmarked(kLeftoverNameBytes, 'j');
  fs::create_directories(jobs / interrupted / "deep" / "er");
  fs::create_directories(jobs / longer);
  fs::create_directories(jobs / unmarked);
  fs::create_directories(jobs / (prefix + "short"));
  tmp.write("jobs/job/out.log", "kept");

  LeftoverRemover remover;
  EXPECT_EQ(remover.queue_found(held_dir(jobs)), 1u);
  ASSERT_TRUE(remover.wait_idle(20s));
  EXPECT_FALSE(fs::exists(jobs / interrupted));
  for (const std::string& kept : {longer, unmarked, prefix + "short", std::string("job")}) {
    EXPECT_TRUE(fs::exists(jobs / kept)) << kept;
  }
}

TEST(Leftovers, AJobDirectoryClearsAnEmptyDirectoryInPlaceAndMovesAFullOneAside) {
  testing::TempDir tmp;
  const fs::path jobs = tmp.path() / "jobs";
  fs::create_directories(jobs / "j" / "meta.json");
  fs::create_directories(jobs / "j" / "exit.json" / "a" / "b");
  auto dir = JobDir::open(jobs / "j");
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  ASSERT_TRUE(dir->clear(kMetaFile));
  EXPECT_TRUE(leftover_names(jobs).empty());
  ASSERT_TRUE(dir->clear(kExitFile));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "j" / "exit.json")));
  // The process's remover takes it from here.
  ASSERT_TRUE(LeftoverRemover::process().wait_idle(20s));
  EXPECT_TRUE(leftover_names(jobs).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "j" / "meta.json")));
}

}  // namespace
}  // namespace merovane::agent::jobs
