#include "core/fs/file_lock.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/own_file.h"
#include "core/paths.h"
#include "core/state/ledger_file.h"
#include "core/state/runtime_state.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

/// A lock that is waited on never ends: the call runs on a thread of its own, left behind
/// (blocked for good) when it misses the deadline, so the test fails instead of hanging.
template <class T>
std::optional<T> within_deadline(std::function<T()> call) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

/// flock of another open of `path` without waiting: whether the lock is free now.
bool lock_is_free(const stdfs::path& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

enum class Standing { fifo, socket, directory, link_loop, link_to_file, link_to_elsewhere };

struct RefusalCase {
  const char* name;
  Standing standing;
  int code;
  const char* why;
};

const RefusalCase kRefusals[] = {
    {"fifo", Standing::fifo, EINVAL, "a FIFO, not a regular file"},
    {"socket", Standing::socket, EINVAL, "a socket, not a regular file"},
    {"directory", Standing::directory, EISDIR, "a directory, not a regular file"},
    {"link loop", Standing::link_loop, ELOOP, "a symbolic link, not followed"},
    {"link to a file", Standing::link_to_file, ELOOP, "a symbolic link, not followed"},
    {"link to elsewhere", Standing::link_to_elsewhere, ELOOP, "a symbolic link, not followed"},
};

class LockFile : public ::testing::Test {
 protected:
  void stand(const stdfs::path& at, Standing standing) {
    switch (standing) {
      case Standing::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Standing::socket: {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(at.native().size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, at.c_str(), at.native().size());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        break;
      }
      case Standing::directory:
        stdfs::create_directories(at);
        break;
      case Standing::link_loop:
        stdfs::create_symlink(at.filename(), at);
        break;
      case Standing::link_to_file:
        ASSERT_TRUE(write_file_atomic(dir_ / "real", ""));
        stdfs::create_symlink(dir_ / "real", at);
        break;
      case Standing::link_to_elsewhere:
        stdfs::create_symlink(elsewhere(), at);
        break;
    }
  }
  stdfs::path elsewhere() const { return dir_ / "made-through-a-link"; }

  merovane::testing::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
  sys::UniqueFd listener_;
};

TEST_F(LockFile, AnythingButARegularFileIsRefusedAtOnceNamingIt) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const stdfs::path lock = dir_ / (std::string(c.name) + ".lock");
    stand(lock, c.standing);
    auto refused = within_deadline<sys::SysResult<FileLock>>([lock] { return FileLock::acquire(lock); });
    ASSERT_TRUE(refused) << "the acquire waited on what stands there";
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().code, c.code);
    EXPECT_EQ(refused->error().text(), "open " + lock.string() + ": " + c.why);
    EXPECT_FALSE(stdfs::exists(elsewhere()));
  }
}

TEST_F(LockFile, ARegularFileIsMadeOwnerOnlyAndItsLockIsWaitedFor) {
  const stdfs::path lock = dir_ / "made" / "x.lock";
  const mode_t umask_before = ::umask(0);
  std::optional<sys::SysResult<FileLock>> first(FileLock::acquire(lock));
  ::umask(umask_before);
  ASSERT_TRUE(*first) << (*first).error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(lock_is_free(lock));
  const std::string held_by_us = "flock " + lock.string() + ": held by pid " + std::to_string(::getpid());

  // A second acquirer finds the lock held, says so, and waits: it gets the lock once the first
  // lets go, well before its bound. Its thread is left behind should it never return.
  struct Second {
    std::promise<std::string> waiting;
    std::promise<bool> held;
    std::promise<void> release;
  };
  auto second = std::make_shared<Second>();
  std::future<std::string> told = second->waiting.get_future();
  std::future<bool> got = second->held.get_future();
  std::thread([second, lock] {
    auto notice = [&](const sys::SysError& e) { second->waiting.set_value(e.text()); };
    auto held = FileLock::acquire(lock, 120s, LockNotice{notice});
    second->held.set_value(held.has_value());
    second->release.get_future().wait();
  }).detach();
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready) << "the second acquirer never waited";
  EXPECT_EQ(told.get(), held_by_us);
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout) << "granted while the first held it";
  first.reset();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the wait did not end at the release";
  EXPECT_TRUE(got.get());
  EXPECT_FALSE(lock_is_free(lock));

  // Past its bound a third gives up, naming the file and the holder.
  auto third = within_deadline<sys::SysResult<FileLock>>([lock] { return FileLock::acquire(lock, 200ms); });
  second->release.set_value();
  ASSERT_TRUE(third) << "the wait outlived its bound";
  ASSERT_FALSE(third->has_value());
  EXPECT_TRUE(FileLock::is_held(third->error()));
  EXPECT_EQ(third->error().text(), held_by_us + " - gave up after 0.2 s");
  EXPECT_TRUE(merovane::testing::eventually([&] { return lock_is_free(lock); }));
}

