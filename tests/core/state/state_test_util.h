#pragma once
// Shared fixtures of the state and ledger tests: a temporary home and forked helper processes.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "core/paths.h"

namespace merovane::core::testing {

/// A fresh home under /tmp, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mv.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_.home = root_ / "home";
    std::filesystem::create_directory(paths_.home);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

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
