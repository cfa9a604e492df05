#pragma once
// Shared fixtures of the state and ledger tests: a temporary home and forked helper processes.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "core/paths.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::testing {

/// A fresh home below a temporary directory, removed afterwards.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace();
    root_ = tmp_->path();
    paths_.home = root_ / "home";
    std::filesystem::create_directory(paths_.home);
  }
  void TearDown() override { tmp_.reset(); }

  std::filesystem::path file(std::string_view name) const { return paths_.home / name; }
  void put(std::string_view name, std::string_view bytes) const {
    ASSERT_TRUE(fs::write_file_atomic(file(name), bytes));
  }
  std::string get(std::string_view name) const {
    auto text = fs::read_file(file(name));
    return text ? *text : std::string("<unreadable>");
  }
  /// Names in the home, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(paths_.home)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<merovane::testing::TempDir> tmp_;
  std::filesystem::path root_;
  paths::Paths paths_;
};

/// Runs `body` in `count` forked children (each gets its index) and waits for all of them;
/// returns how many exited with status 0. Children end with _exit, never returning into gtest.
inline int run_children(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(i));
    if (pid > 0) pids.push_back(pid);
  }
  int ok = 0;
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
  }
  return ok;
}

}  // namespace merovane::core::testing
