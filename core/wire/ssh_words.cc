#include "core/wire/ssh_words.h"

#include <array>
#include <initializer_list>

#include "core/text/utf8.h"

namespace merovane::core::wire {
namespace {

// Decodes one code point at `i`; returns its length, or 0 when the sequence is ill-formed, in
// which case `bad` is the length of its maximal valid prefix (at least 1) to replace by U+FFFD.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t t = b(k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xbf)) return 0;
    cp = (cp << 6) | (t & 0x3f);
    bad = k + 1;
  }
  return n;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Trims Unicode white space at both ends of (valid or not) UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_one(s, start, cp, bad);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<std::uint8_t>(s[back]) & 0xc0) == 0x80 && end - back < 4) --back;
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_one(s, back, cp, bad);
    if (n != end - back || !is_space(cp)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace


std::uint8_t classify_ssh_stderr(std::string_view text) {
  const std::string_view t = trim_unicode(text);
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

std::string last_line(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty()) {
      // Cut at 300 characters, counting each code point (or stray byte) once.
      std::size_t pos = 0;
      for (int chars = 0; chars < 300 && pos < line.size(); ++chars) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(line, pos, cp, bad);
        pos += n ? n : 1;
      }
      return std::string(line.substr(0, pos));
    }
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

void RelayWords::push(std::span<const std::uint8_t> chunk) {
  std::string text = core::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  std::lock_guard lock(mutex_);
  buffer_ += text;
  if (buffer_.size() > kKeep) {
    std::size_t cut = buffer_.size() - kKeep;
    while (cut < buffer_.size() && (static_cast<std::uint8_t>(buffer_[cut]) & 0xc0) == 0x80) ++cut;
    buffer_.erase(0, cut);
  }
}

std::string RelayWords::text() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

std::optional<TransportFault> RelayWords::fault() const {
  const std::string copy = text();
  if (trim_unicode(copy).empty()) return std::nullopt;
  return TransportFault{classify_ssh_stderr(copy), last_line(copy), std::nullopt};
}

}  // namespace merovane::core::wire
