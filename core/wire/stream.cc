/*
 * Supplies what a ByteStream does when an implementation overrides only the pure virtual members,
 * and the error category behind StreamErrc. Two-buffer calls are served by the single-buffer ones,
 * the in-place calls decline with nullopt so that the caller turns to the awaited form, and flush
 * and wait_for_room succeed at once.
 */
#include "core/wire/stream.h"

#include <string>

namespace merovane::core::wire {

asio::awaitable<std::error_code> ByteStream::flush() { co_return std::error_code{}; }

asio::awaitable<IoResult> ByteStream::write_some2(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body) {
  return write_some(head.empty() ? body : head);
}

asio::awaitable<IoResult> ByteStream::read_some2(std::span<std::uint8_t> head,
                                                 std::span<std::uint8_t> body) {
  // One of the spans must have room: a count of 0 without an error means the end of the stream.
  return read_some(head.empty() ? body : head);
}

std::optional<IoResult> ByteStream::read_now2(std::span<std::uint8_t>, std::span<std::uint8_t>) {
  return std::nullopt;
}

std::optional<IoResult> ByteStream::write_now2(std::span<const std::uint8_t>,
                                               std::span<const std::uint8_t>) {
  return std::nullopt;
}

bool ByteStream::waits_for_room() const { return false; }

asio::awaitable<std::error_code> ByteStream::wait_for_room() { co_return std::error_code{}; }

namespace {

class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "merovane.stream"; }
  std::string message(int code) const override {
    switch (static_cast<StreamErrc>(code)) {
      case StreamErrc::relay_stdout_gone: return "relay stdout gone";
      case StreamErrc::relay_stdin_gone: return "relay stdin gone";
    }
    return "stream error";
  }
};

}  // namespace

const std::error_category& stream_category() {
  // Error codes compare their category by address, so one instance has to serve them all.
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), stream_category()}; }

}  // namespace merovane::core::wire
