// One lane streaming 1 GiB through the multiplexer over a Unix socket pair, against a plain
// write/read loop of the same bytes over a socket pair in the same run (counter "ratio": plain
// time / multiplexer time, goal >= 0.8; "cpu_ratio" the same for the CPU time of the process,
// which a busy machine disturbs less); and the delay of control messages sent while the lane
// streams, next to the time one 64 KiB chunk takes in the plain loop of the same run:
// "written" is until our writer has put the message on the socket, "received" until the peer's
// consumer holds it, behind whatever data the peer had not yet taken ("received_p50_chunks" and
// "received_p99_chunks": that delay in plain chunk times, goals <= 1.5 and <= 3).
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <atomic>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "core/wire/asio_stream.h"
#include "core/wire/mux.h"

namespace {

using namespace merovane::core::wire;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kItem = 0x10000;

// Control messages are pings whose nonce is the index of their send time.
using Handle = MuxHandle;
using Incoming = IncomingChannels;
namespace ctl = merovane::proto::control;

// CPU seconds of the whole process (every thread), which a busy machine disturbs less than
// wall time: the multiplexer's cost is the CPU it burns on top of the plain copy.
double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
};

// The producer fills its chunk before every write, as the multiplexer's producer does (into a
// buffer the multiplexer gives back), so the ratio compares the carrying alone.
Run plain_run() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  const double cpu_start = cpu_now();
  auto start = Clock::now();
  std::thread reader([fd = sv[1]] {
    std::vector<char> buf(kItem);
    std::size_t got = 0;
    while (got < kTotal) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> chunk(kItem);
  for (std::size_t sent = 0; sent < kTotal;) {
    std::memset(chunk.data(), 'x', chunk.size());
    for (std::size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(sv[0], chunk.data() + off, chunk.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
    sent += chunk.size();
  }
  reader.join();
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), cpu_now() - cpu_start};
  ::close(sv[0]);
  ::close(sv[1]);
  return run;
}

asio::awaitable<void> produce(Handle h, std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += kItem) {
    std::vector<std::uint8_t> chunk = h.spare_buffer();
    chunk.resize(kItem);
    std::memset(chunk.data(), 'x', chunk.size());
    co_await h.send_data(1, std::move(chunk));
  }
}

// Notes the moment the last byte is in the consumer's hands: the multiplexer's time ends there.
asio::awaitable<void> consume(Incoming* in, std::size_t total, Clock::time_point* end,
                              std::atomic<bool>* done) {
  std::size_t got = 0;
  while (got < total) {
    auto item = co_await in->data.receive();
    if (!item) break;
    got += item->bytes.size();
    // Done with the bytes: the reader may fill the buffer again, as the producer fills the ones
    // its writer has sent.
    in->data.give_back(std::move(item->bytes));
  }
  *end = Clock::now();
  done->store(true);
}

// Send times of the pings, indexed by nonce; sized up front, as two threads use it.
constexpr std::size_t kMaxPings = 1 << 16;

struct Delays {
  std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(kMaxPings);
  std::size_t pings = 0;        // sent so far (the sending thread's count)
  std::vector<double> us;       // until the peer's consumer has it (includes the peer's backlog)
  std::vector<double> wire_us;  // until our writer has written it to the socket
  std::vector<double> chunk_us; // each write of a data chunk, waiting for socket room included
};

// The sending side's socket, noting when each control frame has been written whole. The writer
// hands a control frame over as one buffer with no separate header, a data chunk as a header
// beside its payload; either goes out in place when the socket has room, else through the loop.
class TimedStream : public SocketStream<Socket> {
 public:
  TimedStream(Socket s, Delays* d) : SocketStream(std::move(s)), delays_(d) {}

  std::optional<IoResult> write_now2(std::span<const std::uint8_t> head,
                                     std::span<const std::uint8_t> body) override {
    const auto start = Clock::now();
    begin(head, body);
    std::optional<IoResult> r = SocketStream::write_now2(head, body);
    if (r) written(*r, start);
    return r;
  }

  asio::awaitable<IoResult> write_some2(std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) override {
    const auto start = Clock::now();
    begin(head, body);
    IoResult r = co_await SocketStream::write_some2(head, body);
    written(r, start);
    co_return r;
  }

 private:
  // A control frame starts: note which ping it carries.
  void begin(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    if (delays_ && head.empty() && control_left_ == 0 && body.size() > 5 && body[4] == 0) {
      const auto ping = codec::decode_control(body.subspan(5));
      control_nonce_ = std::get<ctl::Ping>(ping.value()).nonce;
      control_left_ = body.size();
    }
  }

