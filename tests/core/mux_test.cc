// The multiplexer's mechanics with a codec of plain text messages, over a recording stream and
// over a real socket pair.
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "core/wire/asio_stream.h"
#include "core/wire/codec.h"
#include "core/wire/mux_basic.h"

namespace merovane::core::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Messages are texts; "\xc1..." payloads do not decode, and a message beginning "!unencodable"
// does not encode.
struct TextCodec {
  using Message = std::string;
  static tl::expected<void, WireError> encode(const std::string& m, Bytes& out) {
    if (m.starts_with("!unencodable")) return tl::unexpected(WireError::encode("forced"));
    auto ok = proto::frame::encode(0, std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()), out);
    if (!ok) return tl::unexpected(WireError::from_frame(ok.error()));
    return {};
  }
  static tl::expected<std::string, WireError> decode(std::span<const std::uint8_t> p) {
    if (!p.empty() && p[0] == 0xc1) return tl::unexpected(WireError::decode("wrong msgpack marker Reserved"));
    return std::string(p.begin(), p.end());
  }
};

using Handle = BasicMuxHandle<TextCodec>;
using Incoming = BasicIncomingChannels<TextCodec>;
using ControlItem = Incoming::ControlItem;

// Records every write and flush; a write can be held until the test lets it go; reads come from
// a queue the test fills, and close() fails a pending read.
class FakeStream : public ByteStream {
 public:
  explicit FakeStream(asio::any_io_executor ex) : ex_(ex) {}

  struct Op {
    bool flush = false;
    Bytes bytes;
  };
  std::vector<Op> ops;
  std::size_t hold_write = SIZE_MAX;  // the index of the write to hold
  AsyncEvent release;
  std::error_code write_error;
  bool closed = false, write_closed = false, read_closed = false;
  AsyncQueue<Bytes> reads{1000};
  /// A read that asks for two buffers fills both, as a socket does; else only the first.
  bool scatter = true;
  /// No read returns more than this, however much is queued: cuts a stream into pieces without
  /// queueing each piece on its own.
  std::size_t max_read = SIZE_MAX;

  asio::any_io_executor executor() override { return ex_; }
  // Each chunk queued in `reads` arrives in reads of at most the room given.
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override {
    const std::span<std::uint8_t> none;
    IoResult r = co_await read_some2(buf, none);
    co_return r;
  }
  asio::awaitable<IoResult> read_some2(std::span<std::uint8_t> head,
                                       std::span<std::uint8_t> body) override {
    if (!scatter && !head.empty()) body = {};
    if (head.empty()) std::swap(head, body);
    if (at_ == unread_.size()) {
      auto chunk = co_await reads.receive();
      // Senders closed: the end of the stream; close(): a failed read.
      if (!chunk && !closed) co_return IoResult{{}, 0};
      if (!chunk) co_return IoResult{std::make_error_code(std::errc::operation_canceled), 0};
      unread_ = std::move(*chunk);
      at_ = 0;
    }
    std::size_t n = 0;
    const std::size_t limit = std::min(unread_.size() - at_, max_read);
    for (std::span<std::uint8_t> to : {head, body}) {
      const std::size_t k = std::min(to.size(), limit - n);
      std::copy_n(unread_.begin() + static_cast<std::ptrdiff_t>(at_ + n), k, to.begin());
      n += k;
    }
    at_ += n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override {
    if (writes_++ == hold_write) co_await release.wait();
    if (write_error) co_return IoResult{write_error, 0};
    ops.push_back({false, Bytes(buf.begin(), buf.end())});
    co_return IoResult{{}, buf.size()};
  }
  asio::awaitable<IoResult> write_some2(std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) override {
    Bytes joined(head.begin(), head.end());
    joined.insert(joined.end(), body.begin(), body.end());
    IoResult r = co_await write_some(joined);
    co_return r;
  }
  asio::awaitable<std::error_code> flush() override {
    ops.push_back({true, {}});
    co_return std::error_code{};
  }
  void close_write() override { write_closed = true; }
  void close_read() override { read_closed = true; }
  void close() override {
    closed = true;
    reads.close_receiver();
  }

  // "c:<text>" for a control frame, "<lane>:<size>" for a data frame, "F" for a flush.
  std::vector<std::string> script() const {
    std::vector<std::string> out;
    for (const auto& op : ops) {
      if (op.flush) {
        out.push_back("F");
        continue;
      }
      proto::frame::FrameDecoder d;
      EXPECT_TRUE(d.push(op.bytes));
      auto f = d.next_frame();
      EXPECT_TRUE(f && *f) << "each write is one whole frame";
      if (!f || !*f) continue;
      const auto& fr = **f;
      out.push_back(fr.lane == 0 ? "c:" + std::string(fr.payload.begin(), fr.payload.end())
                                 : std::to_string(fr.lane) + ":" + std::to_string(fr.payload.size()));
    }
    return out;
  }

 private:
  asio::any_io_executor ex_;
  std::size_t writes_ = 0;
  Bytes unread_;  // the chunk being read
  std::size_t at_ = 0;  // how much of it was read
};

Bytes frame_bytes(std::uint8_t lane, const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(proto::frame::encode(lane, payload, out));
  return out;
}
Bytes text_frame(const std::string& s) { return frame_bytes(0, Bytes(s.begin(), s.end())); }

// Coroutines that record their outcome where the test can see it.
asio::awaitable<void> send_control(Handle h, std::string m, int* done) {
  auto r = co_await h.send_control(std::move(m));
  *done = r ? 1 : -1;
}
asio::awaitable<void> send_data(Handle h, std::uint8_t lane, Bytes b, int* done) {
  auto r = co_await h.send_data(lane, std::move(b));
  *done = r ? 1 : -1;
}
asio::awaitable<void> send_data_error(Handle h, std::uint8_t lane, std::string* text) {
  Bytes one(1, 1);
  auto r = co_await h.send_data(lane, std::move(one));
  if (r) {
    *text = "ok";
  } else {
    *text = r.error().text();
  }
}
// A data barrier: 1 when it passed, -1 when it ended early; what the stream held at that moment.
asio::awaitable<void> await_barrier(Handle h, const FakeStream* s, int* done,
                                    std::vector<std::string>* written) {
  bool passed = co_await h.data_barrier();
  *done = passed ? 1 : -1;
  *written = s->script();
}
// The barrier raced against a short deadline: 1 when the barrier won, 2 when the deadline did.
asio::awaitable<void> barrier_or_deadline(Handle h, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, std::chrono::milliseconds(20));
  auto first = co_await (h.data_barrier() || deadline.async_wait(asio::use_awaitable));
  *winner = first.index() == 0 ? 1 : 2;
}
template <class In>
asio::awaitable<void> drain_control(In* in, std::vector<std::string>* got) {
  for (;;) {
    auto item = co_await in->control.receive();
    if (!item) break;
    got->push_back(*item ? "m:" + **item : "e:" + item->error().text());
  }
  got->push_back("end");
}
template <class In>
asio::awaitable<void> drain_data(In* in, std::vector<DataItem>* got, bool* ended) {
  for (;;) {
    auto item = co_await in->data.receive();
    if (!item) break;
    got->push_back(std::move(*item));
  }
  *ended = true;
}

