#pragma once

// The channel multiplexer over any ByteStream, for any control-message codec. `mux.h` names the
// one the programs use (the Control family); tests also run it with a codec of their own.
//
// One writer task alone writes the stream and one reader task alone reads it, both on one strand
// of the stream's executor. Four bounded queues carry all back pressure: outgoing control (1024),
// outgoing data (16), incoming control (1024), incoming data (64).
//
// A control message that cannot be encoded (or does not fit one frame) is logged at ERROR and
// dropped; the connection goes on with the next.
//
// Control messages overtake queued data. A sender that needs its control message to follow data
// it queued earlier (a re-attach that must not let old chunks of a lane trail its reply) first
// awaits `data_barrier()`: it completes once everything queued before it on the data queue has
// been written, or discarded because the writer ended.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "core/log/log.h"
#include "core/sync/notifier.h"
#include "core/wire/async_queue.h"
#include "core/wire/stream.h"
#include "core/wire/wire_error.h"
#include "proto/frame.h"

namespace merovane::core::wire {

/// The bytes of one lane: a job's output or input.
struct DataItem {
  std::uint8_t lane = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const DataItem&, const DataItem&) = default;
};

inline constexpr std::size_t kOutControlCapacity = 1024;
inline constexpr std::size_t kOutDataCapacity = 16;
inline constexpr std::size_t kInControlCapacity = 1024;
inline constexpr std::size_t kInDataCapacity = 64;
/// Data items go out in frames of at most this many bytes, control messages between them.
inline constexpr std::size_t kDataChunk = 0x10000;
/// Room for each read of the reader: several whole frames of data at once.
inline constexpr std::size_t kReadBuffer = 0x40000;
/// A data payload of at least this many bytes that has not come whole is read on straight into
/// its own bytes.
inline constexpr std::size_t kDirectPayload = 0x2000;

/// How many reads in a row the reader, and writes the writer, may do in place (without waiting,
/// when the stream can) before one goes through the event loop. One: every other transfer skips
/// the loop's round trip, and a control message queued by a task of the same thread still waits
/// behind at most one more chunk than before (longer runs bought no throughput and made pings wait
/// behind several chunks). A write that took less than it was given found the stream full: the
/// next goes through the loop at once instead of failing in place first.
inline constexpr int kInPlaceBudget = 1;

/// How many data buffers a connection keeps for reuse on each side, and of which capacities.
inline constexpr std::size_t kSpareBuffers = 4;
inline constexpr std::size_t kSpareMin = 0x1000;
inline constexpr std::size_t kSpareMax = 4 * kDataChunk;

namespace detail {

/// A few byte buffers of data-chunk size kept for reuse; safe across threads.
class BufferPool {
 public:
  /// Keeps `bytes` when it is of a useful capacity and the pool has room; else frees it.
  void give_back(std::vector<std::uint8_t> bytes) {
    if (bytes.capacity() < kSpareMin || bytes.capacity() > kSpareMax) return;
    std::lock_guard lock(mu_);
    if (buffers_.size() < kSpareBuffers) buffers_.push_back(std::move(bytes));
  }
  /// The most recently given buffer, bytes and size as they were; empty when there is none.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (buffers_.empty()) return {};
    std::vector<std::uint8_t> bytes = std::move(buffers_.back());
    buffers_.pop_back();
    return bytes;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

template <class Codec>
struct MuxState {
  using Message = typename Codec::Message;

  MuxState() {
    out_control.set_listener(&writer_wake);
    out_data.set_listener(&writer_wake);
  }

  AsyncQueue<Message> out_control{kOutControlCapacity};
  AsyncQueue<DataItem> out_data{kOutDataCapacity};
  AsyncQueue<tl::expected<Message, WireError>> in_control{kInControlCapacity};
  AsyncQueue<DataItem> in_data{kInDataCapacity};
  AsyncEvent writer_wake;
  /// Data items the writer is done with (written and flushed), counted like the data queue's
  /// `accepted`; `data_progress` is bumped after each and closed when the writer ends, which
  /// discards whatever is still queued.
  std::atomic<std::uint64_t> data_done{0};
  /// Control messages the writer is done with (written and flushed), counted like the control
  /// queue's `accepted`; each also bumps `data_progress`.
  std::atomic<std::uint64_t> control_done{0};
  core::sync::Notifier data_progress;
  /// Why the writer broke the connection; read by the reader on the same strand.
  std::optional<WireError> writer_fault;
  /// The writer's writes done in place since its last wait (the writer's alone).
  int writes_in_place = 0;

