#include "agent/jobs/spool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "core/log/capture.h"
#include "core/sys/unique_fd.h"
#include "tests/support/eventually.h"
#include "tests/support/job_spool.h"
#include "tests/support/same_bytes.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::eventually;

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

using testing::file_text;

TEST(Spool, CreateMakesDirectoriesAndTruncates) {
  testing::TempDir t;
  const fs::path p = t.path() / "jobs" / "j1" / "out.log";
  t.write("jobs/j1/out.log", "old bytes");
  auto s = testing::spool_at(p);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(file_text(p), "");
  EXPECT_EQ((*s)->written.load(), 0u);
  EXPECT_EQ((*s)->cap(), 268435456u);
  EXPECT_FALSE((*s)->ended());
  t.write("file", "x");
  EXPECT_FALSE(testing::spool_at(t.path() / "file" / "out.log").has_value());  // a file as parent
}

// A spool is made afresh over whatever stood under its name, and the file it made is the one it
// fills and reads while it runs, whatever the name leads to meanwhile.
TEST(Spool, CreatedAfreshOverWhatIsThereAndWrittenThroughItsOwnHandle) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& users_file);
  };
  const Case cases[] = {
      {"an old spool", [](const fs::path& f, const fs::path&) { testing::write_text(f, "old"); }},
      {"a FIFO nobody reads",
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a hard link to a user's file",
       [](const fs::path& f, const fs::path& u) { fs::create_hard_link(u, f); }},
      {"a link to a user's file", [](const fs::path& f, const fs::path& u) { fs::create_symlink(u, f); }},
      {"an empty directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    const fs::path users = t.write("users", "keep");
    const fs::path dir = t.mkdir("job");
    const fs::path p = dir / "out.log";
    c.plant(p, users);
    core::sys::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd);
    auto s = Spool::create_at(dirfd.get(), p);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(file_text(p), "");
    EXPECT_EQ(file_text(users), "keep");
    // The job replaces its spool with a link to the user's file: the spool does not follow.
    ASSERT_TRUE((*s)->append("first ").has_value());
    fs::rename(p, dir / "moved.log");
    fs::create_symlink(users, p);
    ASSERT_TRUE((*s)->append("second").has_value());
    EXPECT_EQ((*s)->read_at(0, 100).value(), "first second");
    EXPECT_EQ(file_text(dir / "moved.log"), "first second");
    EXPECT_EQ(file_text(users), "keep");
  }
}

// A tree under the name is the job's to size: a start never removes it in place (that held a
// pool thread for as long as the job made it take), it is told so and the tree stays as it was.
TEST(Spool, ADirectoryHoldingFilesIsNeverRemovedInPlace) {
  testing::TempDir t;
  const fs::path dir = t.mkdir("job");
  const fs::path p = dir / "out.log";
  for (int i = 0; i < 50; ++i) testing::write_text(p / std::to_string(i) / "in", "x");
  core::sys::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirfd);
  auto s = Spool::create_at(dirfd.get(), p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, Spool::kSpoolTreeError);
  EXPECT_NE(s.error().text().find("a directory holding files is in its place"), std::string::npos)
      << s.error().text();
  EXPECT_EQ(file_text(p / "49" / "in"), "x");
}

// The table keeps finished jobs for replay: their spools must not keep the files open.
TEST(Spool, AnEndedSpoolHoldsNoDescriptorAndStillReads) {
  testing::TempDir t;
  const fs::path p = t.path() / "out.log";
  auto holding = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(e.path(), ec) == p ? 1 : 0;
    }
    return n;
  };
  auto s = testing::spool_at(p).value();
  ASSERT_TRUE(s->append("running"));
  ASSERT_EQ(s->read_at(0, 100).value(), "running");
  EXPECT_GT(holding(), 0);  // a running spool keeps its writer and reader
  s->finish();
  EXPECT_EQ(holding(), 0);
  EXPECT_EQ(s->read_at(0, 100).value(), "running");
  EXPECT_EQ(s->read_at(3, 2).value(), "ni");
  EXPECT_EQ(holding(), 0);
}