// The same, keeping a copy of each item and handing its buffer back scribbled over, so that a
// payload read into a reused buffer shows any byte the reader failed to overwrite.
template <class In>
asio::awaitable<void> drain_data_giving_back(In* in, std::vector<DataItem>* got, bool* ended) {
  for (;;) {
    auto item = co_await in->data.receive();
    if (!item) break;
    got->push_back(*item);
    std::fill(item->bytes.begin(), item->bytes.end(), std::uint8_t{0xEE});
    item->bytes.resize(item->bytes.capacity(), std::uint8_t{0xEE});
    in->data.give_back(std::move(item->bytes));
  }
  *ended = true;
}

class MuxTest : public ::testing::Test {
 protected:
  void start() {
    stream = std::make_shared<FakeStream>(io.get_executor());
    auto [h, in] = mux::spawn_with<TextCodec>(stream);
    handle = std::move(h);
    incoming = std::move(in);
  }
  // Ends whatever still runs, so no task is left waiting when the io_context goes.
  void TearDown() override {
    if (!stream) return;
    stream->hold_write = SIZE_MAX;
    stream->release.notify();
    stream->close();
    handle.reset();
    incoming.control.close();
    incoming.data.close();
    run();
  }
  void run(std::chrono::seconds bound = std::chrono::seconds(5)) {
    io.restart();
    io.run_for(bound);  // returns as soon as nothing is left to do
  }
  void poll() {
    io.restart();
    io.poll();
  }
  int spawn_control(const std::string& m) {
    results.push_back(0);
    asio::co_spawn(io, send_control(handle, m, &results.back()), asio::detached);
    return static_cast<int>(results.size() - 1);
  }
  int spawn_data(std::uint8_t lane, Bytes b) {
    results.push_back(0);
    asio::co_spawn(io, send_data(handle, lane, std::move(b), &results.back()), asio::detached);
    return static_cast<int>(results.size() - 1);
  }

  asio::io_context io;
  std::shared_ptr<FakeStream> stream;
  Handle handle;
  Incoming incoming;
  std::deque<int> results;  // stable addresses
};

