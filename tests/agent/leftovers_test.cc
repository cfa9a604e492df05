// What a job left under the name of one of its files goes aside at once and is removed apart:
// the name is free the moment the move returns, whatever the size of the tree, and the removal
// is found again after a stop interrupted it.
#include "agent/jobs/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "core/log/capture.h"
#include "core/test_overrides.h"
#include "tests/support/child_body.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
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

/// Said on standard error by a body: why it failed.
int body_failed(int code, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return code;
}

// In a process of its own, whose remover waits at the FIFO MEROVANE_LEFTOVER_GATE names:
// clears "meta.json" (an empty directory) and "exit.json" (a full one) of the job directory
// args[0], makes the file args[1] once both names are free, then waits for the remover, which
// the test lets go once it has seen what stands in the jobs folder meanwhile.
MEROVANE_CHILD_BODY(leftovers_clear_with_the_remover_held) {
  const fs::path job = args[0];
  auto dir = JobDir::open(job);
  if (!dir) return body_failed(2, dir.error().text());
  if (auto cleared = dir->clear(kMetaFile); !cleared) return body_failed(3, cleared.error().text());
  if (!leftover_names(job.parent_path()).empty()) {
    return body_failed(4, "an empty directory was moved aside, not cleared in place");
  }
  if (auto cleared = dir->clear(kExitFile); !cleared) return body_failed(5, cleared.error().text());
  if (fs::exists(fs::symlink_status(job / "exit.json"))) return body_failed(6, "exit.json stands");
  testing::write_text(args[1], "");
  if (!LeftoverRemover::process().wait_idle(60s)) return body_failed(7, "the removal never ended");
  if (!leftover_names(job.parent_path()).empty()) return body_failed(8, "a leftover stayed");
  if (fs::exists(fs::symlink_status(job / "meta.json"))) return body_failed(9, "meta.json stands");
  return 0;
}