TEST(Spool, CapIsExactAndWarnsOnce) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::uint64_t written;
    std::uint64_t dropped;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"under the cap", {3, 4}, 7, 0, 0},
      {"chunk crosses the cap", {6, 7}, 10, 3, 1},
      {"chunk ends at the cap", {4, 6}, 10, 0, 0},
      {"after the cap everything is dropped", {10, 1, 5, 2}, 10, 8, 1},
  };
  for (const auto& c : cases) {
    core::telemetry::ScopedCapture cap("trace");
    testing::TempDir t;
    auto s = testing::spool_at(t.path() / "out.log", 10).value();
    std::string offered;
    char next = 'a';
    for (std::size_t n : c.chunks) {
      std::string chunk(n, next++);
      offered += chunk;
      ASSERT_TRUE(s->append(chunk).has_value()) << c.name;
    }
    EXPECT_EQ(s->written.load(), c.written) << c.name;
    EXPECT_EQ(s->dropped.load(), c.dropped) << c.name;
    EXPECT_TRUE(testing::same_bytes(file_text(t.path() / "out.log"), offered.substr(0, c.written)))
        << c.name;
    EXPECT_EQ(count_lines(cap.lines(), "spool cap reached - further output is dropped and counted"),
              c.warnings)
        << c.name;
    EXPECT_FALSE(s->failed()) << c.name;
  }
}

TEST(Spool, ReadAtStaysWithinWhatIsStored) {
  testing::TempDir t;
  const fs::path p = t.path() / "out.log";
  auto s = testing::spool_at(p).value();
  EXPECT_EQ(s->read_at(0, 10).value(), "");
  ASSERT_TRUE(s->append("hello world").has_value());
  EXPECT_EQ(s->read_at(0, 5).value(), "hello");
  EXPECT_EQ(s->read_at(6, 100).value(), "world");
  EXPECT_EQ(s->read_at(11, 100).value(), "");
  // At `written` nothing is opened: a removed file is not noticed there.
  fs::remove(p);
  EXPECT_EQ(s->read_at(11, 5).value(), "");
  // The reader keeps its handle once opened.
  EXPECT_EQ(s->read_at(0, 2).value(), "he");
  auto fresh = Spool::open_existing(p);
  EXPECT_EQ(fresh->written.load(), 0u);
  EXPECT_EQ(fresh->read_at(0, 10).value(), "");
  EXPECT_TRUE(fresh->ended());
}