TEST_F(MuxTest, ControlMessageGoesBetweenChunksAndOneFlushPerItem) {
  start();
  stream->hold_write = 0;  // hold the first chunk's write
  spawn_data(3, Bytes(150000, 7));
  poll();
  ASSERT_TRUE(stream->ops.empty());
  spawn_control("ping");
  poll();
  const std::uint64_t ping_mark = handle.control_queued();
  EXPECT_FALSE(handle.control_gone(ping_mark));
  stream->release.notify();
  poll();
  EXPECT_EQ(stream->script(),
            (std::vector<std::string>{"3:65536", "c:ping", "3:65536", "3:18928", "F"}));
  // Gone, though it went between the chunks of an item.
  EXPECT_TRUE(handle.control_gone(ping_mark));
}

TEST_F(MuxTest, WaitingControlMessagesGoBeforeData) {
  start();
  stream->hold_write = 0;
  spawn_control("first");
  poll();
  spawn_data(5, Bytes(10, 1));
  spawn_control("a");
  spawn_control("b");
  poll();
  stream->release.notify();
  poll();
  EXPECT_EQ(stream->script(), (std::vector<std::string>{"c:first", "F", "c:a", "F", "c:b", "F",
                                                        "5:10", "F"}));
}

TEST_F(MuxTest, ChunkSizes) {
  start();
  spawn_data(1, Bytes(65536, 1));
  poll();
  spawn_data(2, Bytes(65537, 1));
  poll();
  spawn_data(4, Bytes{});
  poll();
  EXPECT_EQ(stream->script(),
            (std::vector<std::string>{"1:65536", "F", "2:65536", "2:1", "F", "F"}));
}

TEST_F(MuxTest, ReservedLanesAreRefusedToTheCaller) {
  start();
  std::string lane0, lane255;
  asio::co_spawn(io, send_data_error(handle, 0, &lane0), asio::detached);
  asio::co_spawn(io, send_data_error(handle, 255, &lane255), asio::detached);
  poll();
  EXPECT_EQ(lane0, "control encode failed: lane 0 carries control messages only");
  EXPECT_EQ(lane255, "frame error: lane 255 is reserved");
  // The writer is unharmed.
  int i = spawn_control("still here");
  poll();
  EXPECT_EQ(results[i], 1);
  EXPECT_EQ(stream->script(), (std::vector<std::string>{"c:still here", "F"}));
}

/// Whether a captured line is the writer's ERROR line for a message of `bytes`.
bool unencodable_line(const std::vector<std::string>& lines, std::string_view tag,
                      std::uint64_t bytes) {
  const std::string want_tag = fmt::format("\"tag\":\"{}\"", tag);
  const std::string want_bytes = fmt::format("\"bytes\":{}", bytes);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("\"ERROR\"") != std::string::npos &&
           l.find("control message cannot be encoded - not sent") != std::string::npos &&
           l.find(want_tag) != std::string::npos && l.find(want_bytes) != std::string::npos;
  });
}

TEST_F(MuxTest, AControlMessageThatCannotBeEncodedIsLoggedAndDroppedAndTheConnectionGoesOn) {
  struct Case {
    std::string name;
    std::string message;
    std::uint64_t bytes;  ///< the frame length the log line names; 0 when the codec failed
  };
  const std::vector<Case> cases = {
      {"one byte past the largest frame", std::string(proto::frame::kMaxPayload + 1, 'x'),
       proto::frame::kMaxFrameLen + 1},
      {"a codec failure", "!unencodable", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    telemetry::ScopedCapture cap("merovane_core=trace", /*json=*/true);
    start();
    std::vector<std::string> got;
    asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
    spawn_control(std::string(proto::frame::kMaxPayload, 'x'));  // the largest payload: fine
    poll();
    const int bad = spawn_control(k.message);
    poll();
    const int after = spawn_control("late");
    poll();
    EXPECT_EQ(results[bad], 1);  // it was queued: the writer judges it
    EXPECT_EQ(results[after], 1);
    // Nothing of the bad message went out; the next one did, and the stream is whole.
    std::vector<std::string> frames = stream->script();
    std::erase(frames, "F");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "c:late");
    EXPECT_FALSE(stream->closed);
    EXPECT_TRUE(got.empty());  // the reading side saw no end
    EXPECT_TRUE(unencodable_line(cap.lines(), "control", k.bytes)) << ::testing::PrintToString(cap.lines());
    TearDown();
    results.clear();
  }
}