// The holder is looked up for what is told and nothing else: the lookup reads the machine's
// whole lock table (costly when a job holds thousands of locks), and a wait tries every 50 ms.
TEST_F(LockFile, AWaitLooksTheHolderUpOnlyForItsNoticeAndAtItsBound) {
  const stdfs::path lock = dir_ / "held.lock";
  std::optional<sys::SysResult<FileLock>> first(FileLock::acquire(lock));
  ASSERT_TRUE(*first) << (*first).error().text();
  const std::string held_by_us =
      "flock " + lock.string() + ": held by pid " + std::to_string(::getpid());
  int lookups = 0;
  HolderLookup counted = [&lookups](int fd) {
    ++lookups;
    return lock_holder(fd);
  };
  std::vector<std::string> told;
  int lookups_when_told = 0;
  auto say = [&](const sys::SysError& held) {
    told.push_back(held.text());
    lookups_when_told = lookups;
  };

  // Let go of before the notice is due: nothing is said, nobody is looked up.
  {
    LockWait wait(lock, 60s, LockNotice{say, 60s}, counted);
    ASSERT_FALSE(wait.attempt());
    ASSERT_FALSE(wait.attempt());
    first.reset();
    std::optional<sys::SysResult<FileLock>> got = wait.attempt();
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(lookups, 0);
  }

  // Held past the notice and the bound: told once, when due, and given up naming the holder,
  // one lookup each however many tries were made.
  first.emplace(FileLock::acquire(lock));
  ASSERT_TRUE(*first);
  const auto start = std::chrono::steady_clock::now();
  LockWait wait(lock, 400ms, LockNotice{say, 100ms}, counted);
  int tries = 1;
  std::optional<std::chrono::steady_clock::duration> told_after;
  std::optional<sys::SysResult<FileLock>> done;
  while (!(done = wait.attempt())) {
    if (!told.empty() && !told_after) told_after = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(wait.pause());
    ++tries;
  }
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().text(), held_by_us + " - gave up after 0.4 s");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], held_by_us);
  ASSERT_TRUE(told_after);
  EXPECT_GE(*told_after, 100ms) << "told before the wait lasted";
  EXPECT_EQ(lookups_when_told, 1);
  EXPECT_EQ(lookups, 2) << "in " << tries << " tries";
  EXPECT_GT(tries, 2);
}

// A caller that comes back late (a stalled thread, a timer that fires late) still says a notice
// that was due by the bound before it gives up. The clock jumps as far as such a stall does.
TEST_F(LockFile, ANoticeDueByTheBoundIsSaidBeforeTheWaitGivesUpHoweverLateTheTry) {
  const stdfs::path lock = dir_ / "stalled.lock";
  std::optional<sys::SysResult<FileLock>> first(FileLock::acquire(lock));
  ASSERT_TRUE(*first) << (*first).error().text();
  const std::string held_by_us =
      "flock " + lock.string() + ": held by pid " + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::chrono::milliseconds notice;
    std::vector<std::chrono::milliseconds> tries;  ///< the clock at each try, from the start
    std::vector<std::string> said;                 ///< in order
    int lookups;
  };
  const std::string told = "told: " + held_by_us;
  const std::string gave_up = "gave up: " + held_by_us + " - gave up after 0.4 s";
  const Case cases[] = {
      {"past the notice and the bound in one jump", 100ms, {0ms, 5s}, {told, gave_up}, 1},
      {"the first try already past both", 100ms, {5s}, {told, gave_up}, 1},
      {"past the notice, then past the bound", 100ms, {0ms, 150ms, 5s}, {told, gave_up}, 2},
      {"a notice due at the bound", 400ms, {0ms, 5s}, {told, gave_up}, 1},
      {"a notice due after the bound is never said", 401ms, {0ms, 5s}, {gave_up}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    int lookups = 0;
    std::vector<std::string> said;
    HolderLookup counted = [&lookups](int fd) {
      ++lookups;
      return lock_holder(fd);
    };
    LockNotice notice{[&said](const sys::SysError& held) { said.push_back("told: " + held.text()); },
                      c.notice};
    LockWait wait(lock, 400ms, notice, counted, [&now] { return now; });
    std::optional<sys::SysResult<FileLock>> done;
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      now = start + c.tries[i];
      done = wait.attempt();
      ASSERT_EQ(done.has_value(), i + 1 == c.tries.size()) << "at try " << i;
    }
    ASSERT_FALSE(*done);
    said.push_back("gave up: " + done->error().text());
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(lookups, c.lookups);
  }
}

