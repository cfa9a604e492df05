/*
 * Checks the texts that identify a build, and that the kept one is a single buffer shared by all
 * callers and threads, which is why the views are compared by data pointer and not by content.
 */
#include "core/build.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace merovane::core::build {
namespace {

TEST(BuildTest, IdentityAndItsKeptText) {
  auto id = build_id();
  EXPECT_EQ(id.semver, "0.3.10");
  EXPECT_EQ(id.commit.size(), 9u) << id.commit;
  EXPECT_EQ(id.built_at.size(), 17u) << id.built_at;  // 2026-09-18T10:42Z
  EXPECT_EQ(id.built_at.back(), 'Z');
  EXPECT_EQ(build_id_static(), id.text());
  EXPECT_EQ(build_id_static().data(), build_id_static().data());  // computed once, kept

  std::vector<std::thread> threads;
  std::vector<std::string_view> seen(8);
  // Each thread writes only its own slot of a vector already sized to 8, so the writes need no
  // lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = build_id_static(); });
  for (auto& t : threads) t.join();
  for (auto s : seen) EXPECT_EQ(s.data(), build_id_static().data());

  proto::version::BuildId fixed{"0.3.10", "f5b4d1b58", "2026-09-18T10:42Z", false};
  EXPECT_EQ(fixed.text(), "0.3.10+f5b4d1b58");
  fixed.dirty = true;
  EXPECT_EQ(fixed.text(), "0.3.10+f5b4d1b58-dirty");
}

}  // namespace
}  // namespace merovane::core::build
