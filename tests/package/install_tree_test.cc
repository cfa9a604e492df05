// What the package build builds, and what an install puts: `--target package` links the four
// programs the packages hold and nothing else; `cmake --install` into a prefix of the test's
// own, then the README's commands that take it back: every file the manifest lists and the
// folders they leave empty go, up to the prefix; what the user keeps there, and the prefix
// itself, stay.
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using merovane::testing::TempDir;
using namespace std::chrono_literals;

/// The README's shell block that reads `marker`, or empty.
std::string readme_block_reading(const std::string& marker) {
  const std::string readme =
      merovane::testing::slurp(fs::path(MEROVANE_SOURCE_DIR) / "README.md");
  const std::string open = "\n```sh\n", close = "\n```\n";
  for (auto at = readme.find(open); at != std::string::npos; at = readme.find(open, at + 1)) {
    const auto body = at + open.size();
    const auto stop = readme.find(close, body);
    if (stop == std::string::npos) break;
    std::string block = readme.substr(body, stop + 1 - body);
    if (block.find(marker) != std::string::npos) return block;
  }
  return {};
}

std::set<std::string> everything_below(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(e.path(), root).generic_string());
  }
  return names;
}

TEST(InstallTree, ThePackageTargetLinksOnlyThePackagedPrograms) {
  const fs::path build_dir = fs::path(CPACK_CONFIG_PATH).parent_path();
  if (!fs::exists(build_dir / "build.ninja")) GTEST_SKIP() << "not a Ninja build tree";
  // Every command the target needs, built or not: what a fresh tree would run.
  auto commands = merovane::testing::run(
      {"ninja", "-C", build_dir.string(), "-t", "commands", "package"}, {}, "/dev/null", 60s);
  ASSERT_EQ(commands.status, 0) << commands.err;
  std::set<std::string> linked;
  std::istringstream words(commands.out);
  for (std::string word, last; words >> word; last = word) {
    if (last != "-o") continue;
    if (!word.ends_with(".o") && !word.ends_with(".a")) linked.insert(word);
  }
  EXPECT_EQ(linked, (std::set<std::string>{"bin/MerovaneAgent", "bin/merovane-coordinator",
                                           "bin/merovane-shim", "bin/merovaned"}));
}

TEST(InstallTree, TheReadmesRemovalTakesBackWhatInstallPutAndNothingElse) {
  const std::string block = readme_block_reading("install_manifest");
  const std::string placeholder = "prefix=DIR\n";
  ASSERT_NE(block.find(placeholder), std::string::npos)
      << "the README's removal names its prefix as DIR:\n" << block;
  const auto component_at = block.find("\ncomponent=");
  ASSERT_NE(component_at, std::string::npos)
      << "the README's removal names the component installed:\n" << block;
  const auto component_end = block.find('\n', component_at + 1);
  const fs::path build_dir = fs::path(CPACK_CONFIG_PATH).parent_path();

  // The prefix as a user may type it. It sits in folders that hold nothing else: a removal that
  // climbs past the prefix would take them too. Some cases install the whole build into another
  // prefix first, whose files the build's whole list then names: they must all stay.
  struct Case {
    const char* what;
    std::string typed;     // from the source root, where the commands run
    bool own_folder;       // a folder of the user's own beside what was installed
    const char* component; // installed with --component, and set so in the block; "" for all
    bool other_prefix;     // a whole install into another prefix came first
    const char* set_to;    // what the block's `component` is set to
  };
  const Case cases[] = {
      {"absolute", "@/a/b/p", true, "", false, ""},
      {"absolute, emptied", "@/a/b/p", false, "", false, ""},
      {"trailing slash", "@/a/b/p/", false, "", false, ""},
      {"relative", "../a/b/p", false, "", false, ""},
      {"worker only, beside a whole install", "@/a/b/p", false, "worker", true, "worker"},
      {"app only, beside a whole install", "@/a/b/p/", false, "app", true, "app"},
      // The whole list then names the other prefix only: nothing of it may go.
      {"worker only, the whole list read", "@/a/b/p", false, "worker", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path prefix = tmp.path() / "a" / "b" / "p";
    const fs::path other = tmp.path() / "o";
    std::string typed = c.typed;
    if (typed.starts_with("@")) typed.replace(0, 1, tmp.path().string());
    std::set<std::string> other_files;
    if (c.other_prefix) {
      auto whole = merovane::testing::run(
          {"cmake", "--install", build_dir.string(), "--prefix", other.string()}, {},
          "/dev/null", 120s);
      ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
      other_files = everything_below(other);
      ASSERT_FALSE(other_files.empty());
    }
    std::vector<std::string> install = {"cmake", "--install", build_dir.string(), "--prefix",
                                        prefix.string()};
    std::string list = "install_manifest.txt";
    if (*c.component) {
      install.insert(install.end(), {"--component", c.component});
      list = fmt::format("install_manifest_{}.txt", c.component);
    }
    auto installed = merovane::testing::run(install, {}, "/dev/null", 120s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_FALSE(everything_below(prefix).empty());
    // The commands run from the source root, where the README's build directory is `build`,
    // with every list the build directory holds.
    const fs::path root = tmp.path() / "src";
    fs::create_directories(root / "build");
    for (const auto& e : fs::directory_iterator(build_dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("install_manifest")) fs::copy_file(e.path(), root / "build" / name);
    }
    const std::string manifest = merovane::testing::slurp(root / "build" / list);
    ASSERT_NE(manifest.find(prefix.string() + "/"), std::string::npos) << manifest;
    if (c.own_folder) {
      fs::create_directories(prefix / "share" / "keep");
      merovane::testing::write_text(prefix / "share" / "keep" / "mine", "x");
    }
    std::string script = block;
    script.replace(component_at + 1, component_end - component_at - 1,
                   std::string("component=") + c.set_to);
    script.replace(script.find(placeholder), placeholder.size(), "prefix='" + typed + "'\n");
    auto removed = merovane::testing::run(
        {"/bin/bash", "-euo", "pipefail", "-c", "cd '" + root.string() + "'\n" + script},
        {{"PATH", "/usr/bin:/bin"}}, "/dev/null", 60s);
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    ASSERT_TRUE(fs::is_directory(prefix));
    if (c.other_prefix) {
      EXPECT_EQ(everything_below(other), other_files);
    }
    if (*c.set_to || !c.other_prefix) {
      const std::set<std::string> kept =
          c.own_folder ? std::set<std::string>{"share", "share/keep", "share/keep/mine"}
                       : std::set<std::string>{};
      EXPECT_EQ(everything_below(prefix), kept);
    }
  }
}

}  // namespace