TEST(Spool, ReadIntoReusesTheBufferAndMatchesReadAt) {
  testing::TempDir t;
  const fs::path p = t.path() / "out.log";
  auto s = testing::spool_at(p).value();
  ASSERT_TRUE(s->append("hello world").has_value());
  auto text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  std::vector<std::uint8_t> buf(64, 'x');
  struct Case {
    std::uint64_t offset;
    std::size_t max;
    std::string want;
  } cases[] = {{0, 5, "hello"}, {6, 100, "world"}, {11, 100, ""}, {0, 11, "hello world"},
               {40, 3, ""}, {10, 1, "d"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(s->read_into(c.offset, c.max, buf).has_value()) << c.offset;
    EXPECT_EQ(text(buf), c.want) << c.offset << "+" << c.max;
    EXPECT_EQ(text(buf), s->read_at(c.offset, c.max).value()) << c.offset << "+" << c.max;
  }
  // A file cut shorter than what was stored is an error and leaves the buffer empty.
  fs::resize_file(p, 4);
  EXPECT_FALSE(s->read_into(0, 11, buf).has_value());
  EXPECT_TRUE(buf.empty());
  EXPECT_FALSE(s->read_at(0, 11).has_value());
}

TEST(Spool, OpenExistingCountsTheFileSize) {
  testing::TempDir t;
  t.write("j/out.log", "previous daemon's bytes");
  auto s = Spool::open_existing(t.path() / "j" / "out.log");
  EXPECT_EQ(s->written.load(), 23u);
  EXPECT_EQ(s->read_at(9, 100).value(), "daemon's bytes");
  EXPECT_TRUE(s->ended());
}

// A spool the daemon made keeps its file through its descriptor: a user's clean-up that removes
// the job's directory under the running job loses none of its output, and readers still get it
// after the end. The removal is told once.
TEST(Spool, ASpoolItMadeGoesOnThroughItsFileWhenTheNameIsRemoved) {
  struct Case {
    const char* name;
    int written_before;  // appends before the removal
  };
  for (const Case& c : {Case{"before the first write", 0}, Case{"while written", 1}}) {
    SCOPED_TRACE(c.name);
    core::telemetry::ScopedCapture cap("trace");
    testing::TempDir t;
    const fs::path p = t.path() / "out.log";
    auto s = testing::spool_at(p).value();
    std::string sent;
    for (int i = 0; i < c.written_before; ++i) {
      ASSERT_TRUE(s->append("b").has_value());
      sent += "b";
    }
    fs::remove(p);
    // Past the 65th write, which looks at the link count.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(s->append("x").has_value()) << i;
      sent += "x";
    }
    EXPECT_FALSE(fs::exists(p));  // never made again by name
    EXPECT_FALSE(s->failed());
    EXPECT_EQ(s->written.load(), sent.size());
    EXPECT_EQ(s->read_at(0, 1000).value(), sent);
    s->finish();
    EXPECT_EQ(s->read_at(0, 1000).value(), sent);
    EXPECT_EQ(count_lines(cap.lines(), "spool file removed while the job runs"), 1u);
    EXPECT_EQ(count_lines(cap.lines(), "spool append failed"), 0u);
  }
}

TEST(Spool, ASpoolOpenedByNameFailsWhenTheFileIsGone) {
  core::telemetry::ScopedCapture cap("trace");
  testing::TempDir t;
  const fs::path p = t.path() / "out.log";
  {
    // Removed before the first append: the append does not create it again.
    testing::write_text(p, "");
    auto s = std::make_shared<Spool>(p);
    fs::remove(p);
    EXPECT_FALSE(s->append("x").has_value());
    EXPECT_EQ(s->written.load(), 0u);
    EXPECT_FALSE(fs::exists(p));
  }
  {
    // Removed while open: the 65th write checks the link count.
    testing::write_text(p, "");
    auto s = std::make_shared<Spool>(p);
    ASSERT_TRUE(s->append("1").has_value());
    fs::remove(p);
    for (int i = 2; i <= 64; ++i) ASSERT_TRUE(s->append("x").has_value()) << i;
    auto failed = s->append("y");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text().find("spool file was unlinked"), std::string::npos);
    EXPECT_EQ(s->written.load(), 64u);
    s->mark_failed(failed.error());
    s->mark_failed(failed.error());
    EXPECT_TRUE(s->failed());
  }
  EXPECT_EQ(count_lines(cap.lines(), "spool append failed - draining the pipe"), 1u);
  // The line names why, not only that.
  EXPECT_EQ(count_lines(cap.lines(), "spool file was unlinked"), 1u);
}

/// A runtime for the asynchronous parts: runs until the fixture ends.
class SpoolAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  testing::TempDir t_;
};

asio::awaitable<void> wait_then_flag(std::shared_ptr<Spool> s, std::uint64_t offset,
                                     std::shared_ptr<std::atomic<bool>> woke) {
  co_await s->wait_beyond(offset);
  woke->store(true);
}

TEST_F(SpoolAsync, ReadersWakeForNewBytesAndForTheEnd) {
  auto s = testing::spool_at(t_.path() / "out.log").value();
  ASSERT_TRUE(s->append("abc").has_value());
  auto woke_at_once = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io_, wait_then_flag(s, 2, woke_at_once), asio::detached);
  EXPECT_TRUE(eventually([&] { return woke_at_once->load(); }));

  auto woke_by_bytes = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io_, wait_then_flag(s, 3, woke_by_bytes), asio::detached);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke_by_bytes->load());
  ASSERT_TRUE(s->append("d").has_value());
  EXPECT_TRUE(eventually([&] { return woke_by_bytes->load(); }));

  auto woke_by_end = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io_, wait_then_flag(s, 100, woke_by_end), asio::detached);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke_by_end->load());
  s->finish();
  EXPECT_TRUE(eventually([&] { return woke_by_end->load(); }));
  EXPECT_TRUE(s->ended());
}