  /// Data buffers whose bytes went out, for senders to fill again: a steady stream then neither
  /// allocates nor gives memory back per chunk (freeing on the writer's thread what a sender's
  /// thread allocated makes the allocator return and fault in pages over and over).
  BufferPool spare;
  /// Payload buffers that consumers of incoming data are done with, for the reader to fill again:
  /// the same on the receiving side, where a consumer freeing each payload as soon as it has it
  /// makes the allocator trim the heap top and fault the same pages back in for the next frame.
  BufferPool incoming_spare;
  /// Shuts the stream's reading side on the tasks' strand; set once by spawn_with.
  std::function<void()> stop_reading;
};

/// Held by every copy of one MuxHandle: when the last copy goes, the senders are done.
template <class Codec>
struct SenderRef {
  explicit SenderRef(std::shared_ptr<MuxState<Codec>> s) : state(std::move(s)) {}
  ~SenderRef() {
    state->out_control.close_senders();
    state->out_data.close_senders();
  }
  std::shared_ptr<MuxState<Codec>> state;
};

}  // namespace detail

/// The sending side of one connection; copies share it, and the last copy dropped ends the
/// connection gracefully: what is already queued is still written (control messages first), then
/// the stream's writing side is closed.
template <class Codec>
class BasicMuxHandle {
 public:
  using Message = typename Codec::Message;

  BasicMuxHandle() = default;
  explicit BasicMuxHandle(std::shared_ptr<detail::MuxState<Codec>> state)
      : ref_(std::make_shared<detail::SenderRef<Codec>>(std::move(state))) {}

  /// Waits for room in the outgoing control queue and queues `message`. `Closed` when the writer
  /// has ended. Success means only that the message is queued.
  asio::awaitable<tl::expected<void, WireError>> send_control(Message message) const {
    auto ref = ref_;
    if (!ref || !co_await ref->state->out_control.send(std::move(message))) {
      co_return tl::unexpected(WireError::closed());
    }
    co_return tl::expected<void, WireError>{};
  }

  /// The same for the bytes of `lane`, which must be 1 to 254: lane 0 would reach the peer as
  /// control messages and lane 255 is reserved, so both are refused here.
  asio::awaitable<tl::expected<void, WireError>> send_data(std::uint8_t lane,
                                                           std::vector<std::uint8_t> bytes) const {
    if (lane == proto::frame::kReservedLane) {
      co_return tl::unexpected(WireError::from_frame(proto::error::FrameError::lane_reserved()));
    }
    if (lane == proto::frame::kControlLane) {
      co_return tl::unexpected(WireError::encode("lane 0 carries control messages only"));
    }
    auto ref = ref_;
    DataItem item{lane, std::move(bytes)};
    if (!ref || !co_await ref->state->out_data.send(std::move(item))) {
      co_return tl::unexpected(WireError::closed());
    }
    co_return tl::expected<void, WireError>{};
  }

  /// A buffer to fill for a later send_data: one whose bytes already went out on this
  /// connection, with its size and bytes as they were (overwrite or resize it), else an empty
  /// one. Any buffer will do for send_data; this one saves allocating and zero-filling another.
  std::vector<std::uint8_t> spare_buffer() const {
    return ref_ ? ref_->state->spare.take() : std::vector<std::uint8_t>{};
  }

  /// Completes once every data item queued before this call has gone out (written and flushed)
  /// or was discarded because the writer ended; true then. Items queued later do not hold it.
  /// Cancellable, e.g. raced against a deadline with `||`: it then ends early with false.
  asio::awaitable<bool> data_barrier() const {
    if (!ref_) co_return true;
    std::shared_ptr<detail::MuxState<Codec>> st = ref_->state;
    const std::uint64_t target = st->out_data.accepted();
    co_return co_await done_barrier(st, st->data_done, target);
  }