TEST(MuxControlCodec, AHeartbeatPastOneFrameIsLoggedByItsTagAndThePingAfterItGoesOut) {
  telemetry::ScopedCapture cap("merovane_core=trace", /*json=*/true);
  asio::io_context io;
  auto stream = std::make_shared<FakeStream>(io.get_executor());
  auto [handle, incoming] = mux::spawn_with<codec::ControlCodec>(stream);
  proto::control::Heartbeat beat;
  beat.reasons.push_back(std::string(proto::frame::kMaxPayload, 'r'));
  proto::control::Ping ping;
  ping.nonce = 9;
  std::vector<int> sent;
  auto send_both = [](BasicMuxHandle<codec::ControlCodec> h, proto::control::Control first,
                      proto::control::Control second,
                      std::vector<int>* out) -> asio::awaitable<void> {
    out->push_back((co_await h.send_control(std::move(first))).has_value() ? 1 : 0);
    out->push_back((co_await h.send_control(std::move(second))).has_value() ? 1 : 0);
  };
  asio::co_spawn(io, send_both(handle, beat, ping, &sent), asio::detached);
  io.poll();
  EXPECT_EQ(sent, (std::vector<int>{1, 1}));
  // One frame: the ping.
  std::vector<Bytes> writes;
  for (const auto& op : stream->ops) {
    if (!op.flush) writes.push_back(op.bytes);
  }
  ASSERT_EQ(writes.size(), 1u);
  proto::frame::FrameDecoder d;
  ASSERT_TRUE(d.push(writes[0]));
  auto frame = d.next_frame();
  ASSERT_TRUE(frame && *frame);
  auto decoded = codec::decode_control((*frame)->payload);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(std::holds_alternative<proto::control::Ping>(*decoded));
  EXPECT_FALSE(stream->closed);
  const std::vector<std::string> lines = cap.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("control message cannot be encoded - not sent") != std::string::npos &&
           l.find("\"tag\":\"heartbeat\"") != std::string::npos &&
           l.find("\"bytes\":10") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  handle.reset();
  incoming.control.close();
  incoming.data.close();
  stream->close();
  io.restart();
  io.run_for(std::chrono::seconds(5));
}

