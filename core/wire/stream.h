#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace merovane::core::wire {

/// Outcome of one read or write: the error, or how many bytes moved.
struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

/// The byte stream under one connection to a worker's daemon: a Unix socket, the pipes of a local
/// relay child (ExecWire), an ssh relay session. The multiplexer's reader alone reads it and its
/// writer alone writes it; both run on one strand of `executor()`, so an implementation sees no
/// two of its members called at once.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor executor() = 0;

  /// Reads some bytes into `buf`; `n == 0` without an error is the end of the stream.
  virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) = 0;

  /// Reads some bytes into `head`, then on into `body` as if they were one buffer (the rest of a
  /// frame's payload straight into its own bytes, whatever follows into the reader's buffer), and
  /// says how many came. By default one read_some into whichever is non-empty first.
  virtual asio::awaitable<IoResult> read_some2(std::span<std::uint8_t> head,
                                               std::span<std::uint8_t> body);

  /// read_some2 done in place when it need not wait: bytes are ready, the end of the stream or an
  /// error; nullopt when nothing can be read now, or when the stream cannot try without waiting
  /// (the default). Saves the trip through the event loop that even an immediate completion of
  /// read_some2 takes, which costs as much as the transfer of a frame.
  virtual std::optional<IoResult> read_now2(std::span<std::uint8_t> head,
                                            std::span<std::uint8_t> body);

  /// Writes some of `buf` and says how many bytes were taken.
  virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) = 0;

  /// Writes some of `head` followed by `body` as if they were one buffer (a frame header and its
  /// payload, without copying them together) and says how many bytes were taken. By default one
  /// write_some of whichever is non-empty first.
  virtual asio::awaitable<IoResult> write_some2(std::span<const std::uint8_t> head,
                                                std::span<const std::uint8_t> body);

  /// write_some2 done in place when it need not wait; nullopt when nothing can be written now, or
  /// when the stream cannot try without waiting (the default).
  virtual std::optional<IoResult> write_now2(std::span<const std::uint8_t> head,
                                             std::span<const std::uint8_t> body);

  /// Whether wait_for_room can wait (a stream that writes in place); not by default.
  virtual bool waits_for_room() const;

  /// Waits until the stream can take more bytes, or fails when it never will. The writer waits
  /// here, before it begins a frame, rather than inside the frame's write, so that a control
  /// message queued meanwhile still goes out ahead of that frame. By default at once.
  virtual asio::awaitable<std::error_code> wait_for_room();

  /// Bytes written to a pipe or socket are already on their way: nothing to do by default.
  virtual asio::awaitable<std::error_code> flush();

  /// The writing side is done: the peer sees the end of its input (a pipe is closed, a socket
  /// shut down for sending). Reading goes on.
  virtual void close_write() = 0;

  /// The reading side is done.
  virtual void close_read() = 0;

  /// Ends both directions at once: a pending read or write completes with an error.
  virtual void close() = 0;
};

/// Errors of streams that have no operating-system code of their own.
enum class StreamErrc {
  relay_stdout_gone = 1,  ///< "relay stdout gone"
  relay_stdin_gone,       ///< "relay stdin gone"
};
const std::error_category& stream_category();
std::error_code make_error_code(StreamErrc e);

}  // namespace merovane::core::wire

template <>
struct std::is_error_code_enum<merovane::core::wire::StreamErrc> : std::true_type {};