  /// Completes once every control message queued before this call has gone out (written and
  /// flushed) or was discarded because the writer ended. For a sender that must know its answer
  /// left before the process may end; cancellable like `data_barrier`.
  asio::awaitable<bool> control_barrier() const {
    if (!ref_) co_return true;
    std::shared_ptr<detail::MuxState<Codec>> st = ref_->state;
    const std::uint64_t target = st->out_control.accepted();
    co_return co_await done_barrier(st, st->control_done, target);
  }

  /// How many control messages were ever queued on this connection: a mark for `control_gone`.
  std::uint64_t control_queued() const {
    return ref_ ? ref_->state->out_control.accepted() : 0;
  }

  /// True once every control message counted by `mark` (a `control_queued` result) has gone out
  /// or was discarded because the writer ended: the look `control_barrier` waits for.
  bool control_gone(std::uint64_t mark) const {
    if (!ref_) return true;
    detail::MuxState<Codec>& st = *ref_->state;
    return st.data_progress.closed() || st.control_done.load(std::memory_order_acquire) >= mark;
  }

  /// How many data items were ever queued on this connection: a mark for `data_gone`.
  std::uint64_t data_queued() const { return ref_ ? ref_->state->out_data.accepted() : 0; }

  /// True once every data item counted by `mark` (a `data_queued` result) has gone out or was
  /// discarded because the writer ended: the look `data_barrier` waits for, without waiting.
  bool data_gone(std::uint64_t mark) const {
    if (!ref_) return true;
    detail::MuxState<Codec>& st = *ref_->state;
    return st.data_progress.closed() || st.data_done.load(std::memory_order_acquire) >= mark;
  }

  /// Reads nothing the peer sends from now on: what it sent before is still read and
  /// delivered, then the incoming queues end (a socket peer's later writes fail). For a process
  /// that must answer every request it read before it ends, and read no more.
  void stop_reading() const {
    if (ref_ && ref_->state->stop_reading) ref_->state->stop_reading();
  }

  /// Drops this copy (the same as destroying it).
  void reset() { ref_.reset(); }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  /// Waits until `done` (a counter of `st`, which the caller keeps alive) reaches `target` or
  /// the writer has ended; false when cancelled first.
  static asio::awaitable<bool> done_barrier(std::shared_ptr<detail::MuxState<Codec>> st,
                                            const std::atomic<std::uint64_t>& done,
                                            std::uint64_t target) {
    for (;;) {
      const std::uint64_t seen = st->data_progress.version();
      if (st->data_progress.closed() || done.load(std::memory_order_acquire) >= target) {
        co_return true;
      }
      co_await st->data_progress.wait_change(seen);
      asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  std::shared_ptr<detail::SenderRef<Codec>> ref_;
};

/// One receiving queue of a connection. Dropping it makes the reader task end at its next
/// delivery to this queue.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<AsyncQueue<T>> queue) : queue_(std::move(queue)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  /// The next item; nullopt once the reader task has ended and the queue is drained.
  asio::awaitable<std::optional<T>> receive() {
    auto queue = queue_;
    if (!queue) co_return std::nullopt;
    co_return co_await queue->receive();
  }
  std::optional<T> try_receive() { return queue_ ? queue_->try_receive() : std::nullopt; }

  /// Drops the receiver (the same as destroying it).
  void close() {
    if (queue_) queue_->close_receiver();
    queue_.reset();
  }

 private:
  std::shared_ptr<AsyncQueue<T>> queue_;
};

/// The receiving queue of a connection's lane data. A consumer done with an item's bytes may hand
/// the buffer back, for the reader to fill with a later payload instead of allocating one.
class DataReceiver : public Receiver<DataItem> {
 public:
  DataReceiver() = default;
  DataReceiver(std::shared_ptr<AsyncQueue<DataItem>> queue,
               std::shared_ptr<detail::BufferPool> pool)
      : Receiver<DataItem>(std::move(queue)), pool_(std::move(pool)) {}

  /// Optional: takes back the bytes of an item this receiver handed out (any buffer will do).
  void give_back(std::vector<std::uint8_t> bytes) {
    if (pool_) pool_->give_back(std::move(bytes));
  }

