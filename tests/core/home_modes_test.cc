// Whichever writer makes the home first, the home and its directories are 0700 and every file
// made in them 0600, under the usual umask 022.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/config/config_writer.h"
#include "core/paths.h"
#include "core/roster/roster.h"
#include "core/state/incident.h"
#include "core/state/runtime_state.h"
#include "core/state/switch_state.h"
#include "core/wire/trust_store.h"
#include "tests/support/temp_dir.h"

namespace merovane::core {
namespace {

namespace fs = std::filesystem;

/// The mode bits of `p`, or -1 when it is missing.
int mode_of(const fs::path& p) {
  // `lstat` does not follow a symbolic link, so a link in place of a file would be reported with
  // its own mode. The mask keeps the set-id and sticky bits besides the permissions, so a stray
  // one fails the comparison too.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the umask for one scope. The umask belongs to the whole process, so the destructor puts the
// old one back even when an ASSERT leaves the test early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(HomeModesTest, EveryWriterMakesAnOwnerOnlyHome) {
  struct Case {
    const char* what;
    // An ASSERT inside one of these functions returns from that function alone; the mode checks
    // after the call still run.
    std::function<void(const paths::Paths&)> write;
    std::vector<std::string> files;  // under the home
  };
  const std::vector<Case> cases = {
      {"switch state",
       [](const paths::Paths& p) {
         ASSERT_TRUE(state::save_switch_state(p, state::SwitchState{}));
       },
       {"state.json"}},
      {"runtime state",
       [](const paths::Paths& p) {
         ASSERT_TRUE(state::with_runtime_locked(p, [](state::RuntimeState&) {}));
       },
       {"runtime.json", "runtime.json.lock"}},
      {"incident",
       [](const paths::Paths& p) {
         incident::append(p, incident::daemon_serving_again("w1"));
       },
       {"incidents.jsonl"}},
      {"pins",
       [](const paths::Paths& p) {
         wire::TrustStore store;
         store.pin("w1", "ssh-ed25519 AAAA");
         ASSERT_TRUE(store.save(p));
       },
       {"known_hosts"}},
      {"members book",
       [](const paths::Paths& p) {
         roster::Book book;
         ASSERT_TRUE(book.add("alice", "0123456789abcdef"));
         ASSERT_TRUE(roster::save_book(p.home, book));
       },
       {"members.toml"}},
      {"configuration",
       [](const paths::Paths& p) {
         ASSERT_TRUE(paths::make_home_dirs(p.home) == std::error_code{});
         ASSERT_TRUE(config::replace_config_text(p.config_toml(), "schema = 1\n"));
       },
       {"config.toml"}},
  };
  // Under 022 a plain mkdir with 0777 gives 0755 and a plain open with 0666 gives 0644. The
  // expected 0700 and 0600 therefore have to come from the writers themselves.
  UmaskScope mask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so each writer is the first to make the home.
    merovane::testing::TempDir dir;
    // Two levels missing: every directory made on the way is the owner's too.
    const fs::path home = dir.path() / "made" / "home";
    const paths::Paths p{home, home / "state", home / "logs", home / "run"};
    c.write(p);
    EXPECT_EQ(mode_of(dir.path() / "made"), 0700);
    EXPECT_EQ(mode_of(home), 0700);
    for (const auto& name : c.files) EXPECT_EQ(mode_of(home / name), 0600) << name;
  }
}

// An existing directory keeps its 0755 while a new one inside it gets 0700, here with a trailing
// slash in its path. The functions return an error code, so EXPECT_FALSE means success.
TEST(HomeModesTest, MakeHomeDirsLeavesWhatExistsAndRefusesAFileInTheWay) {
  UmaskScope mask(022);
  merovane::testing::TempDir dir;
  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  EXPECT_FALSE(paths::make_home_dirs(dir.path() / "open"));
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755);
  EXPECT_FALSE(paths::make_home_dirs(dir.path() / "open" / "inner/"));
  EXPECT_EQ(mode_of(dir.path() / "open" / "inner"), 0700);

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(paths::make_home_dirs(dir.path() / "file"), std::errc::not_a_directory);
  EXPECT_TRUE(paths::make_home_dirs(dir.path() / "file" / "below"));
}

TEST(HomeModesTest, KeepHomePrivateNarrowsTheMaskAndReturnsTheOldOne) {
  UmaskScope mask(022);
  EXPECT_EQ(paths::keep_home_private(), mode_t{022});
  // The mask can be read only by setting it: this returns the 077 left by the call above and goes
  // back to 022.
  EXPECT_EQ(::umask(022), mode_t{077});
  ::umask(002);
  // A second starting mask shows that the value returned is the one really in force, not a fixed
  // 022.
  EXPECT_EQ(paths::keep_home_private(), mode_t{002});
  EXPECT_EQ(::umask(022), mode_t{077});
}

}  // namespace
}  // namespace merovane::core