TEST(Leftovers, AJobDirectoryClearsAnEmptyDirectoryInPlaceAndMovesAFullOneAside) {
  testing::TempDir tmp;
  const fs::path jobs = tmp.path() / "jobs";
  fs::create_directories(jobs / "j" / "meta.json");
  fs::create_directories(jobs / "j" / "exit.json" / "a" / "b");
  struct stat full {};
  ASSERT_EQ(::stat((jobs / "j" / "exit.json").c_str(), &full), 0);
  const fs::path gate = tmp.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path cleared = tmp.path() / "cleared";
  testing::ChildBodyOptions options;
  options.env = testing::make_env({{core::test_env::kLeftoverGate, gate.string()}});
  auto started = testing::start_child_body("leftovers_clear_with_the_remover_held",
                                           {(jobs / "j").string(), cleared.string()}, options);
  ASSERT_TRUE(started) << started.error().text();
  testing::OwnedChild body(started->pid());
  started->detach();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(cleared) || body.wait(0ms) >= 0; }));
  ASSERT_TRUE(fs::exists(cleared)) << "the body ended early";

  // While its removal waits, the very tree (not a copy) stands under one leftover name.
  const std::vector<std::string> aside = leftover_names(jobs);
  ASSERT_EQ(aside.size(), 1u) << "the full directory was not moved aside";
  struct stat moved {};
  ASSERT_EQ(::stat((jobs / aside.front()).c_str(), &moved), 0);
  EXPECT_EQ(moved.st_ino, full.st_ino);
  EXPECT_TRUE(fs::is_directory(jobs / aside.front() / "a" / "b"));

  // Let the remover go: a writer that opens and closes the FIFO ends its read.
  int writer = -1;
  ASSERT_TRUE(testing::eventually([&] {
    writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << "the remover never came to its gate";
  ::close(writer);
  EXPECT_EQ(body.wait(60s), 0);
  EXPECT_TRUE(leftover_names(jobs).empty());
}

// As nobody, the daemon's user here: clears out.log of the job directory args[0]/jobs/j as a
// re-run does, while the process's remover is held at a gate, and checks what became of the
// tree there. Cases (args[1]):
//   "read-only tree"       out.log is a 0555 directory of directories: moving it into the jobs
//                          folder needs write on it, for its "..";
//   "read-only job dir"    the job's own directory is 0555;
//   "not the user's"       out.log is root's, holding a directory of the user's: it cannot be
//                          moved, and nothing in it may be removed in its place.
// 0 when the outcome is right; the number of the first wrong finding otherwise.
MEROVANE_CHILD_BODY(clear_left_tree_as_user) {
  const fs::path root = args.at(0);
  const std::string which = args.at(1);
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
  const fs::path jobs = root / "jobs";
  const fs::path job = jobs / "j";
  const fs::path gate = root / "gate";
  if (::mkfifo(gate.c_str(), 0600) != 0) return 101;
  ::setenv("MEROVANE_LEFTOVER_GATE", gate.c_str(), 1);
  constexpr int kSubdirs = 200;
  if (which != "not the user's") {
    for (int i = 0; i < kSubdirs; ++i) fs::create_directories(job / "out.log" / std::to_string(i));
    const fs::path closed = which == "read-only tree" ? job / "out.log" : job;
    if (::chmod(closed.c_str(), 0555) != 0) return 102;
  }
  auto dir = JobDir::open(job);
  if (!dir) return 103;
  auto cleared = dir->clear(kOutLog);
  std::fprintf(stderr, "%s: %s\n", which.c_str(),
               cleared ? "cleared" : cleared.error().text().c_str());
  if (which == "not the user's") {
    // Refused with its reason, and what it holds stays whole.
    if (cleared) return 1;
    if (cleared.error().text().find("out.log") == std::string::npos) return 2;
    if (!fs::exists(job / "out.log" / "mine" / "deep" / "file")) return 3;
    return leftover_names(jobs).empty() ? 0 : 4;
  }
  if (!cleared) return 1;
  if (fs::exists(fs::symlink_status(job / "out.log"))) return 2;
  // Moved aside whole, not removed in place: the held remover has not started.
  const std::vector<std::string> aside = leftover_names(jobs);
  if (aside.size() != 1) return 3;
  const auto held = std::distance(fs::directory_iterator(jobs / aside.front()),
                                  fs::directory_iterator());
  return held == kSubdirs ? 0 : 4;
}

TEST(Leftovers, AStartMovesWhatTheUserOwnsAsideWhateverItsModeAndNeverRemovesInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  for (const char* which : {"read-only tree", "read-only job dir", "not the user's"}) {
    testing::TempDir tmp;
    fs::create_directories(tmp.path() / "jobs" / "j");
    if (std::string_view(which) == "not the user's") {
      fs::create_directories(tmp.path() / "jobs" / "j" / "out.log" / "mine" / "deep");
      tmp.write("jobs/j/out.log/mine/deep/file", "kept");
      ASSERT_EQ(::system(("chown -R 65534:65534 '" + tmp.path().string() + "'").c_str()), 0);
      ASSERT_EQ(::chown((tmp.path() / "jobs" / "j" / "out.log").c_str(), 0, 0), 0);
    } else {
      ASSERT_EQ(::system(("chown -R 65534:65534 '" + tmp.path().string() + "'").c_str()), 0);
    }
    EXPECT_EQ(merovane::testing::run_child_body("clear_left_tree_as_user",
                                                {tmp.path().string(), which}),
              0)
        << which;
    // The test's own removal, as root.
    ::system(("chmod -R u+rwx '" + tmp.path().string() + "'").c_str());
  }
}

// As nobody: a leftover that holds root's files cannot be removed; found again at every look of
// the janitor, it is told once. 0 when it was.
MEROVANE_CHILD_BODY(unremovable_leftover_told_once) {
  const fs::path jobs = fs::path(args.at(0)) / "jobs";
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
  core::telemetry::ScopedCapture cap("trace", /*json=*/false);
  LeftoverRemover remover;
  for (int look = 0; look < 3; ++look) {
    if (remover.queue_found(held_dir(jobs)) != 1 || !remover.wait_idle(20s)) return 101;
  }
  int told = 0;
  for (const std::string& line : cap.lines()) {
    told += line.find("cannot remove a leftover") != std::string::npos ? 1 : 0;
  }
  std::fprintf(stderr, "told %d times\n", told);
  return told == 1 ? 0 : 1;
}

TEST(Leftovers, ALeftoverThatCannotBeRemovedIsToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testing::TempDir tmp;
  std::string name(kLeftoverPrefix);
  name += "held.";
  name.resize(kLeftoverNameBytes, '~');
  tmp.write("jobs/" + name + "/roots/file", "root's");
  ASSERT_EQ(::system(("chown -R 65534:65534 '" + tmp.path().string() + "'").c_str()), 0);
  ASSERT_EQ(::chown((tmp.path() / "jobs" / name / "roots").c_str(), 0, 0), 0);
  EXPECT_EQ(merovane::testing::run_child_body("unremovable_leftover_told_once",
                                              {tmp.path().string()}),
            0);
}

}  // namespace
}  // namespace merovane::agent::jobs
