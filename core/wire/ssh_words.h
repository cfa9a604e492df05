#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/wire/wire_error.h"

namespace merovane::core::wire {

/// The class (0..8) of ssh's error output: the first matching row of a fixed, case-sensitive
/// substring table decides; blank output is 7 ("ssh master closed under this dial").
std::uint8_t classify_ssh_stderr(std::string_view text);

/// The last non-blank line of `text`, trimmed, cut to its first 300 characters; "" if none.
std::string last_line(std::string_view text);

/// The line a fault of class `cls` shows for ssh's error output `text`: its `last_line`, except
/// that a changed host key, which ssh announces in a banner above a last line that says only
/// "Host key verification failed.", is named, with the fingerprint of the key offered.
std::string fault_line(std::uint8_t cls, std::string_view text);

/// The tail (at most 2048 bytes, always starting on a whole character) of a relay session's error
/// output. Shared by the pump that appends and whoever holds the link, which reads it when the
/// link ends to explain why.
class RelayWords {
 public:
  static constexpr std::size_t kKeep = 2048;

  /// Appends one chunk of error output (ill-formed UTF-8 becomes U+FFFD, so a character split
  /// across chunks is not rebuilt) and drops whole characters from the front past 2048 bytes.
  void push(std::span<const std::uint8_t> chunk);
  void push(std::string_view chunk) {
    push(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  }

  /// None while the collected text is blank; else a fault classified from all of it, without an
  /// exit code. The text stays as it is.
  std::optional<TransportFault> fault() const;

  /// A copy of the collected text.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
};

/// Reads `fd`, a child's error output taken over (closed at its end), on `ex` until its end and
/// appends it to `words`; with `echo_fd` not -1 each chunk is also written there, so that what
/// the child says still reaches where it went before it was collected.
void start_words_pump(const asio::any_io_executor& ex, int fd, std::shared_ptr<RelayWords> words,
                      int echo_fd = -1);

}  // namespace merovane::core::wire
