#include "coord/snapshot_stream.h"

#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "coord/snapshot.h"
#include "core/log/log.h"
#include "proto/ui.h"

namespace merovane::coord {

namespace {

using asio::experimental::as_tuple;
using asio::local::stream_protocol;

/// What the two halves of one connection share; both run on the connection's strand.
struct StreamShared {
  explicit StreamShared(stream_protocol::socket s)
      : sock(std::move(s)), tick(sock.get_executor()), write_watch(sock.get_executor()) {}
  stream_protocol::socket sock;
  asio::steady_timer tick;
  asio::steady_timer write_watch;
  bool focused = true;
  /// A focus command turned the fast cadence on while the writer waited: frame at once.
  bool wake = false;
  bool done = false;

  void stop() {
    done = true;
    asio::error_code ec;
    sock.close(ec);
    tick.cancel();
    write_watch.cancel();
  }
};

void take_line(StreamShared& s, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto cmd = proto::ui::read_ui_cmd(line);
  if (!cmd) return;  // anything else is ignored
  if (cmd->on && !s.focused) {
    s.wake = true;
    s.tick.cancel();
  }
  s.focused = cmd->on;
}

asio::awaitable<void> read_commands(std::shared_ptr<StreamShared> s) {
  std::string pending;
  std::array<char, 8192> chunk{};
  while (!s->done) {
    auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(chunk),
                                                     as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      take_line(*s, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Without a bound a client that never ends its line grows this buffer for ever.
    if (pending.size() > kMaxClientLine) break;
  }
  s->stop();
}

asio::awaitable<void> write_frames(std::shared_ptr<StreamShared> s, core::paths::Paths paths,
                                   LiveMap* map, Timing timing) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t seq = 0;
  while (!s->done) {
    ++seq;
    auto frame = co_await build_snapshot(paths, *map, seq, timing.link_ages);
    if (s->done) break;
    std::string line = proto::ui::frame_json(frame);
    line.push_back('\n');

    // Lines that arrive during the write count after it: the cadence is the one in force now.
    const bool fast = s->focused;
    // A client that stopped reading would hold this write (and its frame) until the connection
    // broke; past the limit it is closed instead.
    s->write_watch.expires_after(timing.snapshot_write_limit);
    auto write = asio::async_write(s->sock, asio::buffer(line), as_tuple(asio::use_awaitable));
    auto watch = s->write_watch.async_wait(as_tuple(asio::use_awaitable));
    auto result = co_await (std::move(write) || std::move(watch));
    if (result.index() != 0) break;
    auto [wec, written] = std::get<0>(result);
    if (wec || written != line.size()) break;

    const auto deadline =
        Clock::now() + (fast ? timing.snapshot_focused : timing.snapshot_unfocused);
    while (!s->done && !s->wake && Clock::now() < deadline) {
      s->tick.expires_at(deadline);
      co_await s->tick.async_wait(as_tuple(asio::use_awaitable));
    }
    s->wake = false;
  }
  s->stop();
}

}  // namespace

asio::awaitable<void> stream_snapshots(stream_protocol::socket conn, core::paths::Paths paths,
                                       LiveMap& map, Timing timing) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = std::make_shared<StreamShared>(std::move(conn));
  auto reader = read_commands(shared);
  auto writer = write_frames(shared, std::move(paths), &map, timing);
  co_await (std::move(reader) && std::move(writer));
}

ConnectionTask snapshot_stream_task(asio::any_io_executor ex, Timing timing) {
  return [ex, timing](core::sys::UniqueFd fd, const core::paths::Paths& paths, LiveMap& map) {
    auto strand = asio::make_strand(ex);
    stream_protocol::socket sock(strand);
    asio::error_code ec;
    sock.assign(stream_protocol(), fd.get(), ec);
    if (ec) return;
    fd.release();
    asio::co_spawn(strand, stream_snapshots(std::move(sock), paths, map, timing),
                   core::telemetry::log_panics());
  };
}

}  // namespace merovane::coord
