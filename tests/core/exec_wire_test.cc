#include "core/wire/exec_wire.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/wire/mux_basic.h"

namespace merovane::core::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// True once `pid` is fully gone: no process and no zombie of ours.
bool reaped(pid_t pid) {
  errno = 0;
  return ::kill(pid, 0) != 0 && errno == ESRCH && ::waitpid(pid, nullptr, WNOHANG) < 0;
}

TEST(ExecWire, MissingProgramIsAnIoErrorAndLeavesNoChild) {
  asio::io_context io;
  auto wire = ExecWire::spawn(io.get_executor(), "/nonexistent/merovaned", {"relay-stdio"});
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().kind, WireError::Kind::Io);
  EXPECT_EQ(wire.error().text(), "io: No such file or directory");
  EXPECT_LT(::waitpid(-1, nullptr, WNOHANG), 0);  // no child of ours is left
}

TEST(ExecWire, DropKillsAndReapsARunningChild) {
  asio::io_context io;
  auto wire = ExecWire::spawn(io.get_executor(), "sleep", {"30"});
  ASSERT_TRUE(wire) << wire.error().text();
  const pid_t pid = (*wire)->pid();
  EXPECT_EQ(::kill(pid, 0), 0);
  wire->reset();
  EXPECT_TRUE(reaped(pid));
}

TEST(ExecWire, ChildKilledFromOutsideIsReapedOnDrop) {
  asio::io_context io;
  auto wire = ExecWire::spawn(io.get_executor(), "sleep", {"30"});
  ASSERT_TRUE(wire);
  const pid_t pid = (*wire)->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  wire->reset();
  EXPECT_TRUE(reaped(pid));
}

asio::awaitable<void> read_all(ByteStream* stream, std::string* out) {
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    IoResult r = co_await stream->read_some(buf);
    if (r.ec || r.n == 0) break;
    out->append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

// Arguments go one by one with no shell between; envs are set on top of ours, replacing a
// variable of the same name.
TEST(ExecWire, ArgumentsAndEnvironment) {
  ::setenv("MEROVANE_WIRE_TEST_KEEP", "kept", 1);
  ::setenv("MEROVANE_HOME", "/old", 1);
  asio::io_context io;
  auto wire = ExecWire::spawn(
      io.get_executor(), "sh",
      {"-c", "printf '%s|%s|%s|%s' \"$0\" \"$MEROVANE_HOME\" \"$MEROVANE_WIRE_TEST_KEEP\" \"$1\"",
       "a b;c", "$(x)"},
      {{"MEROVANE_HOME", "/tmp/mv.home"}});
  ::unsetenv("MEROVANE_WIRE_TEST_KEEP");
  ::unsetenv("MEROVANE_HOME");
  ASSERT_TRUE(wire) << wire.error().text();
  std::string out;
  asio::co_spawn(io, read_all(wire->get(), &out), asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(out, "a b;c|/tmp/mv.home|kept|$(x)");
}

struct EchoCodec {
  using Message = std::string;
  static tl::expected<void, WireError> encode(const std::string& m, Bytes& out) {
    (void)proto::frame::encode(0, std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()), out);
    return {};
  }
  static tl::expected<std::string, WireError> decode(std::span<const std::uint8_t> p) {
    return std::string(p.begin(), p.end());
  }
};

asio::awaitable<void> echo_round(BasicMuxHandle<EchoCodec> handle,
                                 BasicIncomingChannels<EchoCodec>* in,
                                 std::vector<std::string>* got) {
  co_await handle.send_control("over the pipe");
  Bytes job(100000, 9);
  co_await handle.send_data(4, std::move(job));
  handle.reset();  // the child sees the end of its input, exits, and we read its end
  for (;;) {
    auto item = co_await in->control.receive();
    if (!item) break;
    got->push_back(*item ? **item : item->error().text());
  }
  std::size_t data = 0;
  for (;;) {
    auto item = co_await in->data.receive();
    if (!item) break;
    data += item->bytes.size();
  }
  got->push_back("data " + std::to_string(data));
}

// A real child (cat) echoes frames back through the multiplexer; when both tasks end the child is
// reaped, though the caller still holds its receivers.
TEST(ExecWire, MultiplexerRunsOverAChildAndReapsIt) {
  asio::io_context io;
  auto wire = ExecWire::spawn(io.get_executor(), "cat", {});
  ASSERT_TRUE(wire);
  const pid_t pid = (*wire)->pid();
  auto [handle, incoming] = mux::spawn_with<EchoCodec>(std::shared_ptr<ByteStream>(std::move(*wire)));
  std::vector<std::string> got;
  asio::co_spawn(io, echo_round(std::move(handle), &incoming, &got), asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(got, (std::vector<std::string>{"over the pipe", "peer closed the connection",
                                           "data 100000"}));
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace merovane::core::wire