TEST_F(SpoolAsync, PumpCopiesToTheEndAndFinishesTheSpool) {
  auto s = testing::spool_at(t_.path() / "out.log").value();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::sys::UniqueFd w(fds[1]);
  auto pump = OutputPump::start(io_.get_executor(), core::sys::UniqueFd(fds[0]), s);
  std::string sent;
  for (int i = 0; i < 50; ++i) {
    std::string chunk(3000, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), 3000);
    sent += chunk;
  }
  EXPECT_FALSE(pump->done());
  w.reset();
  ASSERT_TRUE(eventually([&] { return pump->done(); }));
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->written.load(), sent.size());
  EXPECT_TRUE(testing::same_bytes(file_text(t_.path() / "out.log"), sent));
}

// A pipe is spliced into the file and anything else is copied through memory; either way the
// file holds exactly the stream's bytes up to the cap and the rest is counted as dropped, also when
// the cap falls inside one pipe-full.
TEST_F(SpoolAsync, PumpStoresExactlyUpToTheCapFromAPipeOrASocket) {
  struct Case {
    const char* name;
    bool pipe;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {"pipe, under the cap", true, Spool::kCap},
      {"pipe, cap inside the stream", true, 100'001},
      {"socket, under the cap", false, Spool::kCap},
      {"socket, cap inside the stream", false, 100'001},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = t_.path() / ("out" + std::to_string(++index) + ".log");
    auto s = testing::spool_at(p, c.cap).value();
    int fds[2];
    if (c.pipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      std::swap(fds[0], fds[1]);
    }
    core::sys::UniqueFd w(fds[1]);
    auto pump = OutputPump::start(io_.get_executor(), core::sys::UniqueFd(fds[0]), s);
    std::string sent;
    for (int i = 0; i < 60; ++i) {
      std::string chunk(3000 + i, static_cast<char>('a' + i % 26));
      ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()),
                static_cast<ssize_t>(chunk.size()));
      sent += chunk;
    }
    w.reset();
    ASSERT_TRUE(eventually([&] { return pump->done(); }));
    const std::size_t kept = std::min<std::size_t>(sent.size(), c.cap);
    EXPECT_TRUE(s->ended());
    EXPECT_FALSE(s->failed());
    EXPECT_EQ(s->written.load(), kept);
    EXPECT_EQ(s->dropped.load(), sent.size() - kept);
    EXPECT_EQ(file_text(p), sent.substr(0, kept));
    EXPECT_EQ(s->read_at(kept - 10, 100).value(), sent.substr(kept - 10, 10));
  }
}

TEST_F(SpoolAsync, PumpDrainsWhenStoringFailsAndCanBeAborted) {
  core::telemetry::ScopedCapture cap("trace");
  // A spool whose file is opened by name, and is not there: every append fails.
  const fs::path p = t_.path() / "out.log";
  auto s = std::make_shared<Spool>(p);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::sys::UniqueFd w(fds[1]);
  auto pump = OutputPump::start(io_.get_executor(), core::sys::UniqueFd(fds[0]), s);
  // Far more than a pipe holds: the writes only finish because the pump keeps draining.
  std::string chunk(65536, 'z');
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(::write(w.get(), chunk.data(), chunk.size()), 65536) << i;
  }
  EXPECT_TRUE(eventually([&] { return s->failed(); }));
  EXPECT_EQ(s->written.load(), 0u);
  EXPECT_FALSE(pump->done());  // the write end is still open
  pump->abort();
  EXPECT_TRUE(eventually([&] { return pump->done(); }));
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(count_lines(cap.lines(), "spool append failed"), 1u);
}

}  // namespace
}  // namespace merovane::agent::jobs
