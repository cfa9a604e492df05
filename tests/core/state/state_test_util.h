#pragma once
// Shared fixtures of the state and ledger tests: a temporary home and helper processes.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "core/paths.h"
#include "tests/support/child_body.h"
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

/// The layout a child body works on: a home of HomeFixture's, given by its path.
inline paths::Paths home_paths(const std::string& home) {
  paths::Paths p;
  p.home = home;
  return p;
}

/// Runs `count` copies of child body `body` at once (each gets its index as its last argument)
/// and waits for all of them; returns how many exited with status 0.
inline int run_children(int count, std::string_view body, const std::vector<std::string>& args) {
  return merovane::testing::run_child_bodies(count, body, args);
}

}  // namespace merovane::core::testing