TEST_F(LockFile, ALedgerRotationGoesOnWithoutALockItCannotUse) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const stdfs::path ledger = dir_ / (std::string(c.name) + ".jsonl");
    ASSERT_TRUE(write_file_atomic(ledger, std::string(64, 'x') + "\n"));
    stand(stdfs::path(ledger.string() + ".lock"), c.standing);
    auto rotated =
        within_deadline<sys::SysResult<void>>([ledger] { return incident::rotate_if_due(ledger, 10); });
    ASSERT_TRUE(rotated) << "the rotation waited on its lock file";
    EXPECT_TRUE(*rotated) << rotated->error().text();
    EXPECT_TRUE(stdfs::exists(ledger.string() + ".1"));
    EXPECT_FALSE(stdfs::exists(elsewhere()));
  }
}

// Every appender rotates: one that waited on a held lock would hold its caller (a daemon's
// request) for as long as the holder likes. The rotation is left to a later append.
TEST_F(LockFile, ALedgerRotationLeavesAHeldLockToALaterAppend) {
  const stdfs::path ledger = dir_ / "held.jsonl";
  ASSERT_TRUE(write_file_atomic(ledger, std::string(64, 'x') + "\n"));
  std::optional<sys::SysResult<FileLock>> holder(FileLock::acquire(stdfs::path(ledger.string() + ".lock")));
  ASSERT_TRUE(*holder);
  auto skipped = within_deadline<sys::SysResult<void>>([ledger] { return incident::rotate_if_due(ledger, 10); });
  ASSERT_TRUE(skipped) << "the rotation waited on a held lock";
  EXPECT_TRUE(*skipped);
  EXPECT_FALSE(stdfs::exists(ledger.string() + ".1"));
  holder.reset();
  EXPECT_TRUE(incident::rotate_if_due(ledger, 10));
  EXPECT_TRUE(stdfs::exists(ledger.string() + ".1"));
}

TEST_F(LockFile, ARuntimeChangeIsRefusedByALockItCannotUse) {
  paths::Paths paths;
  paths.home = dir_;
  stand(dir_ / "runtime.json.lock", Standing::fifo);
  auto changed = within_deadline<bool>([paths] {
    bool ran = false;
    auto r = state::with_runtime_locked(paths, [&](state::RuntimeState&) { ran = true; });
    return r.has_value() || ran;
  });
  ASSERT_TRUE(changed) << "the change waited on its lock file";
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(stdfs::exists(dir_ / "runtime.json"));
}

// The ledgers lie in the home, where a job of a local worker can reach them too: an append goes
// through nothing that stands under the ledger's name but a regular file, and never waits on it.
// Only a directory keeps the name; anything else loses it to a fresh file that takes the line.
TEST_F(LockFile, ALedgerAppendNeitherWaitsOnNorWritesThroughWhatStandsUnderItsName) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const stdfs::path ledger = dir_ / (std::string(c.name) + ".jsonl");
    stand(ledger, c.standing);
    const stdfs::path home = dir_;
    auto appended = within_deadline<bool>([home, ledger] {
      incident::ledger::append_line(home, ledger, "{\"line\":1}\n", 1 << 20);
      return true;
    });
    ASSERT_TRUE(appended) << "the append waited on what stands there";
    EXPECT_FALSE(stdfs::exists(elsewhere()));
    if (c.standing == Standing::link_to_file) {
      EXPECT_EQ(stdfs::file_size(dir_ / "real"), 0u);
    }
    if (c.standing == Standing::directory) {
      auto opened = open_append_file(ledger, paths::kHomeFileMode);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), "open " + ledger.string() + ": " + c.why);
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(ledger.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(merovane::testing::slurp(ledger), "{\"line\":1}\n");
  }
  // A regular file, and a missing one, take the line.
  const stdfs::path plain = dir_ / "plain.jsonl";
  incident::ledger::append_line(dir_, plain, "a\n", 1 << 20);
  incident::ledger::append_line(dir_, plain, "b\n", 1 << 20);
  EXPECT_EQ(merovane::testing::slurp(plain), "a\nb\n");
}

}  // namespace
}  // namespace merovane::core::fs
