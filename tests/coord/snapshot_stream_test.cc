// The snapshot stream's cadence and commands, in-process over a socket pair with periods chosen
// so that only the rule under test can produce the next frame (an hour-long period never
// elapses during a test).
#include "coord/snapshot_stream.h"

#include <sys/socket.h>

#include <regex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "tests/coord/coord_harness.h"
#include "tests/support/line_client.h"

namespace merovane::coord {
namespace {

using namespace std::chrono_literals;
using merovane::testing::LineClient;
namespace fs = std::filesystem;

std::uint64_t seq_of(const std::string& line) {
  static const std::regex re(R"re("seq":(\d+))re");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return 0;
  return std::stoull(m[1].str());
}

class SnapshotStreamTest : public ::testing::Test {
 protected:
  SnapshotStreamTest() {
    paths_ = core::paths::Paths{tmp_ / "c", tmp_ / "c/state", tmp_ / "c/logs", tmp_ / "c/run"};
    fs::create_directories(paths_.home);
  }
  ~SnapshotStreamTest() override {
    client_.reset();
    rt_.stop();
  }

  /// Starts one stream and returns the client's end.
  LineClient& connect(Timing timing) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto strand = asio::make_strand(rt_.executor());
    asio::local::stream_protocol::socket sock(strand);
    sock.assign(asio::local::stream_protocol(), sv[0]);
    asio::co_spawn(strand, stream_snapshots(std::move(sock), paths_, map_, timing),
                   asio::detached);
    client_ = std::make_unique<LineClient>(sv[1]);
    return *client_;
  }

  static Timing periods(Millis focused, Millis unfocused) {
    Timing t;
    t.snapshot_focused = focused;
    t.snapshot_unfocused = unfocused;
    return t;
  }

  testing::TempDir tmp_;
  core::paths::Paths paths_;
  Nudge nudge_;
  LiveMap map_{nudge_};
  testing::Runtime rt_;
  std::unique_ptr<LineClient> client_;
};

constexpr auto kLong = 10s;     // a frame that must come
constexpr auto kQuiet = 300ms;  // long enough to see a frame that must not come

TEST_F(SnapshotStreamTest, FocusedFromTheStartWithSequenceNumbers) {
  auto& c = connect(periods(20ms, 1h));
  for (std::uint64_t want = 1; want <= 3; ++want) {
    auto line = c.read_line(kLong);
    ASSERT_TRUE(line);
    EXPECT_EQ(seq_of(*line), want);
    EXPECT_EQ(line->rfind(R"({"t":"snapshot","schema":1,)", 0), 0u) << *line;
  }
}

TEST_F(SnapshotStreamTest, FocusOffKeepsTheOldDeadlineThenGoesSlow) {
  auto& c = connect(periods(200ms, 1h));
  ASSERT_TRUE(c.read_line(kLong));
  ASSERT_TRUE(c.send("{\"t\":\"focus\",\"on\":false}\n"));
  auto second = c.read_line(kLong);  // at the deadline set while focused
  ASSERT_TRUE(second);
  EXPECT_EQ(seq_of(*second), 2u);
  EXPECT_FALSE(c.read_line(kQuiet));  // then the slow cadence
  EXPECT_FALSE(c.closed());
}

TEST_F(SnapshotStreamTest, FocusOnWakesOnlyAnUnfocusedStream) {
  auto& c = connect(periods(1h, 1h));
  ASSERT_TRUE(c.read_line(kLong));
  // Already focused: nothing happens, nor for garbage of any kind.
  for (const char* line : {"{\"t\":\"focus\",\"on\":true}\n", "\n", "not json\n",
                           "{\"t\":\"zoom\",\"on\":true}\n", "{\"t\":\"focus\"}\r\n"}) {
    ASSERT_TRUE(c.send(line));
  }
  EXPECT_FALSE(c.read_line(kQuiet));
  ASSERT_TRUE(c.send("{\"t\":\"focus\",\"on\":false}\n"));
  EXPECT_FALSE(c.read_line(kQuiet));
  ASSERT_TRUE(c.send("{\"t\":\"focus\",\"on\":true}\r\n"));
  auto woken = c.read_line(kLong);
  ASSERT_TRUE(woken);
  EXPECT_EQ(seq_of(*woken), 2u);
  ASSERT_TRUE(c.send("{\"t\":\"focus\",\"on\":true}\n"));
  EXPECT_FALSE(c.read_line(kQuiet));
  EXPECT_FALSE(c.closed());
}

TEST_F(SnapshotStreamTest, ALineWithoutEndIsCutAtItsLimit) {
  auto& c = connect(periods(1h, 1h));
  ASSERT_TRUE(c.read_line(kLong));
  ASSERT_TRUE(c.send(std::string(kMaxClientLine, 'x')));
  EXPECT_FALSE(c.read_line(kQuiet));
  EXPECT_FALSE(c.closed());  // at the limit, still served
  c.send(std::string(16, 'x'));
  EXPECT_TRUE(c.drain_until_closed(kLong));
}

}  // namespace
}  // namespace merovane::coord