  void written(const IoResult& r, Clock::time_point start) {
    if (!delays_ || r.ec) return;
    if (control_left_ > 0) {
      control_left_ -= std::min(control_left_, r.n);
      if (control_left_ == 0) {
        delays_->wire_us.push_back(std::chrono::duration<double, std::micro>(
                                       Clock::now() - delays_->sent[control_nonce_])
                                       .count());
      }
    } else {
      delays_->chunk_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

  Delays* delays_;
  std::size_t control_left_ = 0;  // bytes of the control frame being written still to go
  std::uint64_t control_nonce_ = 0;
};

asio::awaitable<void> ping_while_streaming(Handle h, Delays* d, std::atomic<bool>* done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load() && d->pings < kMaxPings) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    d->sent[d->pings] = Clock::now();
    ctl::Control ping(ctl::Ping{.nonce = d->pings, .ts_ms = 0});
    ++d->pings;
    co_await h.send_control(std::move(ping));
  }
}

asio::awaitable<void> collect_pings(Incoming* in, Delays* d) {
  for (;;) {
    auto item = co_await in->control.receive();
    if (!item || !*item) break;
    const auto* ping = std::get_if<ctl::Ping>(&**item);
    if (!ping) continue;
    d->us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - d->sent[ping->nonce]).count());
  }
}

// Both ends multiplexed, each on its own thread, as the two ends of a link are. The time runs
// from the first chunk sent to the last byte taken by the consumer.
Run mux_run(Delays* delays) {
  asio::io_context a, b;
  Socket sa(a), sb(b);
  {
    asio::io_context tmp;
    Socket x(tmp), y(tmp);
    asio::local::connect_pair(x, y);
    sa.assign(asio::local::stream_protocol(), x.release());
    sb.assign(asio::local::stream_protocol(), y.release());
  }
  auto [ha, ina] = mux::spawn(std::make_shared<TimedStream>(std::move(sa), delays));
  auto [hb, inb] = mux::spawn(std::make_shared<SocketStream<Socket>>(std::move(sb)));
  std::atomic<bool> done{false};
  Clock::time_point end{};
  const double cpu_start = cpu_now();
  auto start = Clock::now();
  asio::co_spawn(a, produce(ha, kTotal), asio::detached);
  if (delays) asio::co_spawn(a, ping_while_streaming(ha, delays, &done), asio::detached);
  asio::co_spawn(b, consume(&inb, kTotal, &end, &done), asio::detached);
  if (delays) asio::co_spawn(b, collect_pings(&inb, delays), asio::detached);
  std::thread tb([&b, &done] {
    while (!done.load()) b.run_for(std::chrono::milliseconds(50));
  });
  while (!done.load()) a.run_for(std::chrono::milliseconds(50));
  tb.join();
  const Run run{std::chrono::duration<double>(end - start).count(), cpu_now() - cpu_start};
  ha.reset();
  hb.reset();
  ina.control.close();
  ina.data.close();
  inb.control.close();
  inb.data.close();
  a.run_for(std::chrono::milliseconds(200));
  b.run_for(std::chrono::milliseconds(200));
  return run;
}

void BM_MuxStream1GiB(benchmark::State& state) {
  // The best of three interleaved runs of each, so that a busy machine disturbs the ratio less.
  double plain = 1e9, muxed = 1e9, plain_cpu = 1e9, mux_cpu = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const Run p = plain_run();
      const Run m = mux_run(nullptr);
      plain = std::min(plain, p.seconds);
      muxed = std::min(muxed, m.seconds);
      plain_cpu = std::min(plain_cpu, p.cpu);
      mux_cpu = std::min(mux_cpu, m.cpu);
    }
    state.SetIterationTime(muxed);
  }
  state.counters["plain_GiBps"] = 1.0 / plain;
  state.counters["mux_GiBps"] = 1.0 / muxed;
  state.counters["ratio"] = plain / muxed;
  // CPU seconds per GiB of each, and the plain copy's share of the multiplexer's.
  state.counters["plain_cpu_s"] = plain_cpu;
  state.counters["mux_cpu_s"] = mux_cpu;
  state.counters["cpu_ratio"] = plain_cpu / mux_cpu;
}
BENCHMARK(BM_MuxStream1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ControlDelayWhileStreaming(benchmark::State& state) {
  Delays d;
  double plain = 0;
  for (auto _ : state) {
    plain = plain_run().seconds;
    d = {};
    state.SetIterationTime(mux_run(&d).seconds);
  }
  const double chunk_us = plain / (kTotal / kItem) * 1e6;
  state.counters["pings"] = static_cast<double>(d.wire_us.size());
  state.counters["pings_received"] = static_cast<double>(d.us.size());
  state.counters["plain_chunk_us"] = chunk_us;
  auto report = [&state](std::vector<double>& v, const char* name) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
    state.counters[std::string(name) + "_p99_us"] = v[v.size() * 99 / 100];
    state.counters[std::string(name) + "_max_us"] = v.back();
  };
  report(d.wire_us, "written");
  report(d.us, "received");
  report(d.chunk_us, "chunk_write");
  // The goal as the same run measured it: the delay as received, in plain chunk times.
  if (chunk_us > 0 && !d.us.empty()) {
    state.counters["received_p50_chunks"] = state.counters["received_p50_us"] / chunk_us;
    state.counters["received_p99_chunks"] = state.counters["received_p99_us"] / chunk_us;
  }
}
BENCHMARK(BM_ControlDelayWhileStreaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
