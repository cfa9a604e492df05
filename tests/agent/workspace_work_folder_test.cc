// The work folder as the manager holds it: what a start finds under its name, and what a job
// can put there afterwards, decides whether the pools' work may go on, never where it goes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/repo_upkeep.h"
#include "core/fs/held_dir.h"
#include "tests/support/git_world.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;

using Step = void (*)(const fs::path& work, const fs::path& users);

void wf_nothing(const fs::path&, const fs::path&) {}
void wf_link_to_users(const fs::path& work, const fs::path& users) {
  fs::create_directory_symlink(users, work);
}
void wf_a_file(const fs::path& work, const fs::path&) { merovane::testing::write_text(work, "x\n"); }
void wf_swapped_for_link(const fs::path& work, const fs::path& users) {
  fs::rename(work, work.parent_path() / "work.moved");
  wf_link_to_users(work, users);
}
void wf_swapped_for_folder(const fs::path& work, const fs::path&) {
  fs::rename(work, work.parent_path() / "work.moved");
  fs::create_directory(work);
}
void wf_moved_out_for_link(const fs::path& work, const fs::path& users) {
  fs::rename(work, work.parent_path().parent_path() / "work.moved");
  fs::create_directory_symlink(users, work);
}
void wf_removed(const fs::path& work, const fs::path&) { fs::remove_all(work); }

struct WorkFolderCase {
  const char* name;
  Step at_start;    ///< what stands under the name when the folder is first held
  Step afterwards;  ///< what happens to it then
  const char* refused;  ///< words of the refusal; none when the folder is usable
};

constexpr const char* kNotOwn = "not a directory of its own (a link or a file) - not followed";
constexpr const char* kNotHeld = "not the folder this worker holds";

const WorkFolderCase kWorkFolderCases[] = {
    {"made at the start", wf_nothing, wf_nothing, nullptr},
    {"removed, then made again in the held state folder", wf_nothing, wf_removed, nullptr},
    {"a link at the start", wf_link_to_users, wf_nothing, kNotOwn},
    {"a file at the start", wf_a_file, wf_nothing, kNotOwn},
    // Renamed beside its name: put back (the link removed, the other folder moved aside).
    {"swapped for a link", wf_nothing, wf_swapped_for_link, nullptr},
    {"swapped for another folder", wf_nothing, wf_swapped_for_folder, nullptr},
    {"moved out of the state folder, a link in its place", wf_nothing, wf_moved_out_for_link,
     kNotHeld},
};

TEST(WorkspaceWorkFolder, WhatStandsUnderTheNameDecidesWhetherThePoolsWorkGoesOn) {
  for (const WorkFolderCase& c : kWorkFolderCases) {
    SCOPED_TRACE(c.name);
    merovane::testing::TempDir home;
    const fs::path state = home.path() / "state";
    const fs::path work = state / "work";
    const fs::path users = home.path() / "users";
    fs::create_directories(state);
    fs::create_directories(users);
    c.at_start(work, users);
    auto held_state = core::fs::hold_dir(state);
    ASSERT_TRUE(held_state);
    auto manager = WorkspaceManager::create(work, home.path() / "env", 1);
    manager->hold_work(*held_state);
    (void)manager->work_folder();
    c.afterwards(work, users);

    auto folder = manager->work_folder();
    auto repo = ensure_repo(*manager, testing::named_pool("p"));
    if (c.refused == nullptr) {
      ASSERT_TRUE(folder) << folder.error().reason;
      EXPECT_GE(*folder, 0);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(work)));
      EXPECT_TRUE(repo) << repo.error().reason;
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().code, proto::error::MachineCode::internal);
      EXPECT_NE(folder.error().reason.find(work.string()), std::string::npos)
          << folder.error().reason;
      EXPECT_NE(folder.error().reason.find(c.refused), std::string::npos) << folder.error().reason;
      ASSERT_FALSE(repo);
      EXPECT_EQ(repo.error().reason, folder.error().reason);
    }
    EXPECT_TRUE(fs::is_empty(users)) << "nothing reaches the folder a link points at";
  }
}

}  // namespace
}  // namespace merovane::agent::workspace