 private:
  std::shared_ptr<detail::BufferPool> pool_;
};

/// The receiving side of one connection: decoded control messages (or the decode error of one,
/// or, as the last item, the failure that ended the stream) and the payloads of the other lanes.
template <class Codec>
struct BasicIncomingChannels {
  using ControlItem = tl::expected<typename Codec::Message, WireError>;
  Receiver<ControlItem> control;
  DataReceiver data;
};

namespace detail {

/// Ends the reading side however the reader task ends: after its last item, at a throw out of
/// it, or when the runtime drops it unfinished. Without this a throw would leave every consumer
/// of the connection waiting for items that never come.
template <class Codec>
struct ReaderEnd {
  std::shared_ptr<MuxState<Codec>> st;
  std::shared_ptr<ByteStream> stream;
  ~ReaderEnd() {
    stream->close_read();
    st->in_control.close_senders();
    st->in_data.close_senders();
  }
};

/// The same for the writer task: senders waiting for room learn that the connection is gone,
/// and a writer that did not come to its own end takes the stream down with it.
template <class Codec>
struct WriterEnd {
  std::shared_ptr<MuxState<Codec>> st;
  std::shared_ptr<ByteStream> stream;
  bool finished = false;
  ~WriterEnd() {
    if (!finished) stream->close();
    st->out_control.close_receiver();
    st->out_data.close_receiver();
    st->data_progress.close();  // after the discard: a barrier waits for nothing more
  }
};

/// The fault of a failed write or flush. A peer whose reading end is gone has closed the
/// connection, and that is what the reading side reports whichever task notices first: a peer
/// that exits at once would otherwise end the connection as "io: Broken pipe" or as "peer closed
/// the connection" depending on which came first, its exit or our next write.
inline WireError write_fault(std::error_code ec) {
  // Asio reports the system's errors in a category of its own, which std::errc does not match.
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
      ec == std::errc::broken_pipe || ec == std::errc::connection_reset) {
    return WireError::closed();
  }
  return WireError::from_io(ec);
}

// Takes the bytes one write moved off what is left of `head` and `body`; false, with the
// writer's fault noted, when the write failed or took nothing.
template <class Codec>
bool took(MuxState<Codec>& st, const IoResult& r, std::span<const std::uint8_t>& head,
          std::span<const std::uint8_t>& body) {
  if (r.ec) {
    st.writer_fault = write_fault(r.ec);
    return false;
  }
  if (r.n == 0) {
    st.writer_fault = WireError::closed();
    return false;
  }
  const std::size_t from_head = std::min(r.n, head.size());
  head = head.subspan(from_head);
  body = body.subspan(r.n - from_head);
  return true;
}

// Writes a frame header and its payload straight from where they are.
template <class Codec>
asio::awaitable<bool> write_all2(MuxState<Codec>& st, ByteStream& stream,
                                 std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body) {
  while (!head.empty() || !body.empty()) {
    std::optional<IoResult> now;
    if (st.writes_in_place < kInPlaceBudget) now = stream.write_now2(head, body);
    IoResult r;
    if (now) {
      ++st.writes_in_place;
      r = *now;
      if (r.n < head.size() + body.size()) st.writes_in_place = kInPlaceBudget;
    } else {
      st.writes_in_place = 0;
      r = co_await stream.write_some2(head, body);
    }
    if (!took(st, r, head, body)) co_return false;
  }
  co_return true;
}

template <class Codec>
asio::awaitable<bool> write_all(MuxState<Codec>& st, ByteStream& stream,
                                std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> no_head;
  co_return co_await write_all2(st, stream, no_head, bytes);
}

inline constexpr std::string_view kMuxTarget = "merovane_core::wire::mux";

/// The ERROR line of a control message the writer could not encode: its tag (when the codec
/// names one) and the frame length it would have needed.
template <class Codec>
void log_unencodable(const typename Codec::Message& message, const WireError& error) {
  std::string_view tag = "control";
  if constexpr (requires { Codec::tag(message); }) tag = Codec::tag(message);
  const std::uint64_t bytes =
      error.kind == WireError::Kind::Frame ? error.frame.len : std::uint64_t{0};
  MV_ERROR(kMuxTarget, "control message cannot be encoded - not sent",
           {{"tag", tag}, {"bytes", bytes}, {"error", error.text()}});
}

template <class Codec>
asio::awaitable<bool> write_control(MuxState<Codec>& st, ByteStream& stream,
                                    std::vector<std::uint8_t>& out,
                                    const typename Codec::Message& message) {
  out.clear();
  if (auto ok = Codec::encode(message, out); !ok) {
    // One message that cannot be encoded (a stored text grown past a frame, say) costs only
    // itself: nothing of it was written, so the stream is still whole, and ending the writer
    // would end the connection without a word on either side.
    log_unencodable<Codec>(message, ok.error());
    co_return true;
  }
  co_return co_await write_all(st, stream, out);
}

template <class Codec>
asio::awaitable<bool> write_data(MuxState<Codec>& st, ByteStream& stream,
                                 std::vector<std::uint8_t>& out, const DataItem& item) {
  std::span<const std::uint8_t> rest(item.bytes);
  while (!rest.empty()) {
    // Control messages never wait behind more than one chunk.
    for (;;) {
      std::optional<typename Codec::Message> message = st.out_control.try_receive();
      if (!message) break;
      if (!co_await write_control<Codec>(st, stream, out, *message)) co_return false;
      // Done with as one the loop writes: a sender waiting for its message to leave (a told
      // exit) must not wait for ever because it went between two chunks.
      st.control_done.fetch_add(1, std::memory_order_release);
      st.data_progress.notify();
    }
    const std::size_t n = std::min(rest.size(), kDataChunk);
    auto head = proto::frame::header(item.lane, n);
    if (!head) {
      st.writer_fault = WireError::from_frame(std::move(head.error()));
      co_return false;
    }
    // The chunk goes out from the item itself, its header beside it: no copy into `out`.
    const std::array<std::uint8_t, proto::frame::kHeaderLen> header_bytes = *head;
    if (stream.waits_for_room()) {
      if (st.writes_in_place >= kInPlaceBudget) {
        // The trip through the loop comes before the frame is begun, so that a control message
        // queued by a task it runs still goes ahead of the frame.
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        st.writes_in_place = 0;
        continue;
      }
      std::optional<IoResult> now = stream.write_now2(header_bytes, rest.first(n));
      if (!now) {
        // Full: wait before the frame is begun, then look for control messages again.
        std::error_code ec = co_await stream.wait_for_room();
        if (ec) {
          st.writer_fault = write_fault(ec);
          co_return false;
        }
        st.writes_in_place = 0;
        continue;
      }
      ++st.writes_in_place;
      std::span<const std::uint8_t> head_left(header_bytes);
      std::span<const std::uint8_t> body_left = rest.first(n);
      if (!took(st, *now, head_left, body_left)) co_return false;
      if (!head_left.empty() || !body_left.empty()) {
        st.writes_in_place = kInPlaceBudget;
        if (!co_await write_all2(st, stream, head_left, body_left)) co_return false;
      }
      rest = rest.subspan(n);
      continue;
    }
    if (!co_await write_all2(st, stream, header_bytes, rest.first(n))) co_return false;
    rest = rest.subspan(n);
  }
  co_return true;
}

template <class Codec>
asio::awaitable<void> writer_task(std::shared_ptr<MuxState<Codec>> st,
                                  std::shared_ptr<ByteStream> stream) {
  WriterEnd<Codec> end{st, stream};
  std::vector<std::uint8_t> out;
  out.reserve(kDataChunk + 16);
  bool ok = true;
  for (;;) {
    // (Named locals, not variables declared in conditions: g++ 12 loses those across co_await.)
    bool wrote = false;
    std::optional<typename Codec::Message> message = st->out_control.try_receive();
    std::optional<DataItem> item;
    if (!message) item = st->out_data.try_receive();
    if (message) {
      ok = co_await write_control<Codec>(*st, *stream, out, *message);
      wrote = true;
    } else if (item) {
      ok = co_await write_data<Codec>(*st, *stream, out, *item);
      wrote = true;
    } else if (st->out_control.ended() && st->out_data.ended()) {
      break;  // every sender gone and everything queued written
    }
    if (!ok) break;
    if (wrote) {
      // One flush per item taken, never between the chunks of one.
      std::error_code ec = co_await stream->flush();
      if (ec) {
        st->writer_fault = write_fault(ec);
        ok = false;
        break;
      }
      if (item) {
        st->spare.give_back(std::move(item->bytes));
        st->data_done.fetch_add(1, std::memory_order_release);
        st->data_progress.notify();
      } else {
        st->control_done.fetch_add(1, std::memory_order_release);
        st->data_progress.notify();
      }
      continue;
    }
    co_await st->writer_wake.wait();
  }
  if (ok) {
    stream->close_write();
  } else {
    // A writer that cannot write ends the whole connection, so the reading side sees the end
    // instead of a link that looks alive but can no longer send.
    stream->close();
  }
  end.finished = true;
}

/// Where the reader gets the bytes of each payload it hands out. A large one goes into a buffer a
/// consumer gave back where there is one, else into one allocated before the previous large one
/// was handed out, so a consumer freeing that one never hands the top of the reader's heap back:
/// with one buffer at a time the allocator would trim and fault in the same pages for every frame.
class PayloadBytes {
 public:
  explicit PayloadBytes(BufferPool& given_back) : given_back_(given_back) {}

