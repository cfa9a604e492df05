/*
 * Gathers what a session writes to its error output and turns it into a fault class plus one
 * readable line. A detached coroutine reads the pipe and pushes each chunk into a mutex-guarded
 * buffer that holds just the newest text. Asking for the fault copies that buffer, classifies the
 * copy, then picks the line, in that order because the class decides how the line is built.
 */
#include "core/wire/ssh_words.h"

#include <unistd.h>

#include <array>
#include <initializer_list>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/readable_pipe.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text/utf8.h"

namespace merovane::core::wire {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace


// The first matching group wins, so the order of the tests is part of the result. "Connection
// timed out during banner exchange" gives kRefused through "banner exchange", though "timed out"
// further down would give kUnreachable. Matching is case-sensitive.
std::uint8_t classify_ssh_stderr(std::string_view text) {
  const std::string_view t = core::text::trim_unicode_space(text);
  if (t.empty()) return TransportFault::kMasterClosed;
  if (contains_any(t, {"Host key verification failed", "HOST IDENTIFICATION HAS CHANGED",
                       "host key is known"})) {
    return TransportFault::kHostKey;
  }
  if (contains_any(t, {"Permission denied"})) return TransportFault::kKeyRefused;
  if (contains_any(t, {"mux_client", "Control socket connect", "ControlSocket",
                       "disabling multiplexing", "read from master failed"})) {
    return TransportFault::kRelayExec;
  }
  if (contains_any(t, {"daemon not reachable"})) return TransportFault::kDaemonDown;
  if (contains_any(t, {"kex_exchange_identification", "banner exchange", "Connection reset",
                       "Connection closed by", "Bad protocol",
                       "Too many authentication failures"})) {
    return TransportFault::kRefused;
  }
  if (contains_any(t, {"Could not resolve", "No route to host", "Network is unreachable",
                       "timed out", "Connection refused", "Network is down"})) {
    return TransportFault::kUnreachable;
  }
  return TransportFault::kOther;
}

// Walks backwards to the last line that isn't blank. For "a\nb\n" the first pass sees the empty
// piece after the final newline, the second returns "b". Text with blank lines only gives an empty
// string.
std::string last_line(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    // `end` is 0 once a newline at index 0 was passed; `end - 1` would then wrap round and restart
    // the search from the end of the text.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::text::trim_unicode_space(line);
    if (!line.empty()) {
      // Cut at 300 characters, counting each code point (or stray byte) once.
      std::size_t pos = 0;
      for (int chars = 0; chars < 300 && pos < line.size(); ++chars) {
        const std::size_t n = core::text::utf8_sequence_length(line.substr(pos));
        pos += n ? n : 1;
      }
      return std::string(line.substr(0, pos));
    }
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

std::string fault_line(std::uint8_t cls, std::string_view text) {
  constexpr std::string_view kChanged = "REMOTE HOST IDENTIFICATION HAS CHANGED";
  const auto changed = text.find(kChanged);
  if (cls != TransportFault::kHostKey || changed == std::string_view::npos) return last_line(text);
  std::string line = "the worker's host key changed";
  // ssh prints the offered key's fingerprint below its banner: "SHA256:" and base64.
  const std::string_view below = text.substr(changed);
  // The search starts at the banner, so a fingerprint printed before it is not taken for the
  // offered key.
  if (const auto at = below.find("SHA256:"); at != std::string_view::npos) {
    std::size_t end = at + 7;
    // Takes at most 64 characters after the 7 of "SHA256:", and stops earlier at the first one
    // outside the base64 alphabet, such as a closing full stop.
    while (end < below.size() && end - at < 7 + 64) {
      const char c = below[end];
      const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
      if (!b64) break;
      ++end;
    }
    if (end > at + 7) line += fmt::format(": it offered {}, not the pinned key", below.substr(at, end - at));
  }
  return fmt::format("{} ({}) - {}", line, kChanged, last_line(text));
}

void RelayWords::push(std::span<const std::uint8_t> chunk) {
  std::string text = core::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  std::lock_guard lock(mutex_);
  buffer_ += text;
  if (buffer_.size() > kKeep) {
    // The cut moves forward past continuation bytes, so the kept tail starts on a whole character
    // and may be a few bytes shorter than `kKeep`.
    std::size_t cut = buffer_.size() - kKeep;
    while (cut < buffer_.size() && (static_cast<std::uint8_t>(buffer_[cut]) & 0xc0) == 0x80) ++cut;
    buffer_.erase(0, cut);
  }
}

std::string RelayWords::text() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

// Works on one copy, so class and line describe the same text even while the pump keeps pushing.
// Blank text means no fault here, not kMasterClosed.
std::optional<TransportFault> RelayWords::fault() const {
  const std::string copy = text();
  if (core::text::trim_unicode_space(copy).empty()) return std::nullopt;
  const std::uint8_t cls = classify_ssh_stderr(copy);
  return TransportFault{cls, fault_line(cls, copy), std::nullopt};
}

namespace {

asio::awaitable<void> pump_words(asio::readable_pipe pipe, std::shared_ptr<RelayWords> words,
                                 int echo_fd) {
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    words->push(std::span<const std::uint8_t>(buf.data(), n));
    if (echo_fd >= 0) {
      // Best effort: an error output nobody reads must not hold the link.
      ssize_t ignored = ::write(echo_fd, buf.data(), n);
      (void)ignored;
    }
  }
}

}  // namespace

// Takes ownership of `fd`, which closes when the pump ends. The pump shares `words`, so the buffer
// outlives the caller's own reference. A negative `echo_fd` turns echoing off.
void start_words_pump(const asio::any_io_executor& ex, int fd, std::shared_ptr<RelayWords> words,
                      int echo_fd) {
  asio::co_spawn(ex, pump_words(asio::readable_pipe(ex, fd), std::move(words), echo_fd),
                 asio::detached);
}

}  // namespace merovane::core::wire
