/*
 * Adapts Asio I/O objects to the ByteStream interface. Both stream classes pass their awaited
 * transfers to the coroutines in `detail`, which turn Asio's completion values into an IoResult
 * and report end of file as a success of zero bytes. The socket stream can also transfer without
 * suspending: the caller tries in place and, on nullopt, awaits the transfer or waits for room and
 * tries again. A running transfer borrows the stream and the buffers, so both must stay alive
 * until it completes.
 */
#pragma once

// ByteStream over Asio I/O objects: one duplex object (a socket) or a pair of one-way objects
// (the two pipes of a child). Include where such an object is made; the multiplexer itself only
// sees ByteStream.

#include <array>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "core/wire/stream.h"

namespace merovane::core::wire {

namespace detail {

// Makes one read of at most `buf.size()` bytes; as_tuple delivers errors as values instead of
// exceptions. `buf` must not be empty, since a zero-length read on a socket also gives 0 bytes and
// would look like the end.
template <class Object>
asio::awaitable<IoResult> read_some_of(Object& obj, std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await obj.async_read_some(asio::buffer(buf.data(), buf.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  // End of file becomes no error with n = 0; any other code passes through with its count.
  if (ec == asio::error::eof) co_return IoResult{{}, 0};
  co_return IoResult{ec, n};
}

// Fills `head` before `body`, and n counts both together: with a 4-byte head and a 100-byte body,
// n = 10 means a full head and 6 bytes in the body.
template <class Object>
asio::awaitable<IoResult> read_some2_of(Object& obj, std::span<std::uint8_t> head,
                                        std::span<std::uint8_t> body) {
  const std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await obj.async_read_some(bufs, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return IoResult{{}, 0};
  co_return IoResult{ec, n};
}

template <class Object>
asio::awaitable<IoResult> write_some_of(Object& obj, std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await obj.async_write_some(asio::buffer(buf.data(), buf.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

// Sends both parts with one gathered write, without joining them first. It may stop short: with an
// 8-byte head and a 100-byte body, n = 20 means the head and 12 body bytes went out, and n = 5
// leaves 3 head bytes to send.
template <class Object>
asio::awaitable<IoResult> write_some2_of(Object& obj, std::span<const std::uint8_t> head,
                                         std::span<const std::uint8_t> body) {
  const std::array<asio::const_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await obj.async_write_some(bufs, asio::experimental::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

}  // namespace detail

/// A stream over one duplex socket, which it makes non-blocking so that a transfer can also be
/// tried in place (read_now2, write_now2).
template <class Socket>
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    // Failure here is not fatal: in_place_ stays false, the in-place calls answer nullopt, and the
    // awaited transfers still work because they do not depend on this mode.
    socket_.non_blocking(true, ec);
    in_place_ = !ec;
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override {
    return detail::read_some_of(socket_, buf);
  }
  asio::awaitable<IoResult> read_some2(std::span<std::uint8_t> head,
                                       std::span<std::uint8_t> body) override {
    return detail::read_some2_of(socket_, head, body);
  }
  // nullopt means nothing was read and the caller has to await instead; no error with 0 bytes
  // means the end, as in read_some2.
  std::optional<IoResult> read_now2(std::span<std::uint8_t> head,
                                    std::span<std::uint8_t> body) override {
    if (!in_place_) return std::nullopt;
    const std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                                      asio::buffer(body.data(), body.size())};
    asio::error_code ec;
    const std::size_t n = socket_.read_some(bufs, ec);
    if (would_block(ec)) return std::nullopt;
    if (ec == asio::error::eof) return IoResult{{}, 0};
    return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override {
    return detail::write_some_of(socket_, buf);
  }
  asio::awaitable<IoResult> write_some2(std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) override {
    return detail::write_some2_of(socket_, head, body);
  }
  std::optional<IoResult> write_now2(std::span<const std::uint8_t> head,
                                     std::span<const std::uint8_t> body) override {
    if (!in_place_) return std::nullopt;
    const std::array<asio::const_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    asio::error_code ec;
    const std::size_t n = socket_.write_some(bufs, ec);
    // A full send buffer is not an error: no byte was taken, so the same head and body can be
    // offered again unchanged.
    if (would_block(ec)) return std::nullopt;
    return IoResult{ec, n};
  }
  bool waits_for_room() const override { return in_place_; }
  // Completes when the socket becomes writable and moves no bytes itself; the write still has to
  // be made afterwards.
  asio::awaitable<std::error_code> wait_for_room() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_write,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // Shuts down the sending half alone: the peer sees the end of the stream while reads here can
  // continue.
  void close_write() override {
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }
  void close_read() override {
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_receive, ignored);
  }
  void close() override {
    asio::error_code ignored;
    // Awaited transfers still pending finish with operation_aborted.
    socket_.close(ignored);
  }

  Socket& socket() { return socket_; }

 private:
  static bool would_block(const asio::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  Socket socket_;
  bool in_place_ = false;  ///< non-blocking: a transfer tried in place never waits
};

/// A stream over a read object and a write object, such as a child's stdout and stdin pipes.
template <class Reader, class Writer>
class PipePairStream : public ByteStream {
 public:
  PipePairStream(Reader reader, Writer writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}

  asio::any_io_executor executor() override { return reader_.get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override {
    return detail::read_some_of(reader_, buf);
  }
  asio::awaitable<IoResult> read_some2(std::span<std::uint8_t> head,
                                       std::span<std::uint8_t> body) override {
    return detail::read_some2_of(reader_, head, body);
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override {
    return detail::write_some_of(writer_, buf);
  }
  asio::awaitable<IoResult> write_some2(std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) override {
    return detail::write_some2_of(writer_, head, body);
  }
  // Pipes have no half to shut down, so the write object itself is closed; a child reading the
  // other end sees end of input once no other copy of the write end is open.
  void close_write() override {
    asio::error_code ignored;
    writer_.close(ignored);
  }
  void close_read() override {
    asio::error_code ignored;
    reader_.close(ignored);
  }
  void close() override {
    close_read();
    close_write();
  }

 protected:
  Reader reader_;
  Writer writer_;
};

}  // namespace merovane::core::wire