  /// The bytes of a payload of `n` bytes that begins with `have` (the rest is the caller's to
  /// fill).
  std::vector<std::uint8_t> take(std::span<const std::uint8_t> have, std::size_t n) {
    std::vector<std::uint8_t> bytes;
    if (n >= kDirectPayload) {
      bytes = given_back_.take();
      if (bytes.capacity() < n) {
        bytes = std::move(next_);
        next_ = std::vector<std::uint8_t>();
        next_.reserve(std::max(n, kDataChunk));
        allocated_ = true;
      }
    }
    // A reused buffer that held as many bytes is only cut to size: nothing is zero-filled that
    // the stream is about to overwrite anyway.
    bytes.resize(n);
    std::copy(have.begin(), have.end(), bytes.begin());
    return bytes;
  }

  /// Whether a large buffer was allocated since the last `waited`: its consumer does not give
  /// buffers back, so it should get to free each before the reader allocates many more (a burst
  /// of frees makes the allocator trim its heap and fault the pages back in).
  bool allocated() const { return allocated_; }
  void waited() { allocated_ = false; }

 private:
  BufferPool& given_back_;
  bool allocated_ = false;
  std::vector<std::uint8_t> next_;
};

/// After a large data frame, how many small frames in a row the reader still reads one at a time
/// (each read ends with the header after it) before it reads ahead in bulk again.
inline constexpr int kExactReadsAfterLarge = 4;

template <class Codec>
asio::awaitable<void> reader_task(std::shared_ptr<MuxState<Codec>> st,
                                  std::shared_ptr<ByteStream> stream) {
  using Item = tl::expected<typename Codec::Message, WireError>;
  const ReaderEnd<Codec> end{st, stream};
  proto::frame::FrameDecoder decoder;
  // A data frame too large to have come whole in one read: the rest of its payload is read
  // straight into the bytes handed out, not into the buffer and copied from there.
  PayloadBytes payloads(st->incoming_spare);
  DataItem direct;
  std::size_t direct_have = 0;
  bool direct_open = false;
  std::optional<WireError> last;
  bool receiver_gone = false;
  // While large data frames stream, each read ends with the header of the next frame, so the
  // payload after it is read straight into its own bytes too instead of into the buffer and
  // copied out; small frames are read ahead in bulk, which saves a read per frame.
  int exact_reads = 0;
  int reads_in_place = 0;
  for (;;) {
    std::size_t want = kReadBuffer;
    if (direct_open) {
      want = proto::frame::kHeaderLen;
    } else if (exact_reads > 0) {
      want = decoder.through_next_header();
    }
    std::span<std::uint8_t> room = decoder.prepare(want);
    std::span<std::uint8_t> rest;
    if (direct_open) rest = std::span<std::uint8_t>(direct.bytes).subspan(direct_have);
    std::optional<IoResult> now;
    if (reads_in_place < kInPlaceBudget && !payloads.allocated()) {
      now = stream->read_now2(rest, room);
    }
    IoResult r;
    if (now) {
      ++reads_in_place;
      r = *now;
    } else {
      reads_in_place = 0;
      payloads.waited();
      r = co_await stream->read_some2(rest, room);
    }
    if (st->writer_fault) {
      last = *st->writer_fault;
    } else if (r.ec) {
      last = WireError::from_io(r.ec);
    } else if (r.n == 0) {
      last = WireError::closed();
    }
    if (last) break;
    const std::size_t to_direct = std::min(r.n, rest.size());
    if (direct_open) {
      direct_have += to_direct;
      if (direct_have == direct.bytes.size()) {
        direct_open = false;
        direct_have = 0;
        exact_reads = kExactReadsAfterLarge;
        const bool delivered = co_await st->in_data.send(std::move(direct));
        direct = DataItem{};
        if (!delivered) {
          receiver_gone = true;
          break;
        }
      }
    }
    if (r.n > to_direct) {
      auto pushed = decoder.commit(r.n - to_direct);
      if (!pushed) {
        last = WireError::from_frame(std::move(pushed.error()));
        break;
      }
    }
    for (;;) {
      auto next = decoder.next_view();
      if (!next) {
        last = WireError::from_frame(std::move(next.error()));
        break;
      }
      if (!*next) break;
      const proto::frame::FrameDecoder::View frame = **next;
      bool delivered = false;
      if (frame.lane == proto::frame::kControlLane) {
        // A payload that does not decode costs only itself: its error is delivered and reading
        // goes on.
        Item message = Codec::decode(frame.payload);
        delivered = co_await st->in_control.send(std::move(message));
      } else {
        DataItem item{frame.lane, payloads.take(frame.payload, frame.payload.size())};
        delivered = co_await st->in_data.send(std::move(item));
      }
      if (frame.lane != proto::frame::kControlLane && frame.payload.size() >= kDirectPayload) {
        exact_reads = kExactReadsAfterLarge;
      } else if (exact_reads > 0) {
        --exact_reads;
      }
      if (!delivered) {
        receiver_gone = true;
        break;
      }
    }
    if (receiver_gone || last) break;
    // Only a data frame can go straight to its bytes; a control payload is decoded in place.
    std::optional<proto::frame::FrameDecoder::Partial> partial = decoder.partial();
    if (partial && partial->lane != proto::frame::kControlLane &&
        partial->payload_len >= kDirectPayload) {
      direct.lane = partial->lane;
      direct.bytes = payloads.take(partial->have, partial->payload_len);
      direct_have = partial->have.size();
      direct_open = true;
      decoder.drop_partial();
    }
  }
  if (last) {
    Item end_item(tl::unexpect, std::move(*last));
    co_await st->in_control.send(std::move(end_item));
  }
}

}  // namespace detail

namespace mux {

/// Starts the writer and reader tasks over `stream` (detached) and returns both sides of the
/// connection. The stream is closed once both tasks have ended.
template <class Codec>
std::pair<BasicMuxHandle<Codec>, BasicIncomingChannels<Codec>> spawn_with(
    std::shared_ptr<ByteStream> stream) {
  auto st = std::make_shared<detail::MuxState<Codec>>();
  // Only the two tasks hold the stream, so it closes (and a child behind it is reaped) once both
  // have ended, however long the caller keeps its two sides.
  auto strand = asio::make_strand(stream->executor());
  BasicIncomingChannels<Codec> incoming{
      Receiver<typename BasicIncomingChannels<Codec>::ControlItem>(
          std::shared_ptr<AsyncQueue<typename BasicIncomingChannels<Codec>::ControlItem>>(
              st, &st->in_control)),
      DataReceiver(std::shared_ptr<AsyncQueue<DataItem>>(st, &st->in_data),
                   std::shared_ptr<detail::BufferPool>(st, &st->incoming_spare))};
  std::weak_ptr<ByteStream> weak_stream = stream;
  st->stop_reading = [strand, weak_stream] {
    asio::post(strand, [weak_stream] {
      if (std::shared_ptr<ByteStream> s = weak_stream.lock()) s->close_read();
    });
  };
  BasicMuxHandle<Codec> handle(st);
  // A throw out of either task is a fault worth a log line; the task's end guard has already
  // closed what it held.
  asio::co_spawn(strand, detail::writer_task<Codec>(st, stream), core::telemetry::log_panics());
  asio::co_spawn(strand, detail::reader_task<Codec>(st, std::move(stream)),
                 core::telemetry::log_panics());
  return {std::move(handle), std::move(incoming)};
}

}  // namespace mux
}  // namespace merovane::core::wire