TEST_F(MuxTest, WriteErrorEndsTheConnectionOnBothSides) {
  // A write refused because the peer's reading end is gone is the peer closing, as its end of
  // stream would be; any other write error is an io fault.
  struct Case {
    std::errc error;
    std::string last;
  };
  const Case cases[] = {
      {std::errc::io_error, "e:io: Input/output error"},
      {std::errc::broken_pipe, "e:peer closed the connection"},
      {std::errc::connection_reset, "e:peer closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    start();
    stream->write_error = std::make_error_code(c.error);
    std::vector<std::string> got;
    std::vector<DataItem> data;
    bool data_ended = false;
    asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
    asio::co_spawn(io, drain_data(&incoming, &data, &data_ended), asio::detached);
    spawn_data(1, Bytes{1, 2, 3});
    run();
    EXPECT_EQ(got, (std::vector<std::string>{c.last, "end"}));
    EXPECT_TRUE(data_ended);
    int after = spawn_data(1, Bytes{4});
    poll();
    EXPECT_EQ(results[after], -1);
  }
}

TEST_F(MuxTest, DroppingTheHandleSendsWhatIsQueuedThenEnds) {
  start();
  stream->hold_write = 0;
  spawn_data(1, Bytes(100, 1));
  poll();
  spawn_data(2, Bytes(200, 2));
  spawn_data(3, Bytes(300, 3));
  spawn_control("bye");
  poll();
  handle.reset();
  stream->release.notify();
  poll();
  EXPECT_EQ(stream->script(),
            (std::vector<std::string>{"1:100", "F", "c:bye", "F", "2:200", "F", "3:300", "F"}));
  EXPECT_TRUE(stream->write_closed);
  EXPECT_FALSE(stream->closed);
}

TEST_F(MuxTest, OutgoingBackPressureAtQueueSizes) {
  start();
  stream->hold_write = 0;  // the writer takes one item and stays in its write
  for (int i = 0; i < 20; ++i) spawn_data(1, Bytes{1});
  poll();
  int done = 0;
  for (int r : results) done += r == 1;
  EXPECT_EQ(done, 1 + 16);
  results.clear();
  for (int i = 0; i < 1030; ++i) spawn_control("c");
  poll();
  done = 0;
  for (int r : results) done += r == 1;
  EXPECT_EQ(done, 1024);
  // Let everything through so the waiting senders finish.
  stream->release.notify();
  poll();
  done = 0;
  for (int r : results) done += r == 1;
  EXPECT_EQ(done, 1030);
}

TEST_F(MuxTest, IncomingBackPressureAtQueueSizes) {
  start();
  Bytes bytes;
  for (int i = 0; i < 100; ++i) {
    Bytes f = frame_bytes(7, Bytes{static_cast<std::uint8_t>(i)});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  Bytes c = text_frame("after data");
  bytes.insert(bytes.end(), c.begin(), c.end());
  int sent = 0;
  asio::co_spawn(io, [](FakeStream* s, Bytes b, int* ok) -> asio::awaitable<void> {
    *ok = co_await s->reads.send(std::move(b));
  }(stream.get(), bytes, &sent), asio::detached);
  poll();
  EXPECT_FALSE(incoming.control.try_receive());  // the reader waits behind the full data queue
  for (int i = 0; i < 64; ++i) {
    auto item = incoming.data.try_receive();
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->bytes, Bytes{static_cast<std::uint8_t>(i)});
  }
  EXPECT_FALSE(incoming.data.try_receive());
  std::vector<DataItem> rest;
  bool ended = false;
  asio::co_spawn(io, drain_data(&incoming, &rest, &ended), asio::detached);
  poll();
  EXPECT_EQ(rest.size(), 36u);
  auto control = incoming.control.try_receive();
  ASSERT_TRUE(control && *control);
  EXPECT_EQ(**control, "after data");
  incoming.data.close();
  handle.reset();
  stream->reads.close_senders();
  run();
}

TEST_F(MuxTest, DecodeErrorDoesNotStopReadingAndReservedLaneDoes) {
  start();
  std::vector<std::string> got;
  asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
  Bytes bytes = frame_bytes(0, Bytes{0xc1, 1});
  for (auto& part : {text_frame("next"), Bytes{0, 0, 0, 2, 0xff, 0}, text_frame("never")}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  asio::co_spawn(io, [](FakeStream* s, Bytes b) -> asio::awaitable<void> {
    co_await s->reads.send(std::move(b));
  }(stream.get(), bytes), asio::detached);
  handle.reset();
  run();
  EXPECT_EQ(got, (std::vector<std::string>{"e:control decode failed: wrong msgpack marker Reserved",
                                           "m:next", "e:frame error: lane 255 is reserved",
                                           "end"}));
}

TEST_F(MuxTest, DroppingTheDataReceiverEndsReadingAtTheNextDataFrame) {
  start();
  incoming.data.close();
  Bytes bytes = text_frame("one");
  for (auto& part : {text_frame("two"), frame_bytes(4, Bytes{1}), text_frame("three")}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  std::vector<std::string> got;
  asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
  asio::co_spawn(io, [](FakeStream* s, Bytes b) -> asio::awaitable<void> {
    co_await s->reads.send(std::move(b));
  }(stream.get(), bytes), asio::detached);
  handle.reset();
  run();
  // No WireError: the reader ended because a receiver was gone.
  EXPECT_EQ(got, (std::vector<std::string>{"m:one", "m:two", "end"}));
}

TEST_F(MuxTest, DataBarrierPassesOnceEverythingQueuedBeforeItIsWritten) {
  start();
  int done = 0;
  std::vector<std::string> written;
  asio::co_spawn(io, await_barrier(handle, stream.get(), &done, &written), asio::detached);
  poll();
  EXPECT_EQ(done, 1) << "nothing queued: at once";

  stream->hold_write = 0;
  spawn_data(1, Bytes(100, 1));
  poll();  // the writer holds this one in its write
  spawn_data(2, Bytes(70000, 2));
  poll();
  done = 0;
  asio::co_spawn(io, await_barrier(handle, stream.get(), &done, &written), asio::detached);
  poll();
  spawn_data(3, Bytes(300, 3));  // queued after the barrier: does not hold it
  spawn_control("overtakes");
  poll();
  EXPECT_EQ(done, 0);
  stream->hold_write = 4;  // hold lane 3's write: the barrier must pass without it
  stream->release.notify();
  poll();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(written, (std::vector<std::string>{"1:100", "F", "c:overtakes", "F", "2:65536",
                                               "2:4464", "F"}));
}

TEST_F(MuxTest, DataBarrierPassesWhenTheWriterEndsAndDiscardsTheRest) {
  start();
  stream->hold_write = 0;
  spawn_data(1, Bytes(10, 1));
  poll();
  spawn_data(2, Bytes(10, 2));
  int done = 0;
  std::vector<std::string> written;
  asio::co_spawn(io, await_barrier(handle, stream.get(), &done, &written), asio::detached);
  poll();
  EXPECT_EQ(done, 0);
  stream->write_error = std::make_error_code(std::errc::broken_pipe);
  stream->release.notify();
  poll();
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(stream->closed);
}

TEST_F(MuxTest, DataBarrierGivesWayToADeadline) {
  start();
  stream->hold_write = 0;
  spawn_data(1, Bytes(10, 1));
  poll();
  int winner = 0;
  asio::co_spawn(io, barrier_or_deadline(handle, &winner), asio::detached);
  io.restart();
  for (int i = 0; i < 5000 && winner == 0; ++i) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(winner, 2);  // the writer is still held
  // Later barriers still pass once the write goes through.
  int done = 0;
  std::vector<std::string> written;
  asio::co_spawn(io, await_barrier(handle, stream.get(), &done, &written), asio::detached);
  stream->release.notify();
  poll();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(written, (std::vector<std::string>{"1:10", "F"}));
}

// The frames of a stream come out the same however its bytes arrive: whole, in pieces that cut
// headers and payloads anywhere, in reads larger than a frame, with or without scattered reads
// (a large payload's rest is read straight into its own bytes).
TEST_F(MuxTest, FramesComeOutTheSameHoweverTheBytesArrive) {
  struct Sent {
    std::uint8_t lane;
    std::size_t size;
  };
  const std::vector<Sent> sent = {{0, 3},     {1, 70000}, {2, 8192},   {3, 8191},
                                  {0, 40},    {1, 1},     {4, proto::frame::kMaxPayload},
                                  {5, 0},     {1, 65536}, {1, 65536},  {0, 2}};
  Bytes stream_bytes;
  std::vector<DataItem> want;
  std::vector<std::string> want_control;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Bytes payload(sent[i].size);
    for (std::size_t k = 0; k < payload.size(); ++k) {
      payload[k] = static_cast<std::uint8_t>('a' + (k * 31 + i) % 26);
    }
    if (sent[i].lane == 0) {
      want_control.push_back("m:" + std::string(payload.begin(), payload.end()));
    } else {
      want.push_back(DataItem{sent[i].lane, payload});
    }
    Bytes f = frame_bytes(sent[i].lane, payload);
    stream_bytes.insert(stream_bytes.end(), f.begin(), f.end());
  }
  want_control.push_back("e:peer closed the connection");
  want_control.push_back("end");
  struct Case {
    std::size_t piece;
    bool scatter;
    bool give_back = false;  // the consumer hands each buffer back, stale bytes in it
  };
  const Case cases[] = {{SIZE_MAX, true}, {3, true},      {7, false},      {4099, true},
                        {65541, true},    {65536, false}, {100000, true},  {300000, true},
                        {300000, false},  {9000, false},  {SIZE_MAX, true, true},
                        {3, true, true},  {65541, true, true}, {300000, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << c.piece << (c.scatter ? ", scattered" : "")
                                      << (c.give_back ? ", buffers given back" : ""));
    start();
    stream->scatter = c.scatter;
    std::vector<std::string> got_control;
    std::vector<DataItem> got;
    bool ended = false;
    asio::co_spawn(io, drain_control(&incoming, &got_control), asio::detached);
    if (c.give_back) {
      asio::co_spawn(io, drain_data_giving_back(&incoming, &got, &ended), asio::detached);
    } else {
      asio::co_spawn(io, drain_data(&incoming, &got, &ended), asio::detached);
    }
    // The whole stream, read in pieces, then its end.
    stream->max_read = c.piece;
    asio::co_spawn(io, [](FakeStream* s, Bytes all) -> asio::awaitable<void> {
      co_await s->reads.send(std::move(all));
      s->reads.close_senders();
    }(stream.get(), stream_bytes), asio::detached);
    handle.reset();
    // Pieces of a few bytes take seconds under the sanitizers: the bound only stops a hang.
    run(std::chrono::seconds(120));
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got_control, want_control);
    TearDown();
    stream.reset();
  }
}

// Messages are texts; "boom" throws out of the decoder, as a fault in the reader would.
struct ThrowingCodec : TextCodec {
  static tl::expected<std::string, WireError> decode(std::span<const std::uint8_t> p) {
    if (std::string(p.begin(), p.end()) == "boom") throw std::runtime_error("decoder fault");
    return TextCodec::decode(p);
  }
  static tl::expected<void, WireError> encode(const std::string& m, Bytes& out) {
    if (m == "boom") throw std::runtime_error("encoder fault");
    return TextCodec::encode(m, out);
  }
};

// A throw out of the reader still ends the receiving side: the consumers of both queues see the
// end (without a WireError: nothing failed on the wire) and the stream's reading side is closed,
// so the peer's writes fail instead of piling up.
TEST(MuxFault, ThrowInTheReaderEndsBothIncomingQueues) {
  asio::io_context io;
  auto stream = std::make_shared<FakeStream>(io.get_executor());
  auto [handle, incoming] = mux::spawn_with<ThrowingCodec>(stream);
  std::vector<std::string> got;
  std::vector<DataItem> data;
  bool data_ended = false;
  asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
  asio::co_spawn(io, drain_data(&incoming, &data, &data_ended), asio::detached);
  Bytes bytes = text_frame("one");
  for (auto& part : {frame_bytes(3, Bytes{1, 2}), text_frame("boom"), text_frame("never")}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  asio::co_spawn(io, [](FakeStream* s, Bytes b) -> asio::awaitable<void> {
    co_await s->reads.send(std::move(b));
  }(stream.get(), bytes), asio::detached);
  // The writer lives on (the handle is held), so the runtime never runs out of work: run until
  // both consumers have ended, or give up.
  for (int i = 0; i < 1000 && !(data_ended && !got.empty() && got.back() == "end"); ++i) {
    io.run_one_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m:one", "end"}));
  EXPECT_TRUE(data_ended);
  EXPECT_EQ(data, (std::vector<DataItem>{{3, {1, 2}}}));
  EXPECT_TRUE(stream->read_closed);
  handle.reset();
  stream->close();
  io.restart();
  io.run_for(std::chrono::seconds(5));
}

// A throw out of the writer ends the sending side: later sends get Closed, a data barrier passes
// and the stream is closed, so the peer and our reader see the end.
TEST(MuxFault, ThrowInTheWriterClosesTheSendingSideAndTheStream) {
  asio::io_context io;
  auto stream = std::make_shared<FakeStream>(io.get_executor());
  auto [handle, incoming] = mux::spawn_with<ThrowingCodec>(stream);
  std::vector<std::string> got;
  asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
  int first = 0, boom = 0, later = 0, barrier = 0;
  std::vector<std::string> written;
  using TH = BasicMuxHandle<ThrowingCodec>;
  auto send = [](TH h, std::string m, int* done) -> asio::awaitable<void> {
    auto r = co_await h.send_control(std::move(m));
    *done = r ? 1 : -1;
  };
  asio::co_spawn(io, send(handle, "first", &first), asio::detached);
  asio::co_spawn(io, send(handle, "boom", &boom), asio::detached);
  io.run_for(std::chrono::seconds(5));
  asio::co_spawn(io, send(handle, "later", &later), asio::detached);
  asio::co_spawn(io, [](TH h, int* done) -> asio::awaitable<void> {
    *done = co_await h.data_barrier() ? 1 : -1;
  }(handle, &barrier), asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(boom, 1);  // queued; the writer threw on it
  EXPECT_EQ(later, -1);
  EXPECT_EQ(barrier, 1);
  EXPECT_TRUE(stream->closed);
  EXPECT_EQ(got, (std::vector<std::string>{"e:io: Operation canceled", "end"}));
  handle.reset();
  io.restart();
  io.run_for(std::chrono::seconds(5));
}

// Over a real socket pair: the peer closing gives exactly one Closed, then both queues end.
TEST(MuxSocket, PeerEofGivesOneClosedItem) {
  asio::io_context io;
  using Socket = asio::local::stream_protocol::socket;
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  auto [handle, incoming] =
      mux::spawn_with<TextCodec>(std::make_shared<SocketStream<Socket>>(std::move(ours)));
  Bytes hello = text_frame("hello");
  asio::write(peer, asio::buffer(hello));
  peer.shutdown(Socket::shutdown_send);
  std::vector<std::string> got;
  std::vector<DataItem> data;
  bool data_ended = false;
  asio::co_spawn(io, drain_control(&incoming, &got), asio::detached);
  asio::co_spawn(io, drain_data(&incoming, &data, &data_ended), asio::detached);
  handle.reset();
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(got, (std::vector<std::string>{"m:hello", "e:peer closed the connection", "end"}));
  EXPECT_TRUE(data_ended);
  // Our side closed its writing half when the handle went: the peer reads the end.
  char byte;
  asio::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

asio::awaitable<void> send_all(Handle h, std::vector<DataItem> items) {
  for (auto& item : items) {
    // Reuse what the writer gave back where it can, as a streamer does.
    Bytes bytes = h.spare_buffer();
    bytes.assign(item.bytes.begin(), item.bytes.end());
    co_await h.send_data(item.lane, std::move(bytes));
  }
}

// Two multiplexers over a real socket pair: items of every size, cut into chunks by the writer
// and read back through scattered socket reads, arrive whole and in order. (Chunks of one item
// are separate data items on the receiving side, so the bytes per lane are compared.)
TEST(MuxSocket, ItemsOfEverySizeArriveInOrder) {
  // Once with a consumer that keeps what it gets, once with one that hands buffers back.
  for (const bool give_back : {false, true}) {
    SCOPED_TRACE(give_back ? "buffers given back" : "buffers kept");
    asio::io_context io;
    using Socket = asio::local::stream_protocol::socket;
    Socket ours(io), peer(io);
    asio::local::connect_pair(ours, peer);
    auto [ha, ina] =
        mux::spawn_with<TextCodec>(std::make_shared<SocketStream<Socket>>(std::move(ours)));
    auto [hb, inb] =
        mux::spawn_with<TextCodec>(std::make_shared<SocketStream<Socket>>(std::move(peer)));
    std::mt19937 rng(99);
    std::vector<DataItem> items;
    std::map<std::uint8_t, Bytes> want;
    for (int i = 0; i < 300; ++i) {
      const std::size_t sizes[] = {1, 100, 8191, 8192, 49152, 65536, 65537, 150000};
      DataItem item{static_cast<std::uint8_t>(1 + rng() % 4), Bytes(sizes[rng() % 8])};
      for (auto& b : item.bytes) b = static_cast<std::uint8_t>(rng());
      auto& lane = want[item.lane];
      lane.insert(lane.end(), item.bytes.begin(), item.bytes.end());
      items.push_back(std::move(item));
    }
    asio::co_spawn(io, send_all(ha, std::move(items)), asio::detached);
    std::vector<DataItem> got;
    bool ended = false;
    if (give_back) {
      asio::co_spawn(io, drain_data_giving_back(&inb, &got, &ended), asio::detached);
    } else {
      asio::co_spawn(io, drain_data(&inb, &got, &ended), asio::detached);
    }
    ha.reset();  // the writer ends once everything queued is written: the peer sees the end
    hb.reset();
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    std::map<std::uint8_t, Bytes> arrived;
    for (const auto& item : got) {
      auto& lane = arrived[item.lane];
      lane.insert(lane.end(), item.bytes.begin(), item.bytes.end());
    }
    EXPECT_TRUE(arrived == want);
  }
}

// A control message queued while the socket is full goes out at the first frame boundary after
// what the socket already holds: it never waits behind a data frame the writer had not begun.
// Each case fills the socket (its peer reads nothing) until the writer waits, queues the message,
// then lets the peer read everything.
TEST(MuxSocket, AControlMessageQueuedWhileTheSocketIsFullGoesAtTheNextFrameBoundary) {
  struct Case {
    int send_buffer;  // SO_SNDBUF of the writer's socket, 0 for the default
    std::size_t chunks;
  };
  for (const Case c : {Case{0, 12}, Case{16384, 4}, Case{40000, 6}, Case{100000, 8}}) {
    SCOPED_TRACE(c.send_buffer);
    asio::io_context io;
    using Socket = asio::local::stream_protocol::socket;
    Socket ours(io), peer(io);
    asio::local::connect_pair(ours, peer);
    if (c.send_buffer > 0) ours.set_option(asio::socket_base::send_buffer_size(c.send_buffer));
    peer.non_blocking(true);
    auto [handle, incoming] =
        mux::spawn_with<TextCodec>(std::make_shared<SocketStream<Socket>>(std::move(ours)));
    int sent = 0;
    Bytes payload(c.chunks * kDataChunk);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i / 7);
    asio::co_spawn(io, send_data(handle, 3, payload, &sent), asio::detached);
    // With one thread, nothing left to run means the writer waits for room.
    io.poll();
    int queued = 0;
    ASSERT_EQ(::ioctl(peer.native_handle(), FIONREAD, &queued), 0);
    ASSERT_GT(queued, 0);
    ASSERT_LT(static_cast<std::size_t>(queued), payload.size()) << "the socket never filled";
    int pinged = 0;
    asio::co_spawn(io, send_control(handle, "ping", &pinged), asio::detached);
    io.poll();

    const std::size_t frame = kDataChunk + proto::frame::kHeaderLen;
    const std::size_t total = c.chunks * frame + text_frame("ping").size();
    Bytes got;
    std::array<std::uint8_t, 0x10000> buf{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
      asio::error_code ec;
      const std::size_t n = peer.read_some(asio::buffer(buf), ec);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec == asio::error::would_block) io.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(pinged, 1);

    // Where each frame starts, and which is the control message.
    proto::frame::FrameDecoder decoder;
    ASSERT_TRUE(decoder.push(got));
    std::size_t at = 0, ping_at = SIZE_MAX;
    Bytes data;
    for (;;) {
      auto next = decoder.next_frame();
      ASSERT_TRUE(next);
      if (!*next) break;
      if ((*next)->lane == 0) {
        EXPECT_EQ(std::string((*next)->payload.begin(), (*next)->payload.end()), "ping");
        ping_at = at;
      } else {
        EXPECT_EQ((*next)->payload.size(), kDataChunk);
        data.insert(data.end(), (*next)->payload.begin(), (*next)->payload.end());
      }
      at += proto::frame::kHeaderLen + (*next)->payload.size();
    }
    EXPECT_TRUE(data == payload);
    const std::size_t boundary = (static_cast<std::size_t>(queued) + frame - 1) / frame * frame;
    EXPECT_EQ(ping_at, boundary) << "socket held " << queued << " bytes when the ping was queued";
    handle.reset();
    incoming.control.close();
    incoming.data.close();
    io.run_for(std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace merovane::core::wire
